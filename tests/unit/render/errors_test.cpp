#include "render/errors.hpp"

#include <gtest/gtest.h>

using zn::Error;
using zn::render::error_json;

TEST(ErrorJson, CodeWordsAndShortForm) {
  struct Case {
    Error error;
    std::string value;
  } cases[] = {
      {Error("ann is already in this team").context("join"), "name_taken"},
      {Error("x same_account_needs_owner y"), "same_account_needs_owner"},
      {Error("same_account_needs_owner and is already in this team"), "same_account_needs_owner"},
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
  unsetenv("ZEPHANOR_NETWORK_NO_PROMPT");
}
