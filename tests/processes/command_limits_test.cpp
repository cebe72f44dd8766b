/*
 * Checks validate_command against programs and argument lists that sit exactly on its limits or
 * one step past them, and compares each refusal's message text exactly.
 */
#include "processes/command_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLimits, LimitsAreInclusiveAndCheckedInOrder) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
  };
  // 256 arguments of 256 bytes each total 65536 bytes, so both the count limit and the byte limit
  // are met exactly. Each copy below pushes one of them over by one.
  const std::vector<std::string> full_args(256, std::string(256, 'a'));  // exactly 65536 bytes
  auto one_more_arg = full_args;
  one_more_arg.push_back("");
  auto one_more_byte = full_args;
  one_more_byte.back().push_back('a');
  // Programs of only blanks, including U+3000, count as empty. 4097 spaces gets the empty message,
  // not the length one, so emptiness is reported first.
  const Case cases[] = {
      {"", {}, "program must not be empty"},
      {" \t\n\u3000", {}, "program must not be empty"},
      {std::string(4096, 'p'), full_args, nullptr},
      {std::string(4097, 'p'), {}, "program exceeds the maximum of 4096 bytes"},
      {std::string(4097, ' '), {}, "program must not be empty"},
      {"p", one_more_arg, "process arguments exceed the maximum of 256"},
      {"p", one_more_byte, "process arguments exceed the maximum of 65536 bytes"},
      {" p ", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto valid = palix::processes::validate_command(c.program, c.args);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid) << c.program.size();
    } else {
      // ASSERT_FALSE ends the case before error() is read from a valid result.
      ASSERT_FALSE(valid) << c.error;
      EXPECT_EQ(valid.error().message(), c.error);
    }
  }
}

}  // namespace
