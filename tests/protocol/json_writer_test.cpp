#include "protocol/json_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/common_types.h"

namespace palix::protocol {
namespace {

struct Inner {
  std::string name;
  std::optional<uint64_t> size;
};
void write_json(JsonWriter& w, const Inner& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("size", v.size);
  w.end_object();
}

struct Outer {
  std::vector<Inner> items;
  FileKind kind = FileKind::file;
  std::optional<std::string> omitted;
  std::optional<std::string> present;
  int32_t code = 0;
  bool flag = false;
};
void write_json(JsonWriter& w, const Outer& v) {
  w.begin_object();
  w.field("items", v.items);
  w.field("kind", v.kind);
  w.field_or_omit("omitted", v.omitted);
  w.field_or_omit("present", v.present);
  w.field("code", v.code);
  w.field("flag", v.flag);
  w.end_object();
}

TEST(JsonWriter, RecordsAreCompactWithMembersInOrder) {
  Outer v{.items = {{"a", 1}, {"b", std::nullopt}},
          .kind = FileKind::symlink,
          .omitted = std::nullopt,
          .present = "p",
          .code = -7,
          .flag = true};
  EXPECT_EQ(to_json(v), R"({"items":[{"name":"a","size":1},{"name":"b","size":null}],"kind":"symlink","present":"p",)"
                        R"("code":-7,"flag":true})");
  EXPECT_EQ(to_json(Outer{}), R"({"items":[],"kind":"file","code":0,"flag":false})");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  EXPECT_EQ(to_json(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(to_json(std::vector<uint32_t>{0, 4294967295u}), "[0,4294967295]");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"line\nquote\"é", "\"line\\nquote\\\"\xC3\xA9\""},
      {"back\\slash/and/slash", R"("back\\slash/and/slash")"},
      {std::string("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Invalid UTF-8 never reaches the wire: each maximal bad subpart becomes U+FFFD.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.in), c.out) << c.in;
}

// The bulk scanner handles 8 and 16 bytes at a time: every special byte must be
// found at every offset within a block.
TEST(JsonWriter, SpecialBytesAtEveryOffset) {
  for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string in(40, 'x');
      in[at] = special;
      std::string expected = "\"" + in.substr(0, at);
      switch (special) {
        case '"':
          expected += "\\\"";
          break;
        case '\\':
          expected += "\\\\";
          break;
        case '\n':
          expected += "\\n";
          break;
        case '\x01':
          expected += "\\u0001";
          break;
        default:
          expected += "\\u001f";
          break;
      }
      expected += in.substr(at + 1) + "\"";
      EXPECT_EQ(to_json(in), expected) << "offset " << at;
    }
  }
}

TEST(JsonWriter, KeysAreEscapedAndCommasPlaced) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.begin_object();
  w.key("a\"b");
  w.begin_array();
  w.end_array();
  w.key("c");
  w.null();
  w.end_object();
  w.value("s");
  w.begin_object();
  w.end_object();
  w.end_array();
  EXPECT_EQ(out, R"([{"a\"b":[],"c":null},"s",{}])");
}

}  // namespace
}  // namespace palix::protocol
