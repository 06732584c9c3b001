/*
 * Checks the sorting and the filtering of a listing on entries built by hand, with no daemon state
 * or database. Both functions change the vector in place, and the tests compare the addresses that
 * remain, in order.
 */
#include <gtest/gtest.h>

#include "sessions/directory_order.hpp"

namespace zn::sessions {
namespace {

ipc::SessionInfo entry(std::string person, std::string machine, std::string name, ipc::DeliveryTier tier,
                       std::string status = "live") {
  ipc::SessionInfo e;
  e.person = std::move(person);
  e.machine = std::move(machine);
  e.name = std::move(name);
  e.address = e.person + "/" + e.name;
  e.agent = "claude-code";
  e.cwd = "~/work";
  e.status = std::move(status);
  e.tier = tier;
  return e;
}

// The machine is added because an address alone is not unique here: ann/b exists on both m1 and
// m2.
std::vector<std::string> addresses(const std::vector<ipc::SessionInfo>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.address + "@" + e.machine);
  return out;
}

// Ann's entries come before adam's although his name sorts first. Push, Turn and Pull rank alike,
// so within m1 the two called "a" precede "b"; the offline entry and the one with tier None
// follow.
TEST(WhoOrder, OwnFirstThenPersonMachineTierStatusName) {
  using T = ipc::DeliveryTier;
  std::vector<ipc::SessionInfo> v = {
      entry("adam", "a", "x", T::Push),        entry("ann", "m2", "b", T::Push),
      entry("ann", "m1", "z-none", T::None),   entry("ann", "m1", "y-off", T::Push, "offline"),
      entry("ann", "m1", "b", T::Turn),        entry("ann", "m1", "a", T::Pull),
      entry("ann", "m1", "a", T::Push),  // equal key: keeps its place after the first "a"
  };
  sort_who("ann", v);
  EXPECT_EQ(addresses(v), (std::vector<std::string>{"ann/a@m1", "ann/a@m1", "ann/b@m1", "ann/y-off@m1",
                                                    "ann/z-none@m1", "ann/b@m2", "adam/x@a"}));
  EXPECT_EQ(v[0].tier, T::Pull);  // stable
}

TEST(WhoFilter, FieldsSearchedAndCaseFolded) {
  auto api_cwd = entry("ann", "m", "one", ipc::DeliveryTier::Push);
  api_cwd.cwd = "~/work/api-server";
  auto api_address = entry("bob", "m", "api", ipc::DeliveryTier::Push);
  // Only the status holds the word, and status is not searched, so this entry is dropped. The
  // helper's defaults do not contain it either.
  auto api_status = entry("cy", "m", "two", ipc::DeliveryTier::Push, "api");
  auto api_doing = entry("dee", "m", "three", ipc::DeliveryTier::Push);
  api_doing.doing = "Calling the API";
  std::vector<ipc::SessionInfo> v = {api_cwd, api_address, api_status, api_doing};
  apply_filter("API", v);
  EXPECT_EQ(addresses(v), (std::vector<std::string>{"ann/one@m", "bob/api@m", "dee/three@m"}));
  std::vector<ipc::SessionInfo> all = {api_cwd, api_status};
  // An empty filter keeps every entry.
  apply_filter("", all);
  EXPECT_EQ(all.size(), 2u);
}

}  // namespace
}  // namespace zn::sessions
