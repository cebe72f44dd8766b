/*
 * Checks how Error stacks messages. Each context() call becomes the top message and pushes the
 * earlier ones down as causes, and report() prints them in that order.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace palix {
namespace {

TEST(Error, ReportFormats) {
  struct Case {
    std::vector<std::string> chain;  // innermost first, as contexts are added
    std::string expected;
  };
  // A single cause is printed unnumbered. Two or more are numbered from 0, outermost first.
  // Multi-line causes are indented so that later lines line up under the first.
  std::vector<Case> cases = {
      {{"boom"}, "Error: boom\n"},
      {{"lookup failed", "CORVANE_DEVICE_ID is required"},
       "Error: CORVANE_DEVICE_ID is required\n\nCaused by:\n    lookup failed\n"},
      {{"no such file", "failed to read /x", "not configured"},
       "Error: not configured\n\nCaused by:\n    0: failed to read /x\n    1: no such file\n"},
      {{"line one\nline two", "outer"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {{"a\nb", "mid", "outer"}, "Error: outer\n\nCaused by:\n    0: mid\n    1: a\n       b\n"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.front());
    for (size_t i = 1; i < c.chain.size(); ++i) e.context(c.chain[i]);
    EXPECT_EQ(e.report(), c.expected);
  }
}

TEST(Error, OsErrorTextAndChain) {
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.message(), std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
  EXPECT_EQ(e.os_error(), ENOENT);
  // The rvalue-qualified context still changes e itself, as the checks that follow expect.
  std::move(e).context("failed to read");
  // chain() joins the messages outermost first, separated by ": ".
  EXPECT_EQ(e.chain(), "failed to read: " + os_error_text(ENOENT));
  EXPECT_EQ(e.message(), "failed to read");
  ASSERT_EQ(e.causes().size(), 1u);
}

}  // namespace
}  // namespace palix
