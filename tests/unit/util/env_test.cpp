/*
 * Checks which of two variable names a setting is read from, the current one or its old one, and
 * how a value that isn't UTF-8 changes the answer. The first test puts both names into a scoped
 * environment and asks both lookups; the second checks by itself the UTF-8 rule that sets the two
 * lookups apart.
 */
#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "text/unicode.hpp"
#include "util/env.hpp"

namespace zn::util {
namespace {

using test_support::ScopedEnv;
using Opt = std::optional<std::string>;

const std::string kBad = "m\xff\xfe";  // not UTF-8

struct EnvCase {
  const char* what;
  Opt current;   // ZEPHANOR_NETWORK_MACHINE
  Opt old;       // VANTOR_MACHINE
  Opt raw;       // expected env_var
  Opt text;      // expected env_var_os
};

TEST(Env, NewPrefixFirstOldAsFallback) {
  const EnvCase cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"new only", "studio", std::nullopt, "studio", "studio"},
      {"old only", std::nullopt, "box", "box", "box"},
      {"both: new wins", "studio", "box", "studio", "studio"},
      {"empty new still counts", "", "box", "", ""},
      {"empty old counts", std::nullopt, "", "", ""},
      {"bad new: raw keeps bytes, text falls back", kBad, "box", kBad, "box"},
      {"bad new and no old", kBad, std::nullopt, kBad, std::nullopt},
      {"bad old", std::nullopt, kBad, kBad, std::nullopt},
      {"bad both", kBad, kBad, kBad, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, and both names are put even when a value is none, so "neither" can't
    // pick up a variable from the test run's own environment.
    ScopedEnv env;
    env.put("ZEPHANOR_NETWORK_MACHINE", c.current);
    env.put("VANTOR_MACHINE", c.old);
    EXPECT_EQ(env_var("MACHINE"), c.raw);
    EXPECT_EQ(env_var_os("MACHINE"), c.text);
  }
}

TEST(Env, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The bad rows sit just past a limit: c0 af would decode to 2f, ed a0 80 to U+D800, and f4 90 80
  // 80 to U+110000.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"Caf\xc3\xa9", true},
      {"\xe4\xb8\xad", true},          // U+4E2D
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"a\xe4\xb8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace zn::util
