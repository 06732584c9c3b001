/*
 * Pins how an Error reads. context() puts a new message on the outside and moves the old one down
 * among the causes; short_form() joins them all on one line and long_form() lists them below the
 * first. Other exceptions enter through with_context() and from_current_exception().
 */
#include "rt/error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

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
  // The last context added comes first. The second line of "inner" is indented by seven, to stand
  // under the text after "1: ".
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
    // Reached only if the exception was swallowed; without it such a loss would pass unnoticed.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "reading x: boom");
  }
}

// A caught system error reads as its own category says: a library's category numbers its errors on
// its own (asio's end of file is 2 there, which the system category reads as a missing file).
TEST(Error, SystemErrorsReadInTheirOwnCategory) {
  struct Other : std::error_category {
    const char* name() const noexcept override { return "other"; }
    std::string message(int) const override { return "the other library's text"; }
  };
  // Static because an error_code refers to its category without owning it.
  static const Other other;
  const std::vector<std::pair<std::error_code, std::string>> cases = {
      {{ENOENT, std::system_category()}, "No such file or directory"},
      {std::make_error_code(std::errc::connection_refused), "Connection refused"},
      {{2, other}, "the other library's text"},
      {asio::error::make_error_code(asio::error::eof), "End of file"},
  };
  for (const auto& [code, want] : cases) {
    try {
      // The extra text goes into what() but must not show in the result, which is the category's
      // message alone.
      throw std::system_error(code, "ignored context");
    } catch (...) {
      EXPECT_EQ(Error::from_current_exception().short_form(), want) << code.category().name();
    }
  }
}
