#include "rt/error.hpp"

#include <gtest/gtest.h>

using zn::Error;

TEST(Error, ShortAndLongFormWithoutCauses) {
  Error e("no daemon");
  EXPECT_EQ(e.short_form(), "no daemon");
  EXPECT_EQ(e.long_form(), "no daemon");
}

TEST(Error, OneCauseIsIndentedByFourWithoutIndex) {
  Error e = Error("connection refused").context("no daemon");
  EXPECT_EQ(e.short_form(), "no daemon: connection refused");
  EXPECT_EQ(e.long_form(), "no daemon\n\nCaused by:\n    connection refused");
}

TEST(Error, SeveralCausesAreNumberedRightAlignedInFiveColumns) {
  Error e = Error("inner\nsecond line").context("middle").context("outer");
  EXPECT_EQ(e.long_form(), "outer\n\nCaused by:\n    0: middle\n    1: inner\n       second line");
  EXPECT_EQ(e.causes().size(), 2u);
}

TEST(Error, ContextKeepsTheCodeWord) {
  Error e("taken", "name_taken");
  EXPECT_EQ(e.context("join").code(), "name_taken");
}

TEST(Error, WithContextWrapsForeignExceptions) {
  try {
    zn::with_context("reading x", [] { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "reading x: boom");
  }
}
