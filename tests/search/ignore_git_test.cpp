// The walker's ignore rules against git itself: a repository made at test time
// with a table of patterns, and every path judged by `git check-ignore`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "search/ignore.h"
#include "search/walker.h"
#include "temp_tree.h"

namespace palix::search {
namespace {

using palix::cli::testing::ScopedEnv;
using palix::testing::TempTree;

bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The NUL-separated items of `text`.
std::set<std::string> items_of(const std::string& text) {
  std::set<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.insert(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Every path the walker yields below `root`, relative to it.
std::set<std::string> walked(const std::string& root, const WalkOptions& options) {
  std::set<std::string> out;
  DepthFirstWalker walk(root, options);
  while (auto item = walk.next()) {
    EXPECT_TRUE(item->has_value()) << (item->has_value() ? "" : item->error().message());
    if (!item->has_value()) continue;
    std::string_view path = (*item)->path;
    if (path.size() > root.size()) out.insert(std::string(path.substr(root.size() + 1)));
  }
  return out;
}

// The user's home for one comparison: files, then symbolic links (targets
// relative to the home, made absolute), and where git's global excludes file
// is expected to be found.
struct Home {
  std::map<std::string, std::string> files = {{".config/git/ignore", ""}};
  std::map<std::string, std::string> links;
  std::string global_excludes = ".config/git/ignore";
};

// A repository with the given ignore files (path -> content) and files; the
// walker must leave out exactly the paths that `git check-ignore` reports,
// with HOME (git's global configuration and excludes) in the test's tree.
void expect_agreement_with_git(const std::map<std::string, std::string>& ignore_files,
                               const std::vector<std::string>& files, const Home& home_setup = {}) {
  TempTree tree;
  const std::string repo = tree.path("repo");
  const std::string home = tree.dir("home");
  for (const auto& [path, content] : home_setup.files) tree.file("home/" + path, content);
  for (const auto& [path, target] : home_setup.links) tree.link("home/" + path, home + "/" + target);
  const std::string env = "HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/.config' GIT_CONFIG_NOSYSTEM=1 ";
  ASSERT_EQ(std::system((env + "git init -q '" + repo + "'").c_str()), 0);
  for (const auto& [path, content] : ignore_files) tree.file("repo/" + path, content);
  for (const auto& f : files) tree.file("repo/" + f, "x\n");

  // Every file and directory below the repository, but git's own.
  std::set<std::string> all;
  for (const auto& f : files) {
    for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1)) {
      all.insert(f.substr(0, slash));
    }
    all.insert(f);
  }
  for (const auto& [path, content] : ignore_files) {
    if (!path.starts_with(".git/")) all.insert(path);
  }

  // NUL-separated both ways: names hold tabs, backslashes and spaces.
  const std::string list = tree.path("paths.bin");
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& p : all) out << p << '\0';
  }
  const std::set<std::string> git_ignored =
      items_of(run("cd '" + repo + "' && " + env + "git check-ignore --no-index -z --stdin < '" + list + "'"));
  ASSERT_FALSE(git_ignored.empty());

  // The global excludes file is found where git finds it.
  const ScopedEnv home_env("HOME", home);
  const ScopedEnv xdg_env("XDG_CONFIG_HOME", home + "/.config");
  const auto global = global_excludes_path();
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(*global, home + "/" + home_setup.global_excludes);

  std::set<std::string> seen = walked(repo, {.include_hidden = true, .max_depth = 32, .global_excludes = global});
  std::erase_if(seen, [](const std::string& p) { return p == ".git" || p.starts_with(".git/"); });
  for (const auto& path : all) {
    const bool ignored_by_git = git_ignored.contains(path);
    EXPECT_EQ(!seen.contains(path), ignored_by_git)
        << ::testing::PrintToString(path) << (ignored_by_git ? " is ignored by git" : " is kept by git");
  }
}

TEST(IgnoreAgainstGit, NegationAnchoringDirectoriesStarsEscapes) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  const std::map<std::string, std::string> ignore_files = {
      {".gitignore",
       "# a comment\n"
       "*.log\n"
       "!keep.log\n"
       "/anchored.txt\n"
       "build/\n"
       "docs/*.md\n"
       "**/deep/target\n"
       "a/**/z.txt\n"
       "foo/**\n"
       "\\#hash.txt\n"
       "\\!bang.txt\n"
       "trailing.txt   \n"
       "space\\ \n"
       "*.tmp\n"
       "!important.tmp\n"
       "only_dir/\n"
       "[abc]x.dat\n"
       "[!q]y.dat\n"
       "mid**star.c\n"
       "lit\\*star.txt\n"
       "\r\n"
       "crlf.txt\r\n"
       "nested/inner/\n"
       "!nested/inner/back.txt\n"
       "*.LOG.d\n"},
      {"sub/.gitignore", "!*.log\nlocal.txt\n/rooted.txt\n"},
      {".git/info/exclude", "excluded_by_info.txt\n"},
  };
  const std::vector<std::string> files = {
      "a.log",
      "keep.log",
      "c.LOG",
      "sub/b.log",
      "sub/keep.log",
      "anchored.txt",
      "sub/anchored.txt",
      "build/x.c",
      "sub/build/y.c",
      "docs/a.md",
      "docs/sub/b.md",
      "x/deep/target",
      "deep/target",
      "x/y/deep/target/file",
      "a/z.txt",
      "a/b/z.txt",
      "a/b/c/z.txt",
      "z.txt",
      "foo/bar.c",
      "foo/baz/qux.c",
      "#hash.txt",
      "!bang.txt",
      "trailing.txt",
      "space ",
      "space",
      "x.tmp",
      "important.tmp",
      "only_dir/f",
      "sub/only_dir",
      "ax.dat",
      "dx.dat",
      "qy.dat",
      "ry.dat",
      "midXXstar.c",
      "mid/star.c",
      "lit*star.txt",
      "litXstar.txt",
      "crlf.txt",
      "nested/inner/back.txt",
      "nested/other.txt",
      "sub/local.txt",
      "local.txt",
      "sub/rooted.txt",
      "sub/deeper/rooted.txt",
      "rooted.txt",
      "excluded_by_info.txt",
      "sub/excluded_by_info.txt",
      "global.txt",
      "sub/global.txt",
      "plain.txt",
      "sub/plain.c",
      "q.LOG.d/f",
  };
  expect_agreement_with_git(ignore_files, files, {.files = {{".config/git/ignore", "global.txt\n"}}});
}

TEST(IgnoreAgainstGit, BracesClassesEscapesAndTrailingSpaces) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  const std::map<std::string, std::string> ignore_files = {
      {".gitignore",
       // Braces are literal characters.
       "file{1,2}.txt\n"
       "foo{\n"
       "bar}\n"
       "a,b.txt\n"
       // POSIX classes, ASCII only; "space" without the vertical tab.
       "[[:digit:]]x\n"
       "[[:upper:]][[:lower:]].cls\n"
       "[![:alpha:]]y\n"
       "[[:space:]]sp\n"
       "[[:xdigit:]][[:punct:]]hp\n"
       "[[:foo:]]z\n"
       "[[:digit]w\n"
       // Sets: a reversed range holds its first byte; "-" after a range is literal.
       "[z-ab]r\n"
       "[a-c-e]h\n"
       "br[ac\n"
       // Bytes, not characters.
       "q?.u\n"
       "[\xC3\xA9]c1\n"
       "[\xC3\xA9][\xC3\xA9]c2\n"
       "?.raw\n"
       // Escapes.
       "\\[lit].txt\n"
       "\\{b\\}.txt\n"
       "\\\\back\n"
       "esc\\qx\n"
       "tail\\\n"
       "cls[\\]]e\n"
       // Trailing spaces: unescaped ones go; escaped ones and tabs stay.
       "trailing.txt   \n"
       "space\\ \n"
       "two\\\\  \n"
       "mid dle.txt \n"
       "tab\t\n"
       "crlf \r\n"},
  };
  const std::vector<std::string> files = {
      "file1.txt",
      "file{1,2}.txt",
      "foo{",
      "bar}",
      "a,b.txt",
      "1x",
      "ax",
      "Ab.cls",
      "AB.cls",
      "-y",
      "by",
      "\tsp",
      " sp",
      "\vsp",
      "A.hp",
      "g.hp",
      "[[:foo:]]z",
      "fz",
      "dw",
      "[w",
      ":w",
      "1w",
      "zr",
      "ar",
      "br",
      "yr",
      "dh",
      "-h",
      "eh",
      "br[ac",
      "brac",
      "q\xC3\xA9.u",
      "qa.u",
      "\xC3\xA9"
      "c1",
      "\xC3\xA9"
      "c2",
      "\xFF.raw",
      "[lit].txt",
      "l.txt",
      "{b}.txt",
      "b.txt",
      "\\back",
      "back",
      "escqx",
      "esc\\qx",
      "tail\\",
      "tail",
      "cls]e",
      "clse",
      "trailing.txt",
      "space ",
      "space",
      "two\\",
      "two\\ ",
      "mid dle.txt",
      "tab\t",
      "tab",
      "crlf",
      "crlf ",
  };
  expect_agreement_with_git(ignore_files, files);
}

TEST(IgnoreAgainstGit, Negation) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  const std::map<std::string, std::string> ignore_files = {
      {".gitignore",
       "*.bak\n"
       "!important.bak\n"
       // A file below an excluded directory cannot be brought back.
       "logs/\n"
       "!logs/today.log\n"
       // Directories negated by a directory pattern.
       "build*/\n"
       "!build_keep/\n"
       // An escaped "!" in a negation.
       "*neg\n"
       "!\\!neg\n"
       // A lone "!" is no pattern.
       "!\n"},
      // Everything in n/ but keep/this.txt.
      {"n/.gitignore", "/*\n!/keep/\n/keep/*\n!/keep/this.txt\n"},
      // A deeper file re-includes what a shallower one excludes.
      {"deeper/.gitignore", "!*.bak\n"},
  };
  const std::vector<std::string> files = {
      "a.bak",
      "important.bak",
      "sub/important.bak",
      "logs/today.log",
      "logs/old.log",
      "build_a/f",
      "build_keep/f",
      "buildfile",
      "xneg",
      "!neg",
      "n/top.txt",
      "n/other/f",
      "n/keep/this.txt",
      "n/keep/that.txt",
      "deeper/c.bak",
      "deeper/x/d.bak",
  };
  expect_agreement_with_git(ignore_files, files);
}

TEST(IgnoreAgainstGit, LinkedGlobalExcludesFile) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  // A dotfile manager's layout: ~/.config/git links to a directory whose
  // "ignore" is itself a link to the real file.
  Home home{.files = {{"dotfiles/git-ignore", "global.txt\n*.swp\n"}},
            .links = {{".config/git", "dotfiles/git"}, {"dotfiles/git/ignore", "dotfiles/git-ignore"}}};
  expect_agreement_with_git({{".gitignore", "*.o\n"}}, {"global.txt", "a.swp", "sub/b.swp", "c.o", "kept.txt"}, home);
}

TEST(IgnoreAgainstGit, LinkedGitconfigNamesALinkedExcludesFile) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  Home home{.files = {{"dotfiles/gitconfig", "[core]\n\texcludesFile = ~/dotfiles/excludes-link\n"},
                      {"dotfiles/real-excludes", "from_config.txt\n"},
                      // Not read: the setting names another file.
                      {".config/git/ignore", "from_xdg.txt\n"}},
            .links = {{".gitconfig", "dotfiles/gitconfig"}, {"dotfiles/excludes-link", "dotfiles/real-excludes"}},
            .global_excludes = "dotfiles/excludes-link"};
  expect_agreement_with_git({{".gitignore", "*.o\n"}}, {"from_config.txt", "from_xdg.txt", "c.o", "kept.txt"}, home);
}

TEST(GlobalExcludes, FifosAndOversizedConfigurationAreSkippedWithoutBlocking) {
  TempTree tree;
  const std::string home = tree.dir("home");
  tree.fifo("pipe");
  // ~/.gitconfig links to a FIFO; the XDG configuration is larger than any
  // configuration is read (its first line names an excludes file).
  tree.link("home/.gitconfig", tree.path("pipe"));
  const std::string big = tree.file("home/.config/git/config", "[core]\n\texcludesFile = /elsewhere\n");
  ASSERT_EQ(::truncate(big.c_str(), 64 << 20), 0);
  tree.link("home/.config/git/ignore", tree.path("pipe"));
  const ScopedEnv home_env("HOME", home);
  const ScopedEnv xdg_env("XDG_CONFIG_HOME", home + "/.config");

  auto found = std::async(std::launch::async, [] {
    auto path = global_excludes_path();
    bool loaded = path && IgnoreFile::load(*path, Links::follow).has_value();
    return std::make_pair(path, loaded);
  });
  if (found.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let every reader stuck on the FIFO go (a writer that opens and closes
    // gives it an end of file), then report.
    while (found.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int writer = ::open(tree.path("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    FAIL() << "reading the user's git configuration blocked on a FIFO";
  }
  auto [path, loaded] = found.get();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home + "/.config/git/ignore");
  EXPECT_FALSE(loaded);
}

TEST(IgnoreAgainstGit, DirectoryPatternsAndNestedFiles) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  const std::map<std::string, std::string> ignore_files = {
      {".gitignore", "*/\n!keep/\n!src/\nsrc/gen/**/\n"},
      {"src/.gitignore", "*.o\n!/special.o\n**/tmp\n"},
      {"src/lib/.gitignore", "!*.o\n/only_here.c\n"},
      {"keep/.gitignore", "*\n!*.c\n!*/\n"},
  };
  const std::vector<std::string> files = {
      "top.txt", "dir/a.txt",     "keep/a.c",        "keep/b.h",    "keep/inner/c.c",      "keep/inner/d.txt",
      "src/a.o", "src/special.o", "src/x/special.o", "src/lib/b.o", "src/lib/only_here.c", "src/lib/deeper/only_here.c",
      "src/tmp", "src/x/tmp/f",   "src/gen/a/b",     "src/gen/f",
  };
  expect_agreement_with_git(ignore_files, files);
}

TEST(IgnoreAgainstGit, ParentRepositoryRulesApplyBelowTheRootAndStopAtTheTop) {
  TempTree tree;
  tree.file("outer/.gitignore", "from_outer.txt\n");
  tree.dir("outer/repo/.git");
  tree.file("outer/repo/.gitignore", "*.o\n");
  tree.file("outer/repo/src/.ignore", "!keep.o\n");
  for (std::string f : {"src/a.o", "src/keep.o", "src/from_outer.txt", "src/x.c"}) tree.file("outer/repo/" + f);
  // Walking from a directory inside the repository: the repository's
  // .gitignore above the root still counts; the one above the repository does not.
  const auto seen = walked(tree.path("outer/repo/src"), {.max_depth = 8});
  EXPECT_EQ(seen, (std::set<std::string>{"keep.o", "from_outer.txt", "x.c"}));
}

TEST(IgnoreAgainstGit, GitRulesNeedARepositoryButDotIgnoreDoesNot) {
  TempTree tree;
  tree.file("plain/.gitignore", "*.txt\n");
  tree.file("plain/.ignore", "*.md\n");
  for (std::string f : {"a.txt", "b.md", "c.c"}) tree.file("plain/" + f);
  EXPECT_EQ(walked(tree.path("plain"), {.max_depth = 4}), (std::set<std::string>{"a.txt", "c.c"}));

  tree.dir("jj/.jj");
  tree.file("jj/.gitignore", "*.txt\n");
  tree.file("jj/a.txt");
  tree.file("jj/b.c");
  EXPECT_EQ(walked(tree.path("jj"), {.max_depth = 4}), (std::set<std::string>{"b.c"}));
}

TEST(IgnoreAgainstGit, LinkedWorktreeReadsTheCommonExcludeFile) {
  TempTree tree;
  tree.file("main/.git/info/exclude", "secret_notes.txt\n");
  tree.file("main/.git/worktrees/wt/commondir", "../..\n");
  tree.file("wt/.git", "gitdir: " + tree.path("main/.git/worktrees/wt") + "\n");
  tree.file("wt/secret_notes.txt");
  tree.file("wt/kept.txt");
  EXPECT_EQ(walked(tree.path("wt"), {.max_depth = 4}), (std::set<std::string>{"kept.txt"}));
}

TEST(IgnoreLines, GitLineSyntax) {
  struct Case {
    std::string line;
    std::optional<std::string> glob;
    bool negated = false;
    bool dir_only = false;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"# comment", std::nullopt},
      {"   ", std::nullopt},
      {"!", std::nullopt},
      {"/", std::nullopt},
      {"*.o", "**/*.o"},
      {"!keep.o", "**/keep.o", true},
      {"build/", "**/build", false, true},
      {"/top.txt", "top.txt"},
      {"a/b", "a/b"},
      {"a/**/b", "a/**/b"},
      {"a**b", "**/a**b"},  // runs of stars are read by the glob compiler
      {"***/x", "***/x"},
      {"file{1,2}.txt", "**/file{1,2}.txt"},
      {"tab\t ", "**/tab\t"},   // tabs stay, spaces go
      {"x\\\\  ", "**/x\\\\"},  // an escaped backslash escapes no space
      {"x\\ ", "**/x\\ "},
      {"x  ", "**/x"},
      {"\\#x", "**/\\#x"},
      {"\\!x", "**/\\!x"},
      {"x\r", "**/x"},
  };
  for (const auto& c : cases) {
    auto line = parse_ignore_line(c.line);
    ASSERT_EQ(line.has_value(), c.glob.has_value()) << c.line;
    if (!line) continue;
    EXPECT_EQ(line->glob, *c.glob) << c.line;
    EXPECT_EQ(line->negated, c.negated) << c.line;
    EXPECT_EQ(line->dir_only, c.dir_only) << c.line;
  }
}

TEST(IgnoreLines, BadLinesAreSkippedAndTheRestHonoured) {
  auto rules = IgnoreFile::parse("[unclosed\n*.o\n");
  EXPECT_EQ(rules.matched("a.o", false), IgnoreMatch::ignore);
  EXPECT_EQ(rules.matched("[unclosed", false), IgnoreMatch::none);
}

}  // namespace
}  // namespace palix::search
