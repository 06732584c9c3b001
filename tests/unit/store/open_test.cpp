/*
 * Checks what opening a store settles: where the database and inbox lie, which person and machine
 * names apply, and what becomes of a saved team. Environment variables point each test at its own
 * temporary home. Most tests open a store once to plant a team entry, let it go, then open again
 * and look at the result, since the entry is read during the open.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "net/machine_key.hpp"
#include "store/kv.hpp"
#include "team/sign.hpp"
#include "temp_dir.hpp"

namespace zn::store {
namespace {

// The record names its own key as signer and carries filler for a signature. The history test
// further down needs real ones and uses the signing functions instead.
team::Signed<team::Member> member(const crypto::PublicKey& key, std::string person, std::string machine,
                                  bool active = true) {
  team::Signed<team::Member> m;
  m.body = {key, std::move(person), std::move(machine), active, 1};
  m.by = key;
  m.sig = "00";
  return m;
}

// The environment belongs to the whole process and isn't put back afterwards; each test simply
// overwrites the same four variables before it opens anything.
class Open : public ::testing::Test {
 protected:
  testing::TempDir home;
  std::filesystem::path state = home.path() / "state";
  std::vector<std::string> logged;

  void SetUp() override {
    std::filesystem::create_directories(state);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_MACHINE", "Box One", 1);
    ::setenv("USER", "Tess", 1);
  }

  // Loads the machine key on each call. Within one state folder it stays the same key, which is
  // what lets a test write a member record for "this machine" before the open that looks for it.
  // Log lines land in the fixture, so the store shouldn't outlive the test.
  std::shared_ptr<Store> open_store() {
    return open(net::load_machine_key(), [this](const std::string& line) { logged.push_back(line); });
  }

  // The founder is a newly made key and not this machine's, so these teams don't set off the
  // history start that a founder's own machine performs. Members are filed under their key, so two
  // with the same key would collapse into one.
  team::TeamState team_with(std::initializer_list<team::Signed<team::Member>> members) {
    team::TeamState t;
    t.id = std::string(32, 'a');
    auto founder = crypto::SigningKey::generate().public_key();
    t.founder = founder;
    t.meta.body = {"crew", std::nullopt, 1};
    t.meta.by = founder;
    t.meta.sig = "00";
    for (const auto& m : members) t.members[team::key_hex(m.body.endpoint)] = m;
    return t;
  }

  // Writes the text unchecked, so damaged entries can be planted too. Store and lock end with the
  // function, lock first, and the entry takes effect at the next open.
  void save_team(const std::string& text) {
    auto store = open_store();
    Lock lock(*store);
    kv_put(store->guarded.db, "team", text);
  }
};

TEST_F(Open, NewStateFolderGetsTheDatabaseAndDefaultNames) {
  auto store = open_store();
  Lock lock(*store);
  EXPECT_TRUE(std::filesystem::exists(state / "network.db"));
  EXPECT_EQ(store->guarded.db.inbox, state / "inbox");
  EXPECT_FALSE(store->guarded.team);
  // Defaults come from the environment in address form: "Tess" is lowercased, and "Box One" also
  // has its space turned into a hyphen.
  EXPECT_EQ(store->person, "tess");
  EXPECT_EQ(store->machine, "box-one");
  EXPECT_GT(store->started_at, 0);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Open, OwnMemberRecordSettlesTheNamesEvenWhenInactive) {
  auto own = net::load_machine_key().public_key();
  // The record is inactive, yet its names still win over tess and box-one.
  save_team(team::team_state_json(team_with({member(own, "ann", "laptop", false)})));
  auto store = open_store();
  Lock lock(*store);
  ASSERT_TRUE(store->guarded.team);
  EXPECT_EQ(store->person, "ann");
  EXPECT_EQ(store->machine, "laptop");
}

TEST_F(Open, TeamWithoutThisMachineKeepsDefaultNames) {
  auto other = crypto::SigningKey::generate().public_key();
  save_team(team::team_state_json(team_with({member(other, "bob", "desk")})));
  auto store = open_store();
  Lock lock(*store);
  ASSERT_TRUE(store->guarded.team);
  EXPECT_EQ(store->guarded.team->members.size(), 1u);
  EXPECT_EQ(store->person, "tess");
}

TEST_F(Open, MemberRecordsWithNamesUnfitForAddressesAreDropped) {
  struct Case {
    std::string person, machine;
    bool kept;
  };
  // Lowercase letters, digits and hyphens pass, up to 64 characters; 65 is too long. Capitals,
  // spaces, dots and non-ASCII letters drop the whole record, while an empty person is kept.
  const Case cases[] = {
      {"Ann", "laptop", false},        {"ann b", "laptop", false},         {"ann.b", "laptop", false},
      {"\xc3\xa9mile", "laptop", false}, {"ann", std::string(65, 'm'), false}, {std::string(64, 'a'), std::string(64, '-'), true},
      {"", "laptop", true},           {"a-9", "x", true},
  };
  for (const auto& c : cases) {
    auto key = crypto::SigningKey::generate().public_key();
    auto t = team_with({member(key, c.person, c.machine)});
    drop_bad_member_names(t);
    EXPECT_EQ(t.members.size(), c.kept ? 1u : 0u) << c.person << " / " << c.machine;
  }
  // At open, a dropped own record means default names.
  auto own = net::load_machine_key().public_key();
  save_team(team::team_state_json(team_with({member(own, "Ann", "laptop")})));
  auto store = open_store();
  Lock lock(*store);
  EXPECT_EQ(store->person, "tess");
  // Only the record goes: the team itself stays loaded, with no members left.
  EXPECT_TRUE(store->guarded.team->members.empty());
}

TEST_F(Open, DamagedTeamEntryOpensWithNoTeamLeavesTheEntryAndSaysSo) {
  auto own = net::load_machine_key().public_key();
  const std::string good = team::team_state_json(team_with({member(own, "ann", "laptop")}));
  // A cut-off object, a good entry with text after it, and valid JSON that lacks most fields.
  for (const std::string& bad : {std::string("{"), good + " x", std::string("{\"id\":\"a\"}")}) {
    save_team(bad);
    // From the second round on, save_team itself opens a store over the previous damaged entry and
    // logs that, so the list is emptied to count only the open under test.
    logged.clear();
    auto store = open_store();
    Lock lock(*store);
    EXPECT_FALSE(store->guarded.team) << bad;
    EXPECT_EQ(store->person, "tess");
    ASSERT_EQ(logged.size(), 1u) << bad;
    EXPECT_TRUE(logged[0].starts_with("the saved team doesn't read")) << logged[0];
    // The entry must stay byte for byte as it was, so that opening doesn't destroy data it
    // couldn't read.
    EXPECT_EQ(kv_get(store->guarded.db, "team"), bad);
  }
}

TEST_F(Open, CorruptMachineKeyFailsTheOpen) {
  // The temporary stream closes at the end of the statement, so all 31 bytes are on disk before
  // the open reads them.
  std::ofstream(state / "machine.key") << std::string(31, 'k');
  try {
    open_store();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), (state / "machine.key").string() + " is corrupt");
  }
}


// A ledger written before the history: the founder's machine starts it when it opens its store, and saves
// it, so that opening again signs no second start; any other machine's store leaves the ledger as it was.
TEST_F(Open, TheFoundersMachineStartsAnOlderLedgersHistoryOnceAndSavesIt) {
  const auto key = net::load_machine_key();
  const auto other = crypto::SigningKey::generate();
  // Builds a ledger with real signatures by the founder for both machines, "desk" for the founder
  // and "box" for the second, and with no history. Which key is passed first decides whether this
  // machine is the founder.
  auto ledger = [](const crypto::SigningKey& founder, const crypto::SigningKey& second) {
    team::TeamState t;
    t.id = std::string(32, 'a');
    t.founder = founder.public_key();
    t.meta = team::sign_meta({"crew", std::nullopt, 1}, founder, t.id);
    for (const auto* k : {&founder, &second}) {
      auto rec = team::sign_member({k->public_key(), "ann", k == &founder ? "desk" : "box", true, 2}, founder, t.id);
      t.admissions[team::key_hex(k->public_key())] = rec;
      t.members[team::key_hex(k->public_key())] = rec;
    }
    return t;
  };
  const team::TeamState theirs = ledger(other, key);
  save_team(team::team_state_json(theirs));
  {
    auto store = open_store();
    Lock lock(*store);
    ASSERT_TRUE(store->guarded.team);
    EXPECT_EQ(*store->guarded.team, theirs);
  }
  const team::TeamState mine = ledger(key, other);
  save_team(team::team_state_json(mine));
  std::string saved;
  {
    auto store = open_store();
    Lock lock(*store);
    ASSERT_TRUE(store->guarded.team);
    EXPECT_EQ(store->guarded.team->history.size(), 2u);  // its own admission, then the other machine's
    // With the history taken out, the team must equal the ledger that was saved, so the open added
    // the history and touched nothing else.
    team::TeamState rest = *store->guarded.team;
    rest.history.clear();
    EXPECT_EQ(rest, mine);
    saved = *kv_get(store->guarded.db, "team");
    EXPECT_EQ(saved, team::team_state_json(*store->guarded.team));
  }
  auto store = open_store();
  Lock lock(*store);
  // Equal text in the database and in memory shows that the second open found the history in place
  // and neither extended nor signed it again.
  EXPECT_EQ(*kv_get(store->guarded.db, "team"), saved);
  EXPECT_EQ(team::team_state_json(*store->guarded.team), saved);
}

}  // namespace
}  // namespace zn::store
