#include "security/glob.h"

#include <gtest/gtest.h>

namespace palix::security {
namespace {

constexpr GlobOptions kPlain{};
constexpr GlobOptions kFolded{.case_insensitive = true};
constexpr GlobOptions kCrossing{.star_crosses_separator = true};
constexpr GlobOptions kNoEscape{.backslash_escape = false};
constexpr GlobOptions kGit{.dialect = GlobDialect::gitignore};

struct MatchCase {
  std::string glob;
  GlobOptions options;
  std::string text;
  bool expected;
};

void expect_matches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> one{c.glob};
    auto set = GlobSet::compile(one, c.options);
    ASSERT_TRUE(set) << c.glob << ": " << set.error().message();
    EXPECT_EQ(set->matches(c.text), c.expected) << "glob " << c.glob << " text " << c.text;
  }
}

TEST(Glob, WildcardsAndSeparators) {
  expect_matches({
      {"*.txt", kPlain, "a.txt", true},
      {"*.txt", kPlain, "dir/a.txt", false},  // "*" stays in one component
      {"*.txt", kCrossing, "dir/a.txt", true},
      {"a?c", kPlain, "abc", true},
      {"a?c", kPlain, "a/c", false},
      {"a?c", kCrossing, "a/c", true},
      {"a?c", kPlain,
       "a\xC3\xA9"
       "c",
       true},                                 // "?" is one character, not one byte
      {"*.txt", kPlain, "a.txt.bak", false},  // the whole text must match
      {"a.c", kPlain, "abc", false},          // regex metacharacters are literal
      {"(a)+", kPlain, "(a)+", true},
      {"a|b", kPlain, "a", false},
      {"$x^", kPlain, "$x^", true},
  });
}

TEST(Glob, CaseFolding) {
  expect_matches({
      {"*.PEM", kPlain, "cert.pem", false},
      {"*.PEM", kFolded, "cert.pem", true},
      {"[a-c]x", kFolded, "Bx", true},
      {"\xC3\xA9t\xC3\xA9", kFolded, "\xC3\x89T\xC3\x89", true},  // beyond ASCII
  });
}

TEST(Glob, DoubleStarPositions) {
  expect_matches({
      // leading "**/": none, any number of components, or a leading "/"
      {"**/.env", kPlain, ".env", true},
      {"**/.env", kPlain, "/.env", true},
      {"**/.env", kPlain, "/home/u/.env", true},
      {"**/.env", kPlain, "/home/u/x.env", false},
      // trailing "/**": below the directory, not the directory itself
      {"cache/**", kPlain, "cache/a/b", true},
      {"cache/**", kPlain, "cache/", true},
      {"cache/**", kPlain, "cache", false},
      // middle "/**/": one or more separators with anything between
      {"a/**/b", kPlain, "a/b", true},
      {"a/**/b", kPlain, "a/x/y/b", true},
      {"a/**/b", kPlain, "ab", false},
      {"a/**/b", kPlain, "a/xb", false},
      // alone, and twice
      {"**", kPlain, "any/thing/at/all", true},
      {"**/**", kPlain, "x/y", true},
      {"**/*.pem", kPlain, "/k/a.pem", true},
      {"**/*.pem", kPlain, "/k/a.pem/b", false},
  });
}

TEST(Glob, ClassesAndAlternatives) {
  expect_matches({
      {"[abc].txt", kPlain, "b.txt", true},
      {"[abc].txt", kPlain, "d.txt", false},
      {"[a-c]", kPlain, "c", true},
      {"[!a-c]", kPlain, "d", true},
      {"[!a-c]", kPlain, "a", false},
      {"[^a-c]", kPlain, "d", true},
      {"x[!a]y", kPlain, "x/y", false},  // a negated class keeps to one component
      {"x[!a]y", kCrossing, "x/y", true},
      {"[]]", kPlain, "]", true},  // "]" first is literal
      {"[!]]", kPlain, "a", true},
      {"[a-]", kPlain, "-", true},  // "-" last is literal
      {"[-a]", kPlain, "-", true},
      {"[\xC3\xA9]", kPlain, "\xC3\xA9", true},
      {"[*?{]", kPlain, "{", true},
      {"[\\]]", kPlain, "]", true},  // escaped inside a class
      {"{a,b}.txt", kPlain, "b.txt", true},
      {"{a,b}.txt", kPlain, "c.txt", false},
      {"x{,y}", kPlain, "x", false},  // empty alternatives are dropped
      {"x{,y}", kPlain, "xy", true},
      {"{*.pem,*.key}", kPlain, "a.key", true},
      {"a,b", kPlain, "a,b", true},  // "," outside braces is literal
      {"{src/**,lib}", kPlain, "src/x/y", true},
      {"src/{**/a,b}", kPlain, "src/x/a", true},
  });
}

TEST(Glob, Escapes) {
  expect_matches({
      {"\\*", kPlain, "*", true},
      {"\\*", kPlain, "x", false},
      {"a\\[b", kPlain, "a[b", true},
      {"a\\b", kNoEscape, "a\\b", true},
      {"\\*", kNoEscape, "\\x", true},  // "\" is literal, "*" a wildcard
  });
}

TEST(Glob, LineFeedAndInvalidUtf8NeverSlipPast) {
  expect_matches({
      {"**/*.pem", kCrossing, "/k/a\nb.pem", true},
      {"**/*.pem", kCrossing, "/k\n/a.pem", true},
      {"*", kPlain, "a\nb", true},
      {"?", kPlain, "\n", true},
      {"[!a]", kPlain, "\n", true},
      {"**/*.pem", kCrossing, "/k/\xFF.pem", true},  // matched as U+FFFD
      {"*.txt", kPlain, "\xC3.txt", true},
  });
}

TEST(Glob, RejectsMalformedGlobs) {
  struct Case {
    std::string glob;
    GlobOptions options;
  };
  std::vector<Case> cases = {
      {"a**b", kPlain}, {"**a", kPlain},   {"a/**b", kPlain},  {"***", kPlain},  {"[abc", kPlain},
      {"[]", kPlain},   {"[!", kPlain},    {"[z-a]", kPlain},  {"{a,b", kPlain}, {"{a,{b,c}}", kPlain},
      {"a}", kPlain},   {"abc\\", kPlain}, {"x{a**}", kPlain}, {"\xFF", kPlain},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(glob_to_regex(c.glob, c.options)) << c.glob;
    std::vector<std::string> one{c.glob};
    EXPECT_FALSE(GlobSet::compile(one, c.options)) << c.glob;
  }
  // Without escapes a trailing "\" is an ordinary character.
  EXPECT_TRUE(glob_to_regex("abc\\", kNoEscape));
}

// Git's reading, case by case as `git check-ignore` judges it (the search's
// ignore tests compare whole files with git itself).
TEST(GlobGitignoreDialect, ReadsPatternsAsGit) {
  expect_matches({
      // braces are literal
      {"file{1,2}.txt", kGit, "file{1,2}.txt", true},
      {"file{1,2}.txt", kGit, "file1.txt", false},
      {"foo{", kGit, "foo{", true},
      {"a,b}", kGit, "a,b}", true},
      // POSIX classes, ASCII only
      {"[[:digit:]]x", kGit, "1x", true},
      {"[[:digit:]]x", kGit, "ax", false},
      {"[![:alpha:]]", kGit, "1", true},
      {"[![:alpha:]]", kGit, "b", false},
      {"[[:alpha:]]", kGit, "\xC3\xA9", false},
      {"[[:space:]]", kGit, "\t", true},
      {"[[:space:]]", kGit, "\v", false},
      {"[[:digit:][:upper:]]", kGit, "Q", true},
      {"[[:digit:]-z]", kGit, "-", true},  // "-" after a class is literal
      {"[[:digit]x", kGit, "dx", true},    // no ":]": "[" and the rest are members
      {"[[:digit]x", kGit, "[x", true},
      {"[[:digit]x", kGit, ":x", false},
      // sets
      {"[z-a]", kGit, "z", true},  // a reversed range holds its first byte
      {"[z-a]", kGit, "m", false},
      {"[a-c-e]", kGit, "-", true},
      {"[a-c-e]", kGit, "d", false},
      {"[]a]", kGit, "]", true},
      {"[^a]", kGit, "b", true},
      {"[\\]]", kGit, "]", true},
      {"a[/]b", kGit, "a/b", false},  // a set never matches "/"
      {"a[!x]b", kGit, "a/b", false},
      // bytes
      {"?", kGit, "\xC3\xA9", false},
      {"??", kGit, "\xC3\xA9", true},
      {"[\xC3\xA9][\xC3\xA9]", kGit, "\xC3\xA9", true},
      {"*.raw", kGit, "\xFF.raw", true},
      {"\xFF", kGit, "\xFF", true},
      // runs of stars
      {"a**b", kGit, "axxb", true},
      {"a**b", kGit, "a/b", false},
      {"***/x", kGit, "a/b/x", true},
      {"a/***", kGit, "a/b/c", true},
      {"a/**/b", kGit, "a/b", true},
      // escapes
      {"\\{a\\}", kGit, "{a}", true},
      {"\\q", kGit, "q", true},
      {"\\*", kGit, "x", false},
      // trailing spaces: unescaped ones go, an escaped one and tabs stay
      {"a  ", kGit, "a", true},
      {"a\\ ", kGit, "a ", true},
      {"a\\\\ ", kGit, "a\\", true},
      {"a\t", kGit, "a\t", true},
  });
  // Patterns git never matches are refused, and so is letter-case folding.
  for (std::string bad : {"x\\", "[[:foo:]]", "[[::]]", "[abc", "[]", "[[:digit:]"}) {
    EXPECT_FALSE(glob_to_regex(bad, kGit)) << bad;
  }
  EXPECT_FALSE(glob_to_regex("*.o", GlobOptions{.case_insensitive = true, .dialect = GlobDialect::gitignore}));
}

TEST(GlobSet, MatchesWhenAnyPatternDoes) {
  std::vector<std::string> globs{"**/*.pem", "**/.env", "docs/**"};
  auto set = GlobSet::compile(globs, kCrossing);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->matches("/a/b.pem"));
  EXPECT_TRUE(set->matches("/a/.env"));
  EXPECT_TRUE(set->matches("docs/x"));
  EXPECT_FALSE(set->matches("/a/.env.txt"));
  EXPECT_FALSE(set->matches("docs"));
  EXPECT_FALSE(set->matches("/x/docs/y"));  // only the globs that began with "**/" float

  GlobSet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.matches(""));
  auto built = GlobSetBuilder(kPlain).build();
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->matches("anything"));
}

TEST(GlobSetBuilder, KeepsOnlyGlobsThatTranslate) {
  GlobSetBuilder builder(kPlain);
  EXPECT_TRUE(builder.add("*.a"));
  EXPECT_FALSE(builder.add("[oops"));
  EXPECT_TRUE(builder.add("*.b"));
  auto set = builder.build();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->matches("x.a"));
  EXPECT_TRUE(set->matches("x.b"));
  EXPECT_FALSE(set->matches("[oops"));
}

}  // namespace
}  // namespace palix::security
