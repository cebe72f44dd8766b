/*
 * Tests the JSON reader, which decodes records either straight from the text or from a buffered
 * value tree; only direct reads add a line and column to their error messages. Three test records
 * declare their fields through RecordInfo specialisations with required, optional, defaulted and
 * trailing-optional presence rules, and each record can be written as an object or as a positional
 * array. Texts for direct reads are copied so that they end just before an unreadable page, which
 * makes any read past the end fault. The tests cover record and enumeration errors, syntax errors,
 * string escapes at many offsets, number classification, nesting limits and hostile input.
 */
#include "protocol/json_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/requests.h"

namespace palix::protocol {

// A record exercising every presence rule, read directly and buffered.
struct Sample {
  std::string name;
  // Optional: the member may be absent or null, and either way the field is left empty.
  std::optional<uint64_t> limit;
  // Defaulted: an absent member leaves the vector empty, but an explicit null is rejected as not a
  // sequence.
  std::vector<std::string> tags;
  // pid and kind have in-class values, yet both are required, so those values are never used as
  // defaults.
  uint32_t pid = 0;
  FileKind kind = FileKind::file;
};
template <>
struct RecordInfo<Sample> {
  static constexpr std::string_view type_text = "struct Sample";
  // The tuple order is both the array-form order and the order in which missing fields are looked
  // for, so a five-element array maps positionally onto name, limit, tags, pid and kind.
  static constexpr auto fields =
      std::tuple{required<Str>("name", &Sample::name), optional<Usize>("limit", &Sample::limit),
                 defaulted<List<Str>>("tags", &Sample::tags), required<U32>("pid", &Sample::pid),
                 required<Enum<FileKind>>("kind", &Sample::kind)};
};

// Trailing optionals may be left off the end of the array form.
struct Spec {
  std::string path;
  std::optional<uint64_t> a;
  std::optional<uint64_t> b;
};
template <>
struct RecordInfo<Spec> {
  static constexpr std::string_view type_text = "struct Spec";
  // Only `path` is required, so arrays of one, two or three elements are accepted, while length
  // errors still state three elements.
  static constexpr auto fields = std::tuple{required<Str>("path", &Spec::path), optional_trailing<U64>("a", &Spec::a),
                                            optional_trailing<U64>("b", &Spec::b)};
};

// Carries a buffered member, so its nesting counts towards the limit.
struct Holder {
  JsonValue body;
  std::vector<Sample> samples;
};
template <>
struct RecordInfo<Holder> {
  static constexpr std::string_view type_text = "struct Holder";
  // Both members are defaulted, so an empty object is a valid Holder; `body` is parsed into a
  // value tree, and so its depth counts against the nesting limit.
  static constexpr auto fields =
      std::tuple{defaulted<Buffered>("body", &Holder::body), defaulted<List<Rec<Sample>>>("samples", &Holder::samples)};
};

namespace {

// A copy of a text whose last byte is the last one before an unreadable page:
// the reader reading one byte past the text faults, in any build. (A
// std::string has its terminator and spare capacity there, which hide it.)
std::string_view at_page_end(std::string_view text) {
  struct Region {
    // One page past the reserved room is made unreadable, and each text is copied to end right
    // against it.
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t room = size_t{16} << 20;  // reserved only: pages are backed as texts reach them
    char* base =
        static_cast<char*>(::mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    Region() {
      // Any mapping or protection failure aborts the process, because without the guard page the
      // tests would not fault on over-reads.
      if (base == MAP_FAILED || ::mprotect(base + room, page, PROT_NONE) != 0) std::abort();
    }
  };
  // The region is mapped once and reused: each call overwrites the bytes before the guard, so a
  // returned view stays valid only until the next call.
  static const Region region;
  // Texts longer than the 16 MiB room cannot fit before the guard, so they abort the process
  // instead.
  if (text.size() > region.room) std::abort();
  // Placing the copy at room minus its size puts its last byte directly before the unreadable
  // page.
  char* start = region.base + region.room - text.size();
  std::memcpy(start, text.data(), text.size());
  return {start, text.size()};
}

// Reads `text` as a Sample both directly and (through a Holder's list, whose
// elements are read from the buffered tree) and returns the direct error text,
// or "ok".
std::string read_sample(std::string_view text) {
  // A failed direct decode's message ends with " at line L column C", measured in the guarded
  // copy.
  auto r = decode_json<Rec<Sample>>(at_page_end(text));
  return r ? "ok" : r.error().message();
}

// The same record read from a buffered tree: strips the position suffix.
std::string read_sample_buffered(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return tree.error().message();
  ValueReader reader(*tree);
  auto r = read_record<Sample>(reader);
  // Errors from read_record expose `message` as a member rather than a method and carry no
  // position.
  return r ? "ok" : r.error().message;
}

TEST(JsonReader, RecordsInObjectAndArrayForm) {
  // Object form: members come in any order, the unknown member "x" is skipped along with its
  // nested content, null fills the optional limit, and the absent tags default to empty.
  auto a = decode_json<Rec<Sample>>(R"({"kind":"directory","pid":7,"name":"n","limit":null,"x":{"y":[1]}})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->limit, std::nullopt);
  EXPECT_TRUE(a->tags.empty());
  EXPECT_EQ(a->pid, 7u);
  EXPECT_EQ(a->kind, FileKind::directory);

  // Array form: whitespace around the array is allowed, pid takes the largest u32, and the
  // enumeration is written as a single-key map with a null value.
  auto b = decode_json<Rec<Sample>>(R"( ["n", 5, ["t1","t2"], 4294967295, {"symlink":null}] )");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->limit, 5u);
  EXPECT_EQ(b->tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(b->pid, 4294967295u);
  EXPECT_EQ(b->kind, FileKind::symlink);
}

TEST(JsonReader, RecordErrorsDirect) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A column is 1-based and points at the last character read when the error is found: in
  // `{"pid":1}` that is the closing brace at column 9; floats are echoed in normalised form, so
  // 1e3 appears as `1000.0`.
  const Case cases[] = {
      // The missing field is named in declaration order at the closing brace.
      {R"({"pid":1})", "missing field `name` at line 1 column 9"},
      {R"({"name":"n","kind":"file"})", "missing field `pid` at line 1 column 26"},
      {R"({"name":"n","name":null})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"n","limit":-1})", "invalid value: integer `-1`, expected usize at line 1 column 22"},
      {R"({"name":"n","limit":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 23"},
      {R"({"name":"n","limit":1e3})", "invalid type: floating point `1000.0`, expected usize at line 1 column 23"},
      {R"({"name":"n","pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"name":"n","pid":"42"})", "invalid type: string \"42\", expected u32 at line 1 column 22"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"n","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"name":"n","kind":"folder"})",
       "unknown variant `folder`, expected one of `file`, `directory`, `symlink`, `other` at line 1 column 27"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["n",null,[],1])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 15"},
      // Direct reading: elements past the last field are trailing characters.
      {R"(["n",null,[],1,"file",9])", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.text), c.error) << c.text;
}

TEST(JsonReader, RecordErrorsBuffered) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In the buffered tree, -9223372036854775809 is below the int64 range and so is held as floating
  // point; an empty map counts as the unit value of a variant here, whereas the direct reader
  // rejects it as a map.
  const Case cases[] = {
      {R"({"pid":1})", "missing field `name`"},
      {R"({"name":"n","name":null})", "duplicate field `name`"},
      {R"({"name":"n","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"n","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","pid":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected u32"},
      {R"({"name":"n","pid":1,"kind":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"name":"n","pid":1,"kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","pid":1,"kind":{"file":null,"other":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"n","pid":1,"kind":{"file":1}})", "invalid type: integer `1`, expected unit"},
      {R"(["n",null,[],1])", "invalid length 4, expected struct Sample with 5 elements"},
      // Buffered reading: elements past the last field are an invalid length.
      {R"(["n",null,[],1,"file",9])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"name":"n","pid":1,"kind":{"other":{}}})", "ok"},
      {R"({"name":"n","pid":1,"kind":{"other":null},"limit":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample_buffered(c.text), c.error) << c.text;
}

TEST(JsonReader, EnumerationShapesDirect) {
  struct Case {
    const char* value;
    const char* result;
  };
  // Direct reading accepts a variant only as a string or as a single-key map whose value is null;
  // names are case-sensitive, so "File" is unknown.
  const Case cases[] = {
      {R"("other")", "ok"},
      {R"({"other":null})", "ok"},
      {R"( { "other" : null } )", "ok"},
      {R"(5)", "expected value"},
      {R"(null)", "expected value"},
      {R"([])", "expected value"},
      {R"({})", "expected value"},
      {R"({"other":null,"file":null})", "expected value"},
      {R"({5:null})", "key must be a string"},
      {R"({"other":{}})", "invalid type: map, expected unit"},
      {R"({"other":1})", "invalid type: integer `1`, expected unit"},
      {R"("File")", "unknown variant `File`, expected one of `file`, `directory`, `symlink`, `other`"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"name":"n","pid":1,"kind":)") + c.value + "}";
    std::string got = read_sample(text);
    if (std::string_view(c.result) == "ok") {
      EXPECT_EQ(got, "ok") << text;
    } else {
      // Only the message's start is compared, since the column differs from case to case.
      EXPECT_TRUE(got.starts_with(std::string(c.result) + " at line 1 column ")) << text << " -> " << got;
    }
  }
}

TEST(JsonReader, TrailingOptionalsMayBeLeftOff) {
  // Four spellings leave both trailing optionals empty: the array cut after the path, the array
  // with explicit nulls, and the object without them.
  for (const char* text : {R"(["/w/a"])", R"(["/w/a",null])", R"({"path":"/w/a"})", R"(["/w/a",null,null])"}) {
    auto r = decode_json<Rec<Spec>>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(r->path, "/w/a");
    EXPECT_EQ(r->a, std::nullopt);
    EXPECT_EQ(r->b, std::nullopt);
  }
  auto r = decode_json<Rec<Spec>>(R"(["/w/a",1])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, 1u);
  // An empty array still lacks the required path, and the message gives the full count of three.
  EXPECT_EQ(decode_json<Rec<Spec>>(R"([])").error().message(),
            "invalid length 0, expected struct Spec with 3 elements at line 1 column 2");
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"name":"n")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"n)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name")", "EOF while parsing an object at line 1 column 7"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n" "pid":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"n","x":tru})", "expected ident at line 1 column 20"},
      {R"({"name":"n","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"name":"n","x":[1,]})", "expected value at line 1 column 20"},
      {R"({"name":"n","x":01})", "invalid number at line 1 column 18"},
      {R"({"name":"n","x":-})", "invalid number at line 1 column 18"},
      {R"({"name":"n","x":1.})", "invalid number at line 1 column 19"},
      {R"({"name":"n","x":1e400})", "number out of range at line 1 column 21"},
      {R"({"name":"a\qb"})", "invalid escape at line 1 column 12"},
      {R"({"name":"\u12"})", "invalid escape at line 1 column 15"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"a\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\xC3\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"x\":\"\xE2\x82\"", "invalid unicode code point at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"name":"n","pid":1,"kind":"file"} {})", "trailing characters at line 1 column 36"},
      {R"({"name":"n","pid":1,"kind":"file"}x)", "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.text), c.error) << c.text;
  // Trailing whitespace after the value, including CR, LF and tab, is accepted.
  EXPECT_EQ(read_sample("{\"name\":\"n\",\"pid\":1,\"kind\":\"file\"} \r\n\t "), "ok");
  // A string under an unknown member is skipped, not decoded, and fails the
  // same way at the same place.
  for (const auto& c : cases) {
    // Picks the cases whose failure lies inside the `name` string, where the error comes from
    // string decoding.
    const bool in_string = c.error.find("escape") != std::string::npos ||
                           c.error.find("unicode") != std::string::npos ||
                           c.error.find("control") != std::string::npos || c.error.find("string") != std::string::npos;
    if (!c.text.starts_with(R"({"name":")") || !in_string) continue;
    // `{"nemo":"` has the same nine characters as `{"name":"`, so the expected column is unchanged
    // while the string now falls under an unknown member.
    const std::string skipped = R"({"nemo":")" + c.text.substr(9);
    EXPECT_EQ(read_sample(skipped), c.error) << skipped;
  }
}

TEST(JsonReader, EscapesDecode) {
  auto r = decode_json<Str>(R"("q\"b\\s\/\b\f\n\r\t\u00e9\uD83D\uDE00\u0000")");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("q\"b\\s/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", 17) + std::string(1, '\0'));
}

// Long strings are decoded a block of bytes at a time: every kind of
// escape, non-ASCII character and failure is placed at every offset around
// the block edges, after a plain run and after an escape, and read as a value
// (in both UTF-8 modes where the text is valid) and as a skipped member. So
// is every way a string can be cut inside an escape. Each text ends at an
// unreadable page, so no scan may look past its end.
TEST(JsonReader, StringsDecodeAndFailAlikeAtEveryOffset) {
  struct Special {
    std::string raw;      // as written in the JSON text
    std::string decoded;  // what it decodes to; empty: `error` instead
    std::string error;    // the message, placed at the special's start plus `column`
    // The column is counted from the last character before the special, so 1 names the special's
    // first byte.
    size_t column = 0;
  };
  const std::vector<Special> specials = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\xFF", "", "invalid unicode code point", 1},
      {"\xE2\x82", "", "invalid unicode code point", 2},
      {"\\q", "", "invalid escape", 2},
      {"\\u12\"", "", "invalid escape", 6},
  };
  // Where a text may end inside an escape: after its reverse solidus, among
  // the four digits of a "u" escape, and inside the second half of a
  // surrogate pair.
  const std::vector<std::string> cuts = {
      "", "\\", "\\u", "\\u0", "\\u00", "\\u00e", "\\uD83D", "\\uD83D\\", "\\uD83D\\u", "\\uD83D\\uD", "\\uD83D\\uDE0",
  };
  // Reads a single string value and then requires the end of input; success is prefixed with "="
  // so it cannot be mistaken for an error message, and a failure at either step is positioned
  // within the guarded copy.
  auto read = [](std::string_view whole, Utf8 utf8) -> std::string {
    const std::string_view text = at_page_end(whole);
    JsonReader reader(text, utf8);
    auto v = reader.read_string();
    JsonResult<void> tail;
    if (v) tail = reader.end();
    if (v && tail) return "=" + *v;
    return error_text(text, reader.place(v ? std::move(tail.error()) : std::move(v.error())));
  };
  // The "\t" prefix starts the string with an escape, so each special also follows an escape and
  // not only a plain run.
  for (const std::string prefix : {"", "\\t"}) {
    const std::string decoded_prefix = prefix.empty() ? "" : "\t";
    // Sliding the special across every offset up to 40 bytes in, with varying tails, moves it over
    // the reader's block boundaries.
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{40}}) {
        for (const auto& sp : specials) {
          const std::string head = prefix + std::string(before, 'a');
          const std::string text = "\"" + head + sp.raw + std::string(after, 'b') + "\"";
          SCOPED_TRACE(text);
          std::string expected;
          if (!sp.error.empty()) {
            // For example, with head "aaa" and the "\xFF" special: 1 for the opening quote, plus
            // 3, plus 1, gives column 5.
            expected = sp.error + " at line 1 column " + std::to_string(1 + head.size() + sp.column);
          } else {
            expected = "=" + decoded_prefix + std::string(before, 'a') + sp.decoded + std::string(after, 'b');
          }
          EXPECT_EQ(read(text, Utf8::check), expected);
          // known_valid is run only on cases whose error is not about the encoding, and it must
          // give the same result as check.
          if (sp.error.find("unicode") == std::string::npos) {
            EXPECT_EQ(read(text, Utf8::known_valid), expected);
          }
          // Skipped under an unknown member: the same failure at the same place.
          const std::string member = R"({"nemo":)" + text + R"(,"name":"n","pid":1,"kind":"file"})";
          EXPECT_EQ(
              read_sample(member),
              sp.error.empty() ? "ok" : sp.error + " at line 1 column " + std::to_string(9 + head.size() + sp.column));
        }
        // Cut off: the end of the text comes first, after an escape and a
        // plain run, or right after the first plain run.
        for (const auto& cut : cuts) {
          std::vector<std::string> opens = {"\"" + prefix + std::string(before, 'a') + "\\n" + std::string(after, 'b') +
                                            cut};
          // With no tail, the cut follows the plain run directly, with no escape before it.
          if (after == 0) opens.push_back("\"" + prefix + std::string(before, 'a') + cut);
          for (const auto& open : opens) {
            SCOPED_TRACE(open);
            // EOF is reported at the column of the text's last byte, which equals its length.
            const std::string expected = "EOF while parsing a string at line 1 column " + std::to_string(open.size());
            EXPECT_EQ(read(open, Utf8::check), expected);
            EXPECT_EQ(read(open, Utf8::known_valid), expected);
            // The unclosed member prefix adds eight columns, and since nothing closes the string,
            // the same EOF error is reported.
            EXPECT_EQ(read_sample(R"({"nemo":)" + open),
                      "EOF while parsing a string at line 1 column " + std::to_string(8 + open.size()));
          }
        }
      }
    }
  }
}

TEST(JsonReader, SkippedStringsWithEscapesLeaveTheRestIntact) {
  std::string escaped;
  // 20000 repetitions make a long string full of escaped quotes and backslashes; skipping it has
  // to find the real closing quote so that the members after it still decode.
  for (int i = 0; i < 20000; ++i) escaped += R"(line \"q\" \\ \u00e9\uD83D\uDE00\n)";
  EXPECT_EQ(read_sample(R"({"other":")" + escaped + R"(","name":"n","pid":1,"kind":"file"})"), "ok");
}

TEST(JsonReader, NumbersAreClassifiedAsWritten) {
  struct Case {
    const char* text;
    JsonValue::Kind kind;
  };
  // A number without a fraction or exponent is unsigned if it fits u64 and signed if it is
  // negative and fits i64; anything else, including 1.0 and any exponent, is floating.
  const Case cases[] = {
      {"0", JsonValue::Kind::unsigned_integer},
      {"18446744073709551615", JsonValue::Kind::unsigned_integer},
      {"18446744073709551616", JsonValue::Kind::floating},
      {"-1", JsonValue::Kind::signed_integer},
      {"-9223372036854775808", JsonValue::Kind::signed_integer},
      {"-9223372036854775809", JsonValue::Kind::floating},
      {"1.0", JsonValue::Kind::floating},
      {"1e2", JsonValue::Kind::floating},
      {"1E-2", JsonValue::Kind::floating},
      {"123456789012345678901234567890", JsonValue::Kind::floating},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json("-9223372036854775808")->as_signed(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse_json("18446744073709551615")->as_unsigned(), std::numeric_limits<uint64_t>::max());
  // u64 max plus one is held as a double and echoed as 18446744073709552000.0.
  EXPECT_EQ(decode_json<U64>("18446744073709551616").error().message(),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20");
  // A 1 followed by 400 zeros is beyond double range, so it fails as out of range at column 401,
  // its last digit.
  EXPECT_EQ(decode_json<U64>("1" + std::string(400, '0')).error().message(),
            "number out of range at line 1 column 401");
  // 1e-400 underflows to 0.0 without error and is then rejected as a floating value.
  EXPECT_EQ(decode_json<U64>("1e-400").error().message(),
            "invalid type: floating point `0.0`, expected u64 at line 1 column 6");
}

TEST(JsonReader, BufferedTreeKeepsDocumentOrder) {
  // The duplicate "b" is kept: the tree holds all three members in document order, and find
  // returns the first match.
  auto v = parse_json(R"({"b":1,"a":[true,null,"x"],"b":-2})");
  ASSERT_TRUE(v);
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].second.as_signed(), -2);
  EXPECT_EQ(v->find("b")->as_unsigned(), 1u);
  EXPECT_EQ(members[1].second.as_array()[2].as_string(), "x");
}

// Builds `depth` nested empty arrays.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, NestingLimit) {
  // The holder object is level 1: a buffered member may open 126 more levels.
  auto at_limit = decode_json<Rec<Holder>>(R"({"body":)" + nested(126) + "}");
  EXPECT_TRUE(at_limit) << at_limit.error().message();
  auto over = decode_json<Rec<Holder>>(R"({"body":)" + nested(127) + "}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "recursion limit exceeded at line 1 column 135");
  // Unknown members are skipped without the limit, at any depth.
  auto skipped = decode_json<Rec<Holder>>(R"({"other":)" + nested(200000) + "}");
  EXPECT_TRUE(skipped) << skipped.error().message();
  // parse_json alone allows 127 levels and reports the 128th bracket, at column 128.
  EXPECT_EQ(parse_json(nested(127)).has_value(), true);
  EXPECT_EQ(parse_json(nested(128)).error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, HostileInputEndsInAnError) {
  std::string open(100000, '[');
  EXPECT_EQ(parse_json(open).error().message(), "recursion limit exceeded at line 1 column 128");
  // Under an unknown member the 100000 brackets are skipped without a depth error, so the scan
  // reaches the end and reports EOF at column 100009, nine for `{"other":` plus the brackets.
  EXPECT_EQ(decode_json<Rec<Holder>>(R"({"other":)" + open).error().message(),
            "EOF while parsing a list at line 1 column 100009");
  std::string objects;
  // 100000 unclosed objects must fail both when skipped and when parsed, without the checks
  // relying on a particular message.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(decode_json<Rec<Holder>>(R"({"other":)" + objects));
  EXPECT_FALSE(parse_json(objects));
  // Every prefix of a valid document fails cleanly.
  std::string doc = R"({"body":{"k":["v\n\u00e9",1.5e3,-2,true,null]},"samples":[["n",1,["t"],2,"file"]]})";
  ASSERT_TRUE(decode_json<Rec<Holder>>(doc));
  for (size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(decode_json<Rec<Holder>>(doc.substr(0, n))) << n;
  }
}

TEST(JsonReader, ListsOfRecordsAreReadFromEitherSource) {
  // One list may mix the object form and the array form of its records.
  auto h = decode_json<Rec<Holder>>(R"({"samples":[{"name":"a","pid":1,"kind":"file"},["b",2,[],3,"other"]]})");
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->samples.size(), 2u);
  EXPECT_EQ(h->samples[1].name, "b");
  EXPECT_EQ(h->samples[1].kind, FileKind::other);
  // A list element that is not a record fails at the end of that string, column 15.
  EXPECT_EQ(decode_json<Rec<Holder>>(R"({"samples":["a"]})").error().message(),
            "invalid type: string \"a\", expected struct Sample at line 1 column 15");
}

}  // namespace
}  // namespace palix::protocol
