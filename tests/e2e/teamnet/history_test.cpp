// The history the ledger carries, across real daemons.

#include "team/carried.hpp"
#include "teamnet.hpp"

namespace {

using team::RecordKind;

// The history `m` has stored; none without a ledger that reads.
std::optional<std::vector<team::HistoryRecord>> stored_history(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return team::team_state_from_json(*text).history;
  } catch (const zn::Error&) {
    return std::nullopt;
  }
}

bool holds(const std::vector<team::HistoryRecord>& h, RecordKind kind, const team::EndpointId& by,
           const team::EndpointId& target) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& r) { return r.kind == kind && r.by == by && r.target == target; });
}

// ann's a1, the founder, starts the history of the ledger written before it when its store opens, and
// bob's b1 adopts it; carol's c1 joins by ann's code, ann removes bob, then moves the team to the default
// relay: each step's records are in every stored ledger of the team, the same history everywhere, and
// its members are the ledger's.
TEST_F(TeamNet, EveryMachineStoresTheSameHistoryOfAJoinARemovalAndARelayChange) {
  prepare(c, "c", "carol");
  const auto ann = key_of(a).public_key(), bob = key_of(b).public_key();
  both_up();
  auto history = [&](const Machine& m) { return stored_history(kv(m, "team")); };
  auto same_in = [&](std::initializer_list<const Machine*> ms, auto&& has) {
    return zn::test::eventually([&] {
      const auto first = history(**ms.begin());
      if (!first || !has(*first)) return false;
      for (const auto* m : ms)
        if (history(*m) != first) return false;
      return true;
    });
  };
  ASSERT_TRUE(same_in({&a, &b}, [&](const auto& h) { return holds(h, RecordKind::kAdmit, ann, bob); }))
      << slurp(a.log_path()) << "----\n" << slurp(b.log_path());

  ASSERT_NO_FATAL_FAILURE(carol_joins_by_code());
  const auto carol = key_of(c).public_key();
  ASSERT_TRUE(same_in({&a, &b, &c}, [&](const auto& h) { return holds(h, RecordKind::kAdmit, ann, carol); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());

  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(same_in({&a, &c}, [&](const auto& h) { return holds(h, RecordKind::kRemove, ann, bob); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());

  auto moved = zn(a, {"relay", "default"});
  ASSERT_EQ(moved.exit.code, 0) << moved.out << moved.err;
  ASSERT_TRUE(same_in({&a, &c}, [&](const auto& h) {
    return std::any_of(h.begin(), h.end(), [&](const auto& r) {
      return r.kind == RecordKind::kMeta && r.by == ann && r.body.find("\"relay\":null") != std::string::npos;
    });
  })) << slurp(a.log_path()) << "----\n" << slurp(c.log_path());

  const team::TeamState held = ledger_of(c);
  const team::HistoryOutcome outcome = team::history_of(held).outcome();
  std::set<team::EndpointId> members;
  for (const auto& [key, admission] : outcome.members) members.insert(key);
  EXPECT_EQ(members, (std::set<team::EndpointId>{ann, carol}));
  const auto active = team::active_member_endpoints(held);
  EXPECT_EQ(members, std::set<team::EndpointId>(active.begin(), active.end()));
  EXPECT_EQ(team::history_of(held).size(), held.history.size());
}

}  // namespace
