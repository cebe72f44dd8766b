/*
 * Checks that try_open_browser runs the program named by browser_opener_program, found through
 * PATH, with the URL, and returns true only when it exits successfully.
 */
#include "pairing/browser_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_test_support.h"

namespace palix::cli {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(BrowserOpener, TrueOnlyWhenTheOpenerFromPathSucceeds) {
  TempDir dir;
  const auto opener = dir.path() / std::string(browser_opener_program());
  const auto seen = dir.path() / "seen";
  ScopedEnv path("PATH", dir.path().string());

  EXPECT_FALSE(try_open_browser("https://app.example.test/connect"));  // none installed

  // The stub records its argument count and first argument, so the URL must arrive as one argument
  // with ? and & intact; its stdout noise does not change the result.
  write_file(opener, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'\necho noise\n");
  ::chmod(opener.c_str(), 0755);
  EXPECT_TRUE(try_open_browser("https://app.example.test/connect?a=1&b=2"));
  EXPECT_EQ(read_file(seen), "1|https://app.example.test/connect?a=1&b=2");

  write_file(opener, "#!/bin/sh\nexit 3\n");
  EXPECT_FALSE(try_open_browser("https://app.example.test/connect"));
}

}  // namespace
}  // namespace palix::cli
