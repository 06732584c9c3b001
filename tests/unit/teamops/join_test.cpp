// Making a team and joining it. The admission rules on one ledger as a table of cases, and the whole
// road on three daemon states in one process through a loopback relay: ann's a1 makes the team and
// its link, bob's b1 joins with the link, and c1 asking for bob's name is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "daemon/new_state.hpp"
#include "daemon/state/state.hpp"
#include "joining.hpp"
#include "teamops/edit.hpp"
#include "teamops/join.hpp"
#include "teamops/machines.hpp"
#include "teamops/network.hpp"
#include "teamops/state.hpp"
#include "peer/invite_listener.hpp"
#include "quic/server/relay_server.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "store/store.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"
#include "util/slug.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

// A second machine of bob's is told how it comes in as bob; anyone else, to take another name.
const std::string kBobTaken =
    "'bob' is already in this team; if this is another machine of bob's, run `zephanor-network invite --me` on one "
    "of bob's machines in the team and join with its code, and if you are someone else, join with another name "
    "(--as)";

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- admission rules ----

constexpr std::int64_t kNow = 1'000'000;

struct Ledger {
  crypto::SigningKey ka = crypto::SigningKey::generate();  // ann's a1, the founder
  crypto::SigningKey kb = crypto::SigningKey::generate();  // bob's b1, a member
  crypto::SigningKey kj = crypto::SigningKey::generate();  // the joiner
  team::Context ctx{[] { return kNow; }, nullptr};
  team::TeamState t;

  Ledger() {
    t.id = "00112233445566778899aabbccddeeff";
    t.founder = ka.public_key();
    t.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, ka, t.id);
    team::put_member(t, ka, ka.public_key(), "ann", "a1", true, ctx);
    team::put_member(t, ka, kb.public_key(), "bob", "b1", true, ctx);
    add_invite("aa", kNow + 1000, std::nullopt, std::nullopt, true);   // a link's
    add_invite("bb", kNow + 1000, std::nullopt, std::nullopt, false);  // a code's
    add_invite("cc", kNow, std::nullopt, std::nullopt, true);          // a replaced link's
    add_invite("dd", kNow, std::nullopt, std::nullopt, false);         // an expired code's
    add_invite("ee", kNow + 1000, "bob", std::nullopt, false);         // for bob's own machines
    add_invite("ff", kNow - 5, std::nullopt, kj.public_key(), false);  // used by the joiner, expired
  }
  void add_invite(const std::string& secret, std::int64_t expires, std::optional<std::string> person,
                  std::optional<team::EndpointId> used_by, bool reusable) {
    team::Invite inv{team::invite_hash(secret), expires, std::move(person), used_by, 1, reusable};
    t.invites[inv.hash] = team::sign_invite(inv, ka, t.id);
  }
};

struct AdmitCase {
  const char* what;
  std::string team, secret, person, machine;
  bool joiner_is_member = false;  // the joiner already holds this person's name as a member
  std::string refusal;            // empty: admitted
};

TEST(Admission, EachRuleGivesItsTextAndLeavesTheLedgerAlone) {
  const std::string id = "00112233445566778899aabbccddeeff";
  const std::vector<AdmitCase> cases = {
      {"a link admits", id, "aa", "Dan Smith", "d1", false, ""},
      {"a code needs no team id", "", "bb", "dan", "d1", false, ""},
      {"punctuation is no name", id, "aa", "!!!", "d1", false, "a name needs letters or digits"},
      {"another team", "ffeeddccbbaa99887766554433221100", "aa", "dan", "d1", false,
       "this invite is for a different team"},
      {"unknown secret", id, "zz", "dan", "d1", false, "unknown invite"},
      {"replaced link", id, "cc", "dan", "d1", false, "this team link was replaced; ask for the new one"},
      {"expired code", id, "dd", "dan", "d1", false, "this invite expired; ask for a new one"},
      {"name taken", id, "aa", "Bob", "d1", false, kBobTaken},
      {"someone else's invite", id, "ee", "dan", "d1", false,
       "this invite is for bob's own machines; join with --as bob"},
      {"bob's invite served by ann", id, "ee", "bob", "d1", false,
       "only one of bob's machines can let this one in; try again while one is online"},
      {"a used code by another machine", id, "ff", "dan", "d1", false,
       "this invite was already used; ask for a new one"},
      {"repeating one's own admission past expiry", id, "ff", "dan", "d1", true, ""},
      {"a repeat may not take a name another machine holds", id, "ff", "bob", "d1", true,
       kBobTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ledger l;
    if (c.joiner_is_member) team::put_member(l.t, l.ka, l.kj.public_key(), "dan", "d1", true, l.ctx);
    const std::optional<team::TeamState> before = l.t;
    // "ff" was used by kj; the unused-by-other case asks as a fresh machine
    const bool as_other = std::string(c.what) == "a used code by another machine";
    const auto joiner = as_other ? crypto::SigningKey::generate().public_key() : l.kj.public_key();
    teamops::JoinRequest req{c.team, c.secret, c.person, c.machine, std::nullopt, false};
    auto r = teamops::admit(before, l.ka, req, joiner, l.ctx);
    EXPECT_EQ(r.refusal, c.refusal);
    EXPECT_EQ(r.state.has_value(), c.refusal.empty());
    EXPECT_EQ(*before, l.t);
    if (r.state) {
      EXPECT_TRUE(team::is_active_member(*r.state, joiner));
      const auto* m = team::find_member(*r.state, joiner);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->body.person, util::slug(c.person));
    }
  }
}

// A machine another member removed comes back only through an invite made after its removal; one that
// left comes back through the link it had.
TEST(Admission, ARemovedMachineNeedsAnInviteMadeAfterItsRemoval) {
  Ledger l;
  team::put_member(l.t, l.ka, l.kb.public_key(), "bob", "b1", false, l.ctx);
  const std::optional<team::TeamState> removed = l.t;
  const std::string refusal = "this machine was removed from the team after this invite was made; ask for a new one";
  for (const char* secret : {"aa", "bb"}) {
    SCOPED_TRACE(secret);
    auto r = teamops::admit(removed, l.ka, {"", secret, "bob", "b1", std::nullopt, false}, l.kb.public_key(), l.ctx);
    EXPECT_EQ(r.refusal, refusal);
  }
  const team::Context later_clock{[] { return kNow + 100; }, nullptr};
  team::Invite later{team::invite_hash("gg"), kNow + 1000, std::nullopt, std::nullopt,
                     team::signer_ts(l.t, l.ka, 0, later_clock), false};
  l.t.invites[later.hash] = team::sign_invite(later, l.ka, l.t.id);
  auto back = teamops::admit(l.t, l.ka, {"", "gg", "bob", "b1", std::nullopt, false}, l.kb.public_key(), l.ctx);
  ASSERT_TRUE(back.state) << back.refusal;
  EXPECT_TRUE(team::is_active_member(*back.state, l.kb.public_key()));

  Ledger left;
  team::put_member(left.t, left.kb, left.kb.public_key(), "bob", "b1", false, left.ctx);
  auto again = teamops::admit(left.t, left.ka, {"", "aa", "bob", "b1", std::nullopt, false}, left.kb.public_key(), left.ctx);
  ASSERT_TRUE(again.state) << again.refusal;
  EXPECT_TRUE(team::is_active_member(*again.state, left.kb.public_key()));
}

// `remove` hands out the link it makes with the removal: that link lets the removed machine back in,
// made in the same millisecond or not, while a code made just before the removal still does not.
TEST(Admission, TheLinkMadeWithARemovalLetsTheRemovedMachineBackIn) {
  Ledger l;
  team::Invite before{team::invite_hash("hh"), kNow + 1000, std::nullopt, std::nullopt,
                      team::signer_ts(l.t, l.ka, 0, l.ctx), false};
  l.t.invites[before.hash] = team::sign_invite(before, l.ka, l.t.id);
  team::remove_member(l.t, l.ka, l.kb.public_key(), "bob", "b1", l.ctx);
  team::rotate_link(l.t, l.ka, l.ctx);
  auto old = teamops::admit(l.t, l.ka, {"", "hh", "bob", "b1", std::nullopt, false}, l.kb.public_key(), l.ctx);
  EXPECT_EQ(old.refusal, "this machine was removed from the team after this invite was made; ask for a new one");
  auto back = teamops::admit(l.t, l.ka, {"", l.t.link->body.secret, "bob", "b1", std::nullopt, false},
                             l.kb.public_key(), l.ctx);
  ASSERT_TRUE(back.state) << back.refusal;
  EXPECT_TRUE(team::is_active_member(*back.state, l.kb.public_key()));
}

// Past the answering machine's share of admissions, or the team's size, a joiner reads a sentence, not
// an internal limit.
TEST(Admission, AJoinPastAShareOrTheTeamsSizeGetsASentence) {
  Ledger l;
  std::size_t n = 0;
  auto let_in = [&](const crypto::SigningKey& by) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(n);
    seed[1] = static_cast<std::uint8_t>(n >> 8);
    seed[2] = 0x42;
    const auto m = crypto::SigningKey::from_seed(seed);
    team::put_member(l.t, by, m.public_key(), "p" + std::to_string(n++), "m", true, l.ctx);
    return m;
  };
  // ann has let in bob; she lets in machines up to her share.
  std::vector<crypto::SigningKey> hers;
  while (hers.size() + 1 < team::kAdmissionShare) hers.push_back(let_in(l.ka));
  const teamops::JoinRequest req{"", "aa", "dan", "d1", std::nullopt, false};
  auto past_share = teamops::admit(l.t, l.ka, req, l.kj.public_key(), l.ctx);
  EXPECT_EQ(past_share.refusal, "the machine that answered has let in as many machines as one member may (100); "
                                "ask another member for an invite");
  // The machines she let in fill the team, each within its share.
  for (std::size_t i = 0; l.t.admissions.size() < team::kMaxLedgerEntries; ++i)
    for (std::size_t j = 0; j < team::kAdmissionShare && l.t.admissions.size() < team::kMaxLedgerEntries; ++j)
      let_in(hers.at(i));
  auto full = teamops::admit(l.t, l.kb, req, l.kj.public_key(), l.ctx);
  EXPECT_EQ(full.refusal, "the team is full: it holds 1000 machines, as many as a team may");
}

TEST(Admission, ACodeIsUsedOnceAndALinkStaysOpen) {
  Ledger l;
  const auto other = crypto::SigningKey::generate().public_key();
  const std::optional<team::TeamState> start = l.t;
  auto first = teamops::admit(start, l.ka, {"", "bb", "dan", "d1", std::nullopt, false}, l.kj.public_key(), l.ctx);
  ASSERT_TRUE(first.state);
  const auto& inv = first.state->invites.at(team::invite_hash("bb")).body;
  ASSERT_TRUE(inv.used_by);
  EXPECT_EQ(*inv.used_by, l.kj.public_key());
  EXPECT_TRUE(team::verify_invite(first.state->invites.at(team::invite_hash("bb")), l.t.id));
  auto second = teamops::admit(first.state, l.ka, {"", "bb", "eve", "e1", std::nullopt, false}, other, l.ctx);
  EXPECT_EQ(second.refusal, "this invite was already used; ask for a new one");

  auto a = teamops::admit(start, l.ka, {l.t.id, "aa", "dan", "d1", std::nullopt, false}, l.kj.public_key(), l.ctx);
  ASSERT_TRUE(a.state);
  auto b = teamops::admit(a.state, l.ka, {l.t.id, "aa", "eve", "e1", std::nullopt, false}, other, l.ctx);
  ASSERT_TRUE(b.state) << b.refusal;
  EXPECT_FALSE(b.state->invites.at(team::invite_hash("aa")).body.used_by);
}

// A join server's refusal travels as text only: its code word comes from its words where it arrives.
TEST(JoinWire, ARefusalGetsItsCodeWordFromItsText) {
  struct Case {
    std::string text, code;
  } cases[] = {
      {kBobTaken, "name_taken"},
      {"'bob' is already in this team; join with another name (--as)", "name_taken"},  // an older server's
      {"only one of bob's own computers lets this one in as bob (same_account_needs_owner)", "same_account_needs_owner"},
      {"same_account_needs_owner; 'bob' is already in this team", "same_account_needs_owner"},
      {"unknown invite", ""},
  };
  for (const auto& c : cases) {
    const Error e = teamops::join_refusal(c.text);
    EXPECT_EQ(e.short_form(), c.text);
    EXPECT_EQ(e.code(), c.code) << c.text;
  }
}

// An invite made for bob's own machines, served by bob's b1: a joiner that named no person joins as
// bob; one that asked for another name, or signs in, is told the name to use.
TEST(Admission, AnInviteForOnesOwnMachinesGivesItsPersonToAJoinerWithoutAName) {
  Ledger l;
  const std::optional<team::TeamState> start = l.t;
  teamops::JoinRequest req{"", "ee", "bsmith", "b2", std::nullopt, false};
  req.invited_person = true;
  auto r = teamops::admit(start, l.kb, req, l.kj.public_key(), l.ctx);
  ASSERT_TRUE(r.state) << r.refusal;
  EXPECT_EQ(team::find_member(*r.state, l.kj.public_key())->body.person, "bob");
  EXPECT_EQ(r.state->invites.at(team::invite_hash("ee")).body.used_by, l.kj.public_key());

  req.invited_person = false;
  EXPECT_EQ(teamops::admit(start, l.kb, req, l.kj.public_key(), l.ctx).refusal,
            "this invite is for bob's own machines; join with --as bob");
  // Served by a machine of another person, the default name does not help either.
  req.invited_person = true;
  EXPECT_EQ(teamops::admit(start, l.ka, req, l.kj.public_key(), l.ctx).refusal,
            "only one of bob's machines can let this one in; try again while one is online");
}

TEST(JoinWire, TheRequestWritesItsKeysInOrderAndReadsStrictly) {
  EXPECT_EQ(teamops::join_request_json({"", "s", "p", "m", std::nullopt, false}),
            R"({"team":"","secret":"s","person":"p","machine":"m"})");
  EXPECT_EQ(teamops::join_request_json({"t", "s", "p", "m", "j", true}),
            R"({"team":"t","secret":"s","person":"p","machine":"m","proof":"j","owner_only":true})");
  const std::string same = R"({"team":"t","secret":"s","person":"p","machine":"m","proof":"j","same_account":true})";
  EXPECT_EQ(teamops::join_request_json({"t", "s", "p", "m", "j", false, true}), same);
  EXPECT_TRUE(json::read<teamops::JoinRequest>(same).same_account);
  const std::string invited = R"({"team":"","secret":"s","person":"p","machine":"m","invited_person":true})";
  EXPECT_EQ(teamops::join_request_json({"", "s", "p", "m", std::nullopt, false, false, true}), invited);
  EXPECT_TRUE(json::read<teamops::JoinRequest>(invited).invited_person);
  auto r = json::read<teamops::JoinRequest>(R"({"team":"t","secret":"s","person":"p","machine":"m","x":1})");
  EXPECT_EQ(r.machine, "m");
  EXPECT_FALSE(r.owner_only);
  for (const char* bad : {R"({"team":"t","secret":"s","person":"p"})",
                          R"({"team":"t","team":"u","secret":"s","person":"p","machine":"m"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(json::read<teamops::JoinRequest>(bad), Error);
  }
}

TEST(Removal, NamesSelectMembersAndRefusalsChangeNothing) {
  Ledger l;
  // bob also has a machine called "a1", and cy one called "b1"
  const auto k2 = crypto::SigningKey::generate(), k3 = crypto::SigningKey::generate();
  team::put_member(l.t, l.kb, k2.public_key(), "bob", "a1", true, l.ctx);  // bob's own b1 lets it in
  team::put_member(l.t, l.ka, k3.public_key(), "cy", "b1", true, l.ctx);
  const std::string hex2 = team::key_hex(k2.public_key());
  struct Case {
    std::string name;
    std::string member_person, member_machine;
    bool match;
  };
  const std::vector<Case> cases = {
      {"bob/a1", "bob", "a1", true}, {"bob/a1", "ann", "a1", false}, {"a1", "ann", "a1", true},
      {"ann", "ann", "zz", true},    {"bo", "bob", "b1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    team::Member m{k2.public_key(), c.member_person, c.member_machine, true, 1};
    EXPECT_EQ(teamops::member_matches(m, c.name), c.match);
  }
  team::Member m2{k2.public_key(), "bob", "a1", true, 1};
  EXPECT_TRUE(teamops::member_matches(m2, hex2.substr(0, 6)));
  EXPECT_FALSE(teamops::member_matches(m2, hex2.substr(0, 5)));

  // The daemon state of ann's a1 holding this ledger.
  fs::path dir = fs::temp_directory_path() / ("zn-remove-" + std::to_string(::getpid()));
  fs::create_directories(dir / "inbox");
  store::Guarded g{store::open_database(dir / "network.db", dir / "inbox"), team::HeldLedger(l.t), {}};
  const daemon::SharedPtr state =
      daemon::new_state(std::make_shared<store::Store>("ann", "a1", config::Config{}, l.ka, std::move(g), 0));
  daemon::Shared& s = *state;
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"nobody", "no person or machine called 'nobody' in the team"},
      {"b1", "'b1' matches machines of several people; say which: "},
      {"a1", "'a1' matches machines of several people; say which: "},
      {"ann", "that includes this machine; use `"},
  };
  for (const auto& [name, want] : refusals) {
    SCOPED_TRACE(name);
    try {
      teamops::remove_member(s, name);
      ADD_FAILURE() << "removed";
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form().substr(0, want.size()), want);
    }
    daemon::StateLock lock(s);
    EXPECT_EQ(*s.store->guarded.team, l.t);
  }
  const std::string said = teamops::remove_member(s, "cy");
  EXPECT_EQ(said.substr(0, 40), "Removed cy on b1. The team link changed ");
  {
    daemon::StateLock lock(s);
    EXPECT_FALSE(team::is_active_member(*s.store->guarded.team, k3.public_key()));
    EXPECT_NE(s.store->guarded.team->link->body.secret, l.t.link ? l.t.link->body.secret : "");
  }
  s.store.reset();
  fs::remove_all(dir);
}

TEST(TeamInfo, MessageCountsCoverTheLastSevenDaysAndTomorrow) {
  fs::path dir = fs::temp_directory_path() / ("zn-counts-" + std::to_string(::getpid()));
  fs::create_directories(dir / "inbox");
  store::Guarded g{store::open_database(dir / "network.db", dir / "inbox"), std::nullopt, {}};
  // Rows from 8 days ago to 3 days ahead, their days worked out by SQLite's own date arithmetic.
  for (int d = -8; d <= 3; ++d) {
    auto st = g.db.connection.prepare(
        "INSERT INTO counts (day, sent, received) VALUES (date(?1 / 1000, 'unixepoch', ?2), ?3, ?4)");
    st.bind(1, util::now_ms()).bind(2, fmt::format("{:+} days", d)).bind(3, std::int64_t{d + 10}).bind(4, std::int64_t{1});
    st.run();
  }
  std::vector<std::string> want;
  for (int d = -6; d <= 1; ++d) {
    auto st = g.db.connection.prepare("SELECT date(?1 / 1000, 'unixepoch', ?2)");
    st.bind(1, util::now_ms()).bind(2, fmt::format("{:+} days", d));
    ASSERT_TRUE(st.step());
    want.push_back(st.text(0));
  }
  const daemon::SharedPtr state = daemon::new_state(
      std::make_shared<store::Store>("ann", "a1", config::Config{}, crypto::SigningKey::generate(), std::move(g), 0));
  daemon::Shared& s = *state;
  for (int round = 0; round < 2; ++round) {  // the second from the statement cache
    const auto counts = teamops::day_counts(s);
    ASSERT_EQ(counts.size(), want.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      EXPECT_EQ(counts[i].day, want[i]);
      EXPECT_EQ(counts[i].sent, static_cast<std::uint64_t>(static_cast<int>(i) - 6 + 10));
    }
  }
  s.store.reset();
  fs::remove_all(dir);
}

// ---- the whole road ----

TEST_F(Joining, ALinkLetsOneMachineInAndRefusesATakenName) {
  A = make("ann", "a1");
  B = make("bob", "b1");
  C = make("cy", "c1");
  ipc::req::CreateTeam create;
  create.name = "  alpha ";
  create.person = "Ann";
  auto made = run(teamops::create_team(A, create));
  EXPECT_EQ(made.name, "alpha");
  EXPECT_EQ(made.person, "ann");
  EXPECT_EQ(made.machine, "a1");
  EXPECT_EQ(restarts_once(1), 1);
  EXPECT_EQ(person_at_last_restart(), "ann");  // written before the restart
  ASSERT_TRUE(kv(*A, "team"));
  EXPECT_THROW(run(teamops::create_team(A, create)), Error);

  run(teamops::start_team_network_locked(A));
  // The link names the home relay once a1 is on it.
  ASSERT_TRUE(zn::test::eventually([&] { return teamops::team_info(*A).relay_connected == true; }));
  auto link = run(teamops::link(A, ipc::req::Link{}));
  EXPECT_EQ(link.team, "alpha");
  EXPECT_EQ(link.url, "https://zephanor.net/join/#" + link.ticket);
  auto parsed = team::parse_link(link.ticket);
  ASSERT_EQ(parsed.endpoints.size(), 1u);
  EXPECT_EQ(parsed.home_relay.value_or(""), quic::RelayUrl::parse(relay_url)->text());

  auto joined = run(teamops::join(B, link.ticket, "Bob", std::nullopt, std::nullopt));
  EXPECT_EQ(joined.name, "alpha");
  EXPECT_EQ(joined.person, "bob");
  auto b_ledger = teamops::team_snapshot(*B);
  ASSERT_TRUE(b_ledger);
  EXPECT_EQ(b_ledger->id, made.team_id);
  EXPECT_TRUE(team::is_active_member(*b_ledger, B->store->machine_key.public_key()));
  EXPECT_TRUE(team::is_active_member(*teamops::team_snapshot(*A), B->store->machine_key.public_key()));
  ASSERT_TRUE(kv(*B, "team"));
  // The reply carried the ledger exactly as a1 saved it with b1's admission.
  EXPECT_EQ(*kv(*B, "team"), *kv(*A, "team"));

  try {
    run(teamops::join(C, link.ticket, "bob", std::nullopt, std::nullopt));
    FAIL() << "c1 joined under a taken name";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), kBobTaken);
    EXPECT_EQ(e.code(), "name_taken");  // what the daemon's reply and `join --json` give
  }
  EXPECT_FALSE(teamops::team_snapshot(*C));
  EXPECT_FALSE(kv(*C, "team"));

  // Both machines come up on the team and see each other.
  run(teamops::start_team_network_locked(B));
  ipc::TeamInfo info;
  zn::test::eventually([&] {
    info = teamops::team_info(*A);
    return info.machines.size() == 2 && info.machines[1].online;
  });
  ASSERT_EQ(info.machines.size(), 2u);
  EXPECT_EQ(info.machines[1].person, "bob");
  EXPECT_TRUE(info.machines[1].online);
  EXPECT_TRUE(info.udp.has_value());
  EXPECT_EQ(info.features, std::vector<std::string>{"files"});

  // A fresh link replaces the old one: the old link now answers that it was replaced.
  auto fresh = run(teamops::link(A, ipc::req::Link{true}));
  EXPECT_NE(fresh.ticket, link.ticket);
  try {
    run(teamops::join(C, link.ticket, "cy", std::nullopt, std::nullopt));
    FAIL() << "an old link let c1 in";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "this team link was replaced; ask for the new one");
  }
}

TEST_F(Joining, AStartListensAgainForWaitingCodesAndDropsStaleOnes) {
  A = make("ann", "a1");
  B = make("bob", "b1");
  make_team(A, "ann");
  const auto made = run(teamops::invite(A, ipc::req::Invite{false, 24}));
  ASSERT_TRUE(team::parse_code(made.code)) << made.code;
  const std::string key = "code:" + made.code;
  ASSERT_TRUE(kv(*A, key));

  // Entries whose invite was used, has expired or is not in the ledger, and two that are no number.
  const std::string used = "acid-acid-acid-acid", expired = "acid-acid-acid-zone", missing = "acid-acid-zone-zone";
  const std::int64_t later = util::now_ms() + 3'600'000;
  {
    daemon::StateLock lock(*A);
    auto& g = A->store->guarded;
    team::TeamState t = *g.team;
    auto add = [&](const std::string& code, std::int64_t expires, std::optional<team::EndpointId> used_by) {
      team::Invite inv{team::invite_hash(team::code_secret(code)), expires, std::nullopt, used_by, 1, false};
      t.invites[inv.hash] = team::sign_invite(inv, A->store->machine_key, t.id);
    };
    add(used, later, B->store->machine_key.public_key());
    add(expired, util::now_ms() - 1, std::nullopt);
    g.team = t;
    store::kv_put(g.db, "team", team::team_state_json(*g.team));
    for (const auto& c : {used, expired, missing}) store::kv_put(g.db, "code:" + c, std::to_string(later));
    store::kv_put(g.db, "code:acid-zone-zone-zone", "12a");
    store::kv_put(g.db, "code:zone-zone-zone-zone", "+");
  }

  run(teamops::start_team_network_locked(A));
  EXPECT_TRUE(kv(*A, key));
  for (const auto& gone : {used, expired, missing}) EXPECT_FALSE(kv(*A, "code:" + gone)) << gone;
  EXPECT_EQ(kv(*A, "code:acid-zone-zone-zone"), "12a");
  EXPECT_EQ(kv(*A, "code:zone-zone-zone-zone"), "+");
  {
    auto net = daemon::read_network(*A);
    ASSERT_TRUE(net);
    util::MutexLock lock(net->listeners_mu);
    ASSERT_EQ(net->invite_listeners.size(), 1u);
    EXPECT_EQ(net->invite_listeners.begin()->first,
              quic::EndpointId{team::code_endpoint_key(made.code).public_key()});
  }

  // The listener that came back lets a machine in with the code.
  auto joined = run(teamops::join(B, made.code, "bob", std::nullopt, std::nullopt));
  EXPECT_EQ(joined.name, "alpha");
  EXPECT_TRUE(team::is_active_member(*teamops::team_snapshot(*A), B->store->machine_key.public_key()));
  // Now used: the next start drops its entry and listens for nothing.
  run(teamops::start_team_network_locked(A));
  EXPECT_FALSE(kv(*A, key));
  auto net = daemon::read_network(*A);
  util::MutexLock lock(net->listeners_mu);
  EXPECT_TRUE(net->invite_listeners.empty());
}

// bob's code for his own machines, typed on a fresh machine whose default name is bsmith: without
// `--as` it joins as bob; asking for another name is refused with the name to use.
TEST_F(Joining, ACodeForOnesOwnMachinesJoinsAsThatPerson) {
  A = make("bob", "b1");
  B = make("bsmith", "b2");
  make_team(A, "bob");
  const auto made = run(teamops::invite(A, ipc::req::Invite{true, 24}));
  try {
    run(teamops::join(B, made.code, "bsmith", std::nullopt, std::nullopt, false));
    FAIL() << "joined under another name through bob's own invite";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "this invite is for bob's own machines; join with --as bob");
  }
  const auto joined = run(teamops::join(B, made.code, "bsmith", std::nullopt, std::nullopt, true));
  EXPECT_EQ(joined.person, "bob");
  const auto ledger = teamops::team_snapshot(*A);
  ASSERT_TRUE(ledger);
  const auto* m = team::find_member(*ledger, B->store->machine_key.public_key());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->body.person, "bob");
  EXPECT_EQ(m->body.machine, "b2");
}

// A code nobody listens for any more fails after a few of the relay's "unknown" answers, with a text
// that names every cause the joiner cannot tell apart: one never issued, one already used, and one
// whose machine has stopped. The time each took is printed; a live code still lets a machine in.
TEST_F(Joining, ACodeNothingListensForFailsSoonNamingTheCauses) {
  A = make("ann", "a1");
  B = make("bob", "b1");
  C = make("cy", "c1");
  make_team(A, "ann");
  auto records_settle_at = [&](std::uint64_t n) {
    zn::test::eventually([&] { return relay->stats().records == n; });
    return relay->stats().records;
  };
  ASSERT_EQ(records_settle_at(1), 1u) << "a1's own record";
  auto refused = [&](const std::string& what, const std::string& code) {
    SCOPED_TRACE(what);
    const auto start = std::chrono::steady_clock::now();
    try {
      run(teamops::join(C, code, "cy", std::nullopt, std::nullopt));
      ADD_FAILURE() << "joined";
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form(), teamops::kDeadCodeText);
    }
    std::fprintf(stderr, "%s: refused after %lld ms\n", what.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
  };
  refused("a code never issued", teamops::draw_code());

  const auto used = run(teamops::invite(A, ipc::req::Invite{false, 24}));
  EXPECT_EQ(run(teamops::join(B, used.code, "bob", std::nullopt, std::nullopt)).person, "bob");
  ASSERT_EQ(records_settle_at(1), 1u) << "the code's listener and b1's joining endpoint are gone";
  refused("a used code", used.code);

  const auto valid = run(teamops::invite(A, ipc::req::Invite{false, 24}));
  run(teamops::stop_team_network(A));
  ASSERT_EQ(records_settle_at(0), 0u) << "a1 stopped";
  refused("a valid code whose machine is stopped", valid.code);
}

// A start whose last step fails (an old code's entry that the store will not drop) logs it and still
// publishes the network it runs: a network running unpublished is one that no stop ever ends.
TEST_F(Joining, AStartThatCannotDropAStaleCodeStillPublishesItsNetwork) {
  A = make("ann", "a1");
  make_team(A, "ann");
  {
    daemon::StateLock lock(*A);
    auto& g = A->store->guarded;
    store::kv_put(g.db, "code:acid-acid-zone-zone", std::to_string(util::now_ms() + 3'600'000));
    g.db.connection.exec(
        "CREATE TRIGGER keep_codes BEFORE DELETE ON kv WHEN OLD.key LIKE 'code:%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  run(teamops::start_team_network_locked(A));
  EXPECT_TRUE(daemon::read_network(*A));
  EXPECT_TRUE(kv(*A, "code:acid-acid-zone-zone"));
}

// A code whose entry cannot be saved leaves no invite anywhere: not in the saved ledger, not in
// memory, so a restart cannot bring it back; once the store takes writes again the next code is whole.
TEST_F(Joining, AFailedCodeSaveLeavesStoreAndMemoryAsTheyWere) {
  A = make("ann", "a1");
  ipc::req::CreateTeam create;
  create.name = "alpha";
  create.person = "ann";
  run(teamops::create_team(A, create));
  run(teamops::start_team_network_locked(A));
  const auto saved = kv(*A, "team");
  const auto held = teamops::team_snapshot(*A);
  ASSERT_TRUE(saved && held);
  auto exec = [&](const std::string& sql) {
    daemon::StateLock lock(*A);
    A->store->guarded.db.connection.exec(sql);
  };
  exec("CREATE TRIGGER no_code BEFORE INSERT ON kv WHEN NEW.key LIKE 'code:%' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(run(teamops::invite(A, ipc::req::Invite{false, 24})), std::exception);
  EXPECT_EQ(kv(*A, "team"), saved);
  EXPECT_EQ(teamops::team_snapshot(*A)->invites.size(), held->invites.size());

  exec("DROP TRIGGER no_code");
  const auto made = run(teamops::invite(A, ipc::req::Invite{false, 24}));
  EXPECT_TRUE(kv(*A, "code:" + made.code));
  EXPECT_EQ(teamops::team_snapshot(*A)->invites.size(), held->invites.size() + 1);
  EXPECT_EQ(kv(*A, "team"), team::team_state_json(*teamops::team_snapshot(*A)));
}

// A local edit never makes a ledger the team would refuse, and is never refused for the number of
// invites: `link --new`, `invite` and `remove` prune to each signer's share (the oldest invites go) and
// land. A ledger no frame can carry is refused and changes nothing in memory or store.
TEST_F(Joining, AnEditPrunesToTheLimitsAndOnlyALedgerNoFrameCarriesIsRefused) {
  A = make("ann", "a1");
  ipc::req::CreateTeam create;
  create.name = "alpha";
  create.person = "ann";
  run(teamops::create_team(A, create));
  run(teamops::start_team_network_locked(A));
  const auto bob = crypto::SigningKey::generate();
  // Ann's team with bob in it and filler invites (for `person` names of `name_bytes`) up to `count`.
  auto fill = [&](std::size_t count, std::size_t name_bytes) {
    daemon::StateLock lock(*A);
    auto& g = A->store->guarded;
    team::TeamState t = *g.team;
    std::erase_if(t.invites, [](const auto& entry) { return entry.second.body.person.has_value(); });
    team::put_member(t, A->store->machine_key, bob.public_key(), "bob", "b1", true);
    // One signature serves every filler: a local edit checks none, and their size is a signed one's.
    const auto filler = team::sign_invite(
        team::Invite{"", util::now_ms() + 86'400'000, std::string(name_bytes, 'p'), std::nullopt, 1, false},
        A->store->machine_key, t.id);
    for (std::size_t i = 0; t.invites.size() < count; ++i) {
      auto inv = filler;
      inv.body.hash = team::invite_hash("filler" + std::to_string(i));
      t.invites[inv.body.hash] = std::move(inv);
    }
    g.team = std::move(t);
    teamops::save_team_state(g);
  };
  struct Edit {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Edit> edits = {
      {"link --new", [&] { run(teamops::link(A, ipc::req::Link{true})); }},
      {"invite", [&] { run(teamops::invite(A, ipc::req::Invite{false, 24})); }},
      {"remove", [&] { teamops::remove_member(*A, "bob"); }},
  };
  // With bob in, ann's share is half the limit, less the link's own invite.
  const std::size_t share = team::kMaxLedgerInvites / 2 - 1;
  for (const auto& e : edits) {
    SCOPED_TRACE(std::string("at the limit: ") + e.what);
    fill(team::kMaxLedgerInvites, 0);
    e.run();
    const auto text = kv(*A, "team");
    ASSERT_TRUE(text);
    const auto saved = team::team_state_from_json(*text);
    EXPECT_LE(saved.invites.size(), team::kMaxLedgerInvites);
    EXPECT_EQ(saved, *teamops::team_snapshot(*A));
    EXPECT_TRUE(team::link_works(saved));
  }
  const std::string refused = "not changed: the team's machines would refuse the ledger this makes: ";
  fill(share, 2'000);
  const auto saved = kv(*A, "team");
  const auto held = teamops::team_snapshot(*A);
  for (const auto& e : edits) {
    SCOPED_TRACE(std::string("a ledger no frame can carry: ") + e.what);
    try {
      e.run();
      ADD_FAILURE() << "changed";
    } catch (const Error& err) {
      EXPECT_EQ(err.short_form().rfind(refused, 0), 0u) << err.short_form().substr(0, 200);
      EXPECT_NE(err.short_form().find(" bytes (at most 4193280)"), std::string::npos) << err.short_form().substr(0, 200);
    }
    EXPECT_EQ(kv(*A, "team"), saved);
    EXPECT_EQ(*teamops::team_snapshot(*A), *held);
  }
}

// A machine whose team still counts it in with others, given a four-word code (whose team nobody can
// tell), may have been removed without hearing it: it is told that the team's link finds that out, and
// how to switch. A link of another team is a switch: `leave` first, as before.
TEST_F(Joining, AMachineInATeamGivenACodeIsToldTheTeamsLinkFindsOutARemoval) {
  const auto ka = crypto::SigningKey::generate(), kb = crypto::SigningKey::generate();
  team::TeamState t;
  t.id = "00112233445566778899aabbccddeeff";
  t.founder = ka.public_key();
  t.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, ka, t.id);
  team::put_member(t, ka, ka.public_key(), "ann", "a1", true);
  team::put_member(t, ka, kb.public_key(), "bob", "b1", true);
  B = make_state("bob", "b1", kb, config::Config{}, t);
  team::TeamLinkContents other{"ffeeddccbbaa99887766554433221100", "00112233445566778899aabbccddeeff", "other",
                               std::nullopt, std::nullopt, {}, {crypto::SigningKey::generate().public_key()}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acid-zoom-relay-yoga",
       "already in team 'crew' (with ann) as far as this machine knows. If it was removed from that team, join with "
       "the team's link instead (`zephanor-network link` on a teammate's machine shows it): joining by it finds that "
       "out. To switch teams, run `zephanor-network leave`, then join again"},
      {team::encode_team_link(other),
       "already in team 'crew' (with ann). To switch, run `zephanor-network leave`, then join again"},
  };
  for (const auto& [invite, want] : cases) {
    SCOPED_TRACE(invite);
    try {
      run(teamops::join(B, invite, "bob", std::nullopt, std::nullopt));
      ADD_FAILURE() << "joined";
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form(), want);
    }
    EXPECT_EQ(teamops::team_snapshot(*B), t);
  }
}

TEST_F(Joining, BadInvitesAndNamesAreRefusedBeforeAnyDialing) {
  A = make("ann", "a1");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello there", "that's not an invite code (four words, like plum-tiger-lake-orbit)"},
      {"tl1-", "this invite is damaged (was it cut off?)"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    try {
      run(teamops::join(A, text, "dan", std::nullopt, std::nullopt));
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form(), want);
    }
  }
  try {
    run(teamops::join(A, "hello", "...", std::nullopt, std::nullopt));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "your name needs letters or digits");
  }
  ipc::req::CreateTeam create;
  create.name = "   ";
  create.person = "ann";
  try {
    run(teamops::create_team(A, create));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "the team and your name need letters or digits");
  }
  EXPECT_FALSE(teamops::team_snapshot(*A));
}

}  // namespace
}  // namespace zn::test

namespace zn::test {
namespace {

TEST(Codes, FourListedWordsAndAListenerDelayThatCannotOverflow) {
  for (int i = 0; i < 50; ++i) {
    const std::string code = teamops::draw_code();
    EXPECT_EQ(team::parse_code(code).value_or(""), code);
  }
  EXPECT_EQ(peer::listener_delay_ms(100, 200), 0u);
  EXPECT_EQ(peer::listener_delay_ms(1200, 200), 1000u);
  EXPECT_LE(peer::listener_delay_ms(team::kNeverExpires, 0), 3'153'600'000'000ULL);
}

TEST(Codes, AStoredExpiryIsASignedWholeNumber) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1765700000000", 1765700000000}, {"+5", 5}, {"-5", -5}, {"0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"12a", std::nullopt}, {"+-5", std::nullopt}, {"--5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(teamops::parse_code_expiry(text), want) << text;
}

// kv "relays_reached" is read back at every network start: only the same team's, at most three, and a
// line that is no relay URL is skipped.
TEST(RelaysReached, OnlyTheSameTeamsAndAtMostThree) {
  auto dir = std::filesystem::temp_directory_path() / ("zn-relays-reached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  store::Guarded g{store::open_database(dir / "network.db", dir / "inbox"), std::nullopt, {}};
  const std::string team = "00112233445566778899aabbccddeeff";
  auto url = [](const char* text) { return *quic::RelayUrl::parse(text); };
  EXPECT_TRUE(teamops::relays_reached(g, team).empty());
  const std::vector<quic::RelayUrl> two = {url("http://127.0.0.1:7000"), url("https://relay.example:443")};
  teamops::note_relays_reached(g, team, two);
  EXPECT_EQ(teamops::relays_reached(g, team), two);
  EXPECT_TRUE(teamops::relays_reached(g, "ffeeddccbbaa99887766554433221100").empty());
  const std::vector<std::pair<std::string, std::size_t>> stored = {
      {team + "\nhttp://a.example:1\nnot a url\n\nhttp://b.example:2", 2},
      {team + "\nhttp://a.example:1\nhttp://b.example:2\nhttp://c.example:3\nhttp://d.example:4", 3},
      {team, 0},
      {"", 0},
      {team + "x\nhttp://a.example:1", 0},
  };
  for (const auto& [text, want] : stored) {
    store::kv_put(g.db, teamops::kRelaysReachedKey, text);
    EXPECT_EQ(teamops::relays_reached(g, team).size(), want) << text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zn::test
