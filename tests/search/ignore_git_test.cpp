// The walker's ignore rules against git itself: a repository made at test time
// with a table of patterns, and every path judged by `git check-ignore`.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "search/ignore.h"
#include "search/walker.h"
#include "temp_tree.h"

namespace palix::search {
namespace {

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

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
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

// A repository with the given ignore files (path -> content) and files; the
// walker must leave out exactly the paths that `git check-ignore` reports.
void expect_agreement_with_git(const std::map<std::string, std::string>& ignore_files,
                               const std::vector<std::string>& files, const std::string& global_excludes = {}) {
  TempTree tree;
  const std::string repo = tree.path("repo");
  const std::string home = tree.path("home");
  tree.dir("home/.config/git");
  tree.file("home/.config/git/ignore", global_excludes);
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

  const std::string list = tree.path("paths.txt");
  {
    std::ofstream out(list);
    for (const auto& p : all) out << p << '\n';
  }
  const std::set<std::string> git_ignored =
      lines_of(run("cd '" + repo + "' && " + env + "git check-ignore --no-index --stdin < '" + list + "'"));
  ASSERT_FALSE(git_ignored.empty());

  // The global excludes file is found where git finds it.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  const auto global = global_excludes_path();
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(*global, home + "/.config/git/ignore");

  std::set<std::string> seen = walked(repo, {.include_hidden = true, .max_depth = 32, .global_excludes = global});
  std::erase_if(seen, [](const std::string& p) { return p == ".git" || p.starts_with(".git/"); });
  for (const auto& path : all) {
    const bool ignored_by_git = git_ignored.contains(path);
    EXPECT_EQ(!seen.contains(path), ignored_by_git)
        << path << (ignored_by_git ? " is ignored by git" : " is kept by git");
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
  expect_agreement_with_git(ignore_files, files, "global.txt\n");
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
      {"a**b", "**/a*b"},
      {"***/x", "**/x"},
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
