/*
 * Checks that compact JSON is re-indented with two spaces per level, one member or element per
 * line and a space after each colon. Empty objects and arrays stay on one line, and string
 * contents, including escapes, structural characters and UTF-8 bytes, pass through unchanged.
 */
#include "protocol/json_pretty.h"

#include <gtest/gtest.h>

namespace palix::protocol {
namespace {

TEST(JsonPretty, IndentsNestedValuesAndKeepsEmptyOnesShort) {
  struct Case {
    std::string compact, pretty;
  };
  const std::vector<Case> cases = {
      {"1", "1"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"a":[],"b":{},"c":[true,null]})", "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    true,\n    null\n  ]\n}"},
      {R"([{"x":{"y":[1]}}])", "[\n  {\n    \"x\": {\n      \"y\": [\n        1\n      ]\n    }\n  }\n]"},
      // Structural characters inside strings, escaped quotes and backslashes stay as they are.
      {R"({"k,:{[":"v\"],{}\\","e":"\\"})", "{\n  \"k,:{[\": \"v\\\"],{}\\\\\",\n  \"e\": \"\\\\\"\n}"},
      {R"(["[]","{}"])", "[\n  \"[]\",\n  \"{}\"\n]"},
      {"[\"caf\xC3\xA9\"]", "[\n  \"caf\xC3\xA9\"\n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pretty_json(c.compact), c.pretty) << c.compact;
}

}  // namespace
}  // namespace palix::protocol
