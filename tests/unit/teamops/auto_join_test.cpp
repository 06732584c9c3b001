// Joining on this machine's sign-in: which offered links are tried in which order, and the whole road
// on daemon states in one process: ann's a1 makes the team, bob's b1 joins on his sign-in only once a1
// is signed in to the same account.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "daemon/dispatch.hpp"
#include "teamops/edit.hpp"
#include "teamops/join.hpp"
#include "teamops/machines.hpp"
#include "jws_signer.hpp"
#include "joining.hpp"
#include "team/invite.hpp"
#include "team/members.hpp"
#include "team/proof.hpp"

namespace zn::test {
namespace {

// A link naming `machines` machines, the first of them `first`.
std::string link_naming(std::size_t machines, const team::EndpointId& first) {
  team::TeamLinkContents c;
  c.team_id = std::string(32, 'a');
  c.secret = std::string(32, 'b');
  c.name = "crew";
  c.endpoints.push_back(first);
  while (c.endpoints.size() < machines) c.endpoints.push_back(crypto::SigningKey::generate().public_key());
  return team::encode_team_link(c);
}

TEST(AutoJoinCandidates, MostMachinesFirstEachCutToItsFirstMachine) {
  std::vector<team::EndpointId> k;
  for (int i = 0; i < 4; ++i) k.push_back(crypto::SigningKey::generate().public_key());
  const std::vector<std::string> offered = {link_naming(1, k[0]), "not a link", link_naming(3, k[1]), "tl1-broken",
                                            link_naming(2, k[2]), link_naming(3, k[3])};
  const auto got = teamops::auto_join_candidates(offered);
  ASSERT_EQ(got.size(), 4u);
  // 3, 3 (in the given order), 2, 1
  const std::vector<team::EndpointId> firsts = {k[1], k[3], k[2], k[0]};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const auto parsed = team::parse_link(got[i]);
    ASSERT_EQ(parsed.endpoints.size(), 1u);
    EXPECT_EQ(parsed.endpoints[0], firsts[i]);
    EXPECT_EQ(parsed.secret, std::string(32, 'b'));
  }
  EXPECT_TRUE(teamops::auto_join_candidates({"hello", "tl1-"}).empty());
}

class AutoJoining : public Joining {
 protected:
  void SetUp() override {
    Joining::SetUp();
    // Read once per process, on the first proof check.
    const auto keys = root / "keys.json";
    std::ofstream(keys) << zn::testing::shared_signer().jwks();
    ::setenv("ZEPHANOR_NETWORK_TRUSTED_KEYS", keys.c_str(), 1);
    // Read once per process too: the joins' and networks' real-time limits at the hang guard's scale, as
    // these joins mean refusals and answers, never a limit.
    ::setenv("ZEPHANOR_NETWORK_TEST_LIMITS", std::to_string(zn::test::kHangGuard.count()).c_str(), 1);
  }
  static std::string proof_for(const daemon::Shared& s, const std::string& name, const std::string& account,
                               std::int64_t age_s = 60) {
    const std::int64_t now = util::now_ms() / 1000;
    const std::string payload = fmt::format(
        R"({{"iss":"{}","aud":"zephanor-network","sub":"{}","name":"{}","email":"x@example.com","endpoint":"{}","iat":{},"exp":{}}})",
        team::proof_issuer(), account, name, team::key_hex(s.store->machine_key.public_key()), now - age_s, now + 3600);
    return zn::testing::shared_signer().sign("zephanor-network-proof", payload);
  }
  ipc::AutoJoinResult auto_join(daemon::SharedPtr s, std::vector<std::string> links, std::string proof) {
    return run(teamops::auto_join(std::move(s), ipc::req::AutoJoin{std::move(links), std::move(proof)}));
  }
};

TEST_F(AutoJoining, JoinsOnlyThroughAMachineSignedInToTheSameAccount) {
  A = make("ann", "a1");
  B = make("bob", "b1");
  make_team(A, "ann");
  const std::string link = run(teamops::link(A, ipc::req::Link{})).ticket;
  const std::string proof = proof_for(*B, "bob", "acct-1");
  // Counted once a1's own restart after making the team has landed: it follows its reply.
  const int restarts_before = restarts_settled();

  // A proof for another machine is the answer's error.
  try {
    auto_join(B, {link}, proof_for(*A, "bob", "acct-1"));
    ADD_FAILURE() << "a proof for a1 was taken on b1";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "this sign-in proof is for another machine");
  }

  const std::string other_account = "couldn't join: the machine that let this one in is not signed in to this zephanor account";
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"hello", "tl1-"}, "no other team to join"},
      // a1 holds no sign-in proof yet
      {{"hello", link}, other_account},
  };
  for (const auto& [links, said] : refusals) {
    SCOPED_TRACE(said);
    const auto r = auto_join(B, links, proof);
    EXPECT_FALSE(r.joined);
    EXPECT_FALSE(r.team);
    EXPECT_EQ(r.said, said);
    EXPECT_FALSE(teamops::team_snapshot(*B));
    EXPECT_FALSE(kv(*B, "team"));
    EXPECT_FALSE(kv(*B, "own_proof"));
  }
  // Signed in to another account, a1 refuses too; neither refusal leaves b1 in a1's ledger.
  teamops::set_proof(*A, proof_for(*A, "ann", "acct-2", 120));
  EXPECT_EQ(auto_join(B, {link}, proof).said, other_account);
  EXPECT_EQ(team::find_member(*teamops::team_snapshot(*A), B->store->machine_key.public_key()), nullptr);

  {
    daemon::StateLock lock(*B);
    store::kv_put(B->store->guarded.db, "auto_join_off", "left");
  }
  // Through the daemon's dispatcher, as a client's request arrives.
  const ipc::Value off = run(daemon::dispatch(B, 0, ipc::Request{ipc::req::AutoJoin{{link}, proof}}));
  EXPECT_EQ(off.dump(),
            R"({"joined":false,"team":null,"said":"off: this machine left its team; join one by hand to turn it back on"})");
  teamops::clear_auto_join_off(*B);
  EXPECT_EQ(restarts_settled(), restarts_before);

  // Once a1 is signed in to the same account, b1 gets in under its proof's name.
  teamops::set_proof(*A, proof_for(*A, "ann", "acct-1"));
  const auto joined = auto_join(B, {"hello", link}, "  " + proof + "\n");
  EXPECT_TRUE(joined.joined) << joined.said;
  EXPECT_EQ(joined.team.value_or(""), "alpha");
  EXPECT_EQ(joined.said, "joined");
  EXPECT_EQ(kv(*B, "own_proof").value_or(""), proof);
  EXPECT_EQ(restarts_once(restarts_before + 1), restarts_before + 1);
  EXPECT_EQ(person_at_last_restart(), "bob");
  const auto ledger = teamops::team_snapshot(*B);
  ASSERT_TRUE(ledger);
  const auto* me = team::find_member(*ledger, B->store->machine_key.public_key());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->body.person, "bob");
  EXPECT_TRUE(ledger->attestations.count(team::key_hex(B->store->machine_key.public_key())));
  // The team rows: each machine shows its own proof, and both people are verified.
  const auto rows = teamops::machine_infos(*B);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_me);
  EXPECT_TRUE(rows[0].has_proof && rows[0].verified);
  EXPECT_EQ(rows[1].person, "ann");
  EXPECT_TRUE(rows[1].has_proof && rows[1].verified);

  const auto again = auto_join(B, {link}, proof);
  EXPECT_FALSE(again.joined);
  EXPECT_EQ(again.said, "already in a team");
}

}  // namespace
}  // namespace zn::test
