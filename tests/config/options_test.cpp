#include "config/options.h"

#include <gtest/gtest.h>

namespace palix::cli {
namespace {

TEST(ConnectOptions, ParsesRootsAndFlagsInOrder) {
  struct Case {
    std::vector<std::string> args;
    ConnectOptions expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--root", "/a", "--root", "/b", "--write"}, {{"/a", "/b"}, true, false, false}},
      {{"--execute", "--headless", "--execute", "--write", "--write"}, {{}, true, true, true}},
      // The value of --root is taken whatever it looks like.
      {{"--root", "--write"}, {{"--write"}, false, false, false}},
      {{"--root", "--root", "--root", ""}, {{"--root", ""}, false, false, false}},
      {{"--headless", "--root", " /spaced "}, {{" /spaced "}, false, false, true}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_connect_options(c.args);
    ASSERT_TRUE(parsed) << ::testing::PrintToString(c.args) << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(ConnectOptions, RefusesMissingPathsAndUnknownArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--root"}, "--root requires a path"},
      {{"--root", "/a", "--root"}, "--root requires a path"},
      {{"--verbose"}, "unknown connect option: --verbose"},
      {{"run"}, "unknown connect option: run"},
      {{"/some/path"}, "unknown connect option: /some/path"},
      {{"--root=/a"}, "unknown connect option: --root=/a"},
      {{"--WRITE"}, "unknown connect option: --WRITE"},
      {{"--write", "-w"}, "unknown connect option: -w"},
      // The first bad argument decides, even before a later missing path.
      {{"--bogus", "--root"}, "unknown connect option: --bogus"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_connect_options(c.args);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.error().chain(), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(DoctorMode, AcceptsNothingOrExactlyStrict) {
  EXPECT_EQ(parse_doctor_mode({}), DoctorMode::Normal);
  std::vector<std::string> strict = {"--strict"};
  EXPECT_EQ(parse_doctor_mode(strict), DoctorMode::Strict);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--strict", "--strict"}, {"--Strict"}, {"strict"}, {"--verbose"}, {"--strict", "x"}, {""}}) {
    auto mode = parse_doctor_mode(args);
    ASSERT_FALSE(mode) << ::testing::PrintToString(args);
    EXPECT_EQ(mode.error().chain(), "usage: palix doctor [--strict]");
  }
}

}  // namespace
}  // namespace palix::cli
