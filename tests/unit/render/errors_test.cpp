/*
 * Checks the JSON an error is printed as, and that prompting can be switched off through the
 * environment. error_json yields an object with the single key `error`, whose value is the code
 * word for two particular codes and the short form for the others.
 */
#include "render/errors.hpp"

#include <gtest/gtest.h>

using zn::Error;
using zn::render::error_json;

// The value is the error's code word for a join's two refusals, else its text; never read from its words.
TEST(ErrorJson, CodeWordsAndShortForm) {
  // The first row loses its "join" prefix because the code word replaces the whole text; `no_team`
  // is a code too, but its text is kept.
  struct Case {
    Error error;
    std::string value;
  } cases[] = {
      {Error("ann is already in this team", "name_taken").context("join"), "name_taken"},
      {Error("x same_account_needs_owner y", "same_account_needs_owner"), "same_account_needs_owner"},
      {Error("ann is already in this team").context("join"), "join: ann is already in this team"},
      {Error("not in a team", "no_team"), "not in a team"},
      {Error("refused").context("join failed"), "join failed: refused"},
  };
  for (const auto& c : cases) {
    auto doc = error_json(c.error);
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["error"], c.value);
  }
  EXPECT_EQ(error_json(Error("a \"b\"")).dump(), R"({"error":"a \"b\""})");
}

TEST(CanPrompt, EmptyNoPromptCountsAsSet) {
  setenv("ZEPHANOR_NETWORK_NO_PROMPT", "", 1);
  EXPECT_FALSE(zn::render::can_prompt());
  // Unset again because the variable would otherwise reach later tests in this process.
  unsetenv("ZEPHANOR_NETWORK_NO_PROMPT");
}
