#include "team/members.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"

namespace zn::team {
namespace {

using namespace testing;

// Three machines besides the founder, in ascending order of their key text.
std::vector<crypto::SigningKey> sorted_machines(int first, int n) {
  std::vector<crypto::SigningKey> keys;
  for (int i = 0; i < n; ++i) keys.push_back(machine_key(first + i));
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return key_hex(a.public_key()) < key_hex(b.public_key()); });
  return keys;
}

TEST(Admission, ChainsResolveWhateverTheKeyOrderOfTheirLinks) {
  const auto f = machine_key(1);
  auto m = sorted_machines(10, 2);
  // Both orders: B (admitted by A) sorting before and after A.
  for (bool b_first : {true, false}) {
    const auto& a = b_first ? m[1] : m[0];
    const auto& b = b_first ? m[0] : m[1];
    TeamState s = founded(f);
    admit(s, f, a, "ann");
    admit(s, a, b, "bob");
    auto d = admission_depths(s);
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d[f.public_key()], 0u);
    EXPECT_EQ(d[a.public_key()], 1u);
    EXPECT_EQ(d[b.public_key()], 2u) << b_first;
  }
}

TEST(Admission, BrokenChainsGiveNoDepth) {
  const auto f = machine_key(1), a = machine_key(2), b = machine_key(3), x = machine_key(4), y = machine_key(5);
  TeamState s = founded(f);
  admit(s, x, x, "xena");  // self-signed, not the founder
  admit(s, b, a, "ann");   // signer without a depth
  admit(s, y, b, "bob");
  admit(s, b, y, "yan");  // b and y admit each other
  auto d = admission_depths(s);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.contains(f.public_key()));

  // A founder admission signed by another machine: nobody is admitted.
  TeamState t = founded(f);
  admit(t, f, a, "ann");
  t.admissions[key_hex(f.public_key())] = member_record(a, f, "fay", "desk", true, 1);
  EXPECT_TRUE(admission_depths(t).empty());
  EXPECT_FALSE(is_active_member(t, a.public_key()));
}

TEST(Admission, EmptyAdmissionsAnswerNoEverywhere) {
  const auto f = machine_key(1), a = machine_key(2);
  TeamState s = founded(f);
  admit(s, f, a, "ann");
  s.admissions.clear();
  EXPECT_TRUE(admission_depths(s).empty());
  EXPECT_TRUE(admitted_endpoints(s).empty());
  EXPECT_FALSE(is_active_member(s, f.public_key()));
  EXPECT_TRUE(list_people(s).empty());
  auto it = s.members.cbegin();
  EXPECT_EQ(next_active_member(it, s.members.cend(), {}), nullptr);
  const auto& r1 = s.members.begin()->second;
  const auto& r2 = std::next(s.members.begin())->second;
  EXPECT_FALSE(compare_by_admission_depth({}, r1, r2));
  EXPECT_FALSE(compare_by_admission_depth({}, r2, r1));
}

TEST(Membership, ActivePeopleAndOrdering) {
  const auto f = machine_key(1), a1 = machine_key(2), a2 = machine_key(3), b = machine_key(4), gone = machine_key(5),
             stray = machine_key(6), nine = machine_key(7), ann2 = machine_key(8);
  TeamState s = founded(f, "fay");
  admit(s, f, a1, "ann");
  admit(s, a1, a2, "ann");
  admit(s, a2, b, "bob");
  admit(s, f, gone, "gus");
  admit(s, f, nine, "9x");
  admit(s, f, ann2, "ann-2");
  // gus left: his admission stays, his current record is inactive.
  s.members[key_hex(gone.public_key())] = member_record(gone, gone, "gus", "box", false, 2000);
  // A record without any admission is never yielded.
  s.members[key_hex(stray.public_key())] = member_record(f, stray, "sam", "box", true, 1000);

  EXPECT_TRUE(admitted_endpoints(s).contains(gone.public_key()));
  EXPECT_FALSE(is_active_member(s, gone.public_key()));
  EXPECT_FALSE(is_active_member(s, stray.public_key()));
  EXPECT_TRUE(is_active_member(s, a2.public_key()));
  EXPECT_EQ(list_people(s), (std::vector<std::string>{"9x", "ann", "ann-2", "bob", "fay"}));

  // Stable sort nearest-first; records without a depth last, in their previous order.
  auto d = admission_depths(s);
  std::vector<Signed<Member>> recs;
  for (const auto& [k, r] : s.members) recs.push_back(r);
  auto before = recs;
  std::stable_sort(recs.begin(), recs.end(),
                   [&](const auto& x, const auto& y) { return compare_by_admission_depth(d, x, y); });
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < recs.size(); ++i) {
    std::uint64_t depth = d.at(recs[i].body.endpoint);
    EXPECT_GE(depth, last);
    last = depth;
  }
  EXPECT_EQ(recs.back().body.endpoint, stray.public_key());
  EXPECT_EQ(recs.front().body.endpoint, f.public_key());
}

}  // namespace
}  // namespace zn::team
