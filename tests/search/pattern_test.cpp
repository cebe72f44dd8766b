#include "search/pattern.h"

#include <gtest/gtest.h>

#include <string>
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

std::vector<uint64_t> found_lines(const PatternMatcher& matcher, std::string_view text) {
  std::vector<uint64_t> out;
  matcher.for_each_matching_line(text, [&](const LineMatch& line) {
    out.push_back(line.index);
    EXPECT_EQ(text.substr(line.begin, line.end - line.begin).find('\n'), std::string_view::npos);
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
  };
  struct Query {
    std::string text;
    bool literal;
    bool ignore_case;
  };
  const std::vector<Query> queries = {
      {"foo", true, false},      {"foo", false, false},   {"^foo$", false, false}, {"foo$", false, false},
      {"^$", false, false},      {"a\\sb", false, false}, {"[^x]", false, false},  {"x*", false, false},
      {"\\Afoo", false, false},  {"o\\z", false, false},  {"abc", true, true},     {"ÄRGER", true, true},
      {"(?i)abc", false, false}, {"b\\n", false, false},  {"\\r", false, false},   {"a\r", true, false},
      {"^\\s+", false, false},   {"\\s$", false, false},  {"r\nb", true, false},   {"$", false, false},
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
