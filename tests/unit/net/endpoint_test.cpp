// The test setting that lengthens the network's limits: what it takes, and its bound.

#include <gtest/gtest.h>

#include "net/endpoint.hpp"

namespace zn::net {
namespace {

using std::chrono::seconds;

TEST(NetTestLimits, TakesWholeSecondsUpToItsBound) {
  struct Case {
    const char* text;
    std::optional<seconds> least;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"12s", std::nullopt},
      {" 12", std::nullopt},
      {"1", seconds(1)},
      {"600", seconds(600)},  // what the team suites set
      // Past the bound it is the bound: a test's long wait, never a limit switched off.
      {"601", kMaxTestLimits},
      {"4294967295", kMaxTestLimits},
      {"99999999999999999999999", kMaxTestLimits},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_test_limits(c.text), c.least) << '"' << c.text << '"';
}

}  // namespace
}  // namespace zn::net
