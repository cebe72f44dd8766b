#include "search/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace palix::search {
namespace {

// The lines of `text` by the search's rule, each judged on its own: the
// reference that the whole-text search must agree with.
std::vector<uint64_t> reference_lines(const PatternMatcher& matcher, std::string_view text) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  uint64_t index = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t content_end = (nl != std::string_view::npos && end > pos && text[end - 1] == '\r') ? end - 1 : end;
    if (matcher.matches(text.substr(pos, content_end - pos))) out.push_back(index);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++index;
  }
  return out;
}

// The line at `index` without its line end.
std::string_view line_at(std::string_view text, uint64_t index) {
  size_t pos = 0;
  for (uint64_t i = 0; i < index; ++i) pos = text.find('\n', pos) + 1;
  size_t end = std::min(text.find('\n', pos), text.size());
  if (end > pos && end < text.size() && text[end - 1] == '\r') --end;
  return text.substr(pos, end - pos);
}

std::vector<uint64_t> found_lines(const PatternMatcher& matcher, std::string_view text) {
  std::vector<uint64_t> out;
  matcher.for_each_matching_line(text, [&](const LineMatch& line) {
    out.push_back(line.index);
    EXPECT_EQ(text.substr(line.begin, line.end - line.begin), line_at(text, line.index));
    return true;
  });
  return out;
}

TEST(PatternMatcher, WholeTextSearchFindsTheSameLinesAsLineByLine) {
  const std::vector<std::string> texts = {
      "",
      "\n",
      "alpha\nbeta\ngamma",
      "alpha\nbeta\ngamma\n",
      "a b\na\nb\n",
      "foo\r\nbar\r\nfoo\r\n",
      "end$\nfoo\nfoo \n\n\nfoo",
      "x\n\n\nx\n",
      "AbC\nabc\nÄrger\närger\n",
      "tab\tsep\n  lead\ntrail  \n",
      "a\rb\na\r\n",
      "\xC4\xB0stanbul\r\nISTANBUL\n\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\n\xCE\xA3\n",  // İstanbul, ΟΔΟΣ, Σ
  };
  struct Query {
    std::string text;
    bool literal;
    bool ignore_case;
  };
  const std::vector<Query> queries = {
      {"foo", true, false},      {"foo", false, false},    {"^foo$", false, false},  {"foo$", false, false},
      {"^$", false, false},      {"a\\sb", false, false},  {"[^x]", false, false},   {"x*", false, false},
      {"\\Afoo", false, false},  {"o\\z", false, false},   {"abc", true, true},      {"ÄRGER", true, true},
      {"(?i)abc", false, false}, {"b\\n", false, false},   {"\\r", false, false},    {"a\r", true, false},
      {"^\\s+", false, false},   {"\\s$", false, false},   {"r\nb", true, false},    {"$", false, false},
      {"i\xCC\x87", true, true}, {"\xCF\x82", true, true}, {"\xCF\x83", true, true}, {"R\nB", true, true},
      {"A\r", true, true},       {"STANBUL", true, true},
  };
  for (const auto& q : queries) {
    auto matcher = PatternMatcher::create(q.text, q.literal, q.ignore_case);
    ASSERT_TRUE(matcher.has_value()) << q.text;
    for (const auto& text : texts) {
      EXPECT_EQ(found_lines(*matcher, text), reference_lines(*matcher, text))
          << "query " << q.text << " in " << ::testing::PrintToString(text);
    }
  }
}

TEST(PatternMatcher, CaseFoldingAndLiterals) {
  auto literal = PatternMatcher::create("a.b", true, false);
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->matches("xa.by"));
  EXPECT_FALSE(literal->matches("axb"));
  EXPECT_FALSE(literal->matches("A.B"));

  auto folded = PatternMatcher::create("STRASSE ÜBER", true, true);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->matches("die strasse über den"));

  auto regex = PatternMatcher::create("colou?r", false, true);
  ASSERT_TRUE(regex);
  EXPECT_TRUE(regex->matches("COLOR"));
  EXPECT_FALSE(regex->matches("colr"));

  // Names that are not UTF-8 are matched after lossy decoding.
  auto name = PatternMatcher::create("bad", true, true);
  ASSERT_TRUE(name);
  EXPECT_TRUE(
      name->matches("\xff"
                    "BAD\xfe"));
}

TEST(PatternMatcher, IgnoredCaseLiteralsUseFullLowerCasing) {
  struct Case {
    std::string needle;
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      // "i" and a combining dot above is how "İ" lower-cases.
      {"i\xCC\x87", "\xC4\xB0stanbul", true},
      {"\xC4\xB0STANBUL", "\xC4\xB0stanbul", true},
      {"istanbul", "\xC4\xB0stanbul", false},
      // A lone capital sigma lower-cases to "σ", not to the final "ς".
      {"\xCF\x82", "\xCE\xA3", false},
      {"\xCF\x83", "\xCE\xA3", true},
      // At the end of a word it is "ς", in the needle as in the text.
      {"\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", true},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},
      {"\xCF\x83", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false},
  };
  for (const auto& c : cases) {
    auto matcher = PatternMatcher::create(c.needle, /*literal=*/true, /*ignore_case=*/true);
    ASSERT_TRUE(matcher);
    EXPECT_EQ(matcher->matches(c.text), c.expected) << c.needle << " in " << c.text;
    EXPECT_EQ(found_lines(*matcher, "x\n" + c.text + "\n"),
              c.expected ? std::vector<uint64_t>{1} : std::vector<uint64_t>{})
        << c.needle << " in " << c.text;
  }

  // Texts are lower-cased in blocks of whole lines: hits on both sides of a
  // block's end, on long lines and after lines that grew, keep their numbers.
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    text += (i % 7 == 0) ? "\xC4\xB0\xC8\xBA padding\n" : "plain line of text\n";
    if (i % 1000 == 999) text += std::string(70'000, 'a') + " NEEDLE\xC4\xB0\n";
  }
  text += "last needle\xC4\xB0";
  auto needle = PatternMatcher::create("needle\xC4\xB0", true, true);
  ASSERT_TRUE(needle);
  EXPECT_EQ(found_lines(*needle, text), reference_lines(*needle, text));
  EXPECT_EQ(found_lines(*needle, text).size(), 7u);
}

TEST(PatternMatcher, AbsentOnlyWhenACaseSensitiveLiteralDoesNotOccur) {
  auto literal = PatternMatcher::create("needle", true, false);
  ASSERT_TRUE(literal);
  EXPECT_TRUE(literal->absent_from("hay\xff\xfe stack"));  // whatever the encoding
  EXPECT_FALSE(literal->absent_from("hay \xff needle"));
  EXPECT_TRUE(literal->absent_from("NEEDLE"));  // letter case counts
  // Folded literals and expressions can only be judged on text.
  for (auto [query, is_literal, ignore_case] : {std::tuple{"needle", true, true}, {"ne+dle", false, false}}) {
    auto matcher = PatternMatcher::create(query, is_literal, ignore_case);
    ASSERT_TRUE(matcher);
    EXPECT_FALSE(matcher->absent_from("nothing here")) << query;
  }
}

TEST(PatternMatcher, BadRegexNamesTheEngine) {
  auto bad = PatternMatcher::create("(unclosed", false, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid search regex: ")) << bad.error().message();
  // A literal is never compiled as an expression.
  EXPECT_TRUE(PatternMatcher::create("(unclosed", true, false));
  EXPECT_TRUE(PatternMatcher::create("(unclosed", true, true));
}

TEST(PatternMatcher, HostileRegexStaysLinear) {
  // Backtracking engines take exponential time here; RE2 does one pass.
  auto hostile = PatternMatcher::create("(a|aa)*(a*)*c", false, false);
  ASSERT_TRUE(hostile);
  std::string text(200'000, 'a');
  EXPECT_FALSE(hostile->matches(text));
  text += "\n" + std::string(100'000, 'a') + "\n";
  EXPECT_TRUE(found_lines(*hostile, text).empty());
}

TEST(BuildGlobs, GateAndMessages) {
  auto any = build_globs({});
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->matches("/root/dir/file.txt"));

  std::vector<std::string> rs = {"*.rs"};
  auto star = build_globs(rs);
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->matches("/root/deep/dir/main.rs"));  // "*" crosses "/"
  EXPECT_FALSE(star->matches("/root/main.RS"));          // case counts

  std::vector<std::string> relative = {"src/*.rs"};
  auto rel = build_globs(relative);
  ASSERT_TRUE(rel);
  EXPECT_FALSE(rel->matches("/root/src/main.rs"));  // a relative glob admits nothing under an absolute root

  std::vector<std::string> bad = {"*.rs", "[oops"};
  auto broken = build_globs(bad);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid file glob \"[oops\": unclosed \"[\"");
}

}  // namespace
}  // namespace palix::search
