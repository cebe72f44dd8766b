/*
 * Tests search_paths_inner, which finds entries below a root whose names contain the query,
 * ignoring letter case. The fixture builds a temporary tree whose base is the only allowed root,
 * and a job policy that tests change between calls. paths() turns results into paths relative to
 * the base for comparison. Tests cover result order, depth and count limits, Unicode lower-casing,
 * protected entries and the errors for bad roots and queries.
 */
#include "search/path_search.h"

#include <gtest/gtest.h>

#include <vector>

#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::search {
namespace {

using palix::testing::TempTree;
using protocol::FileKind;

class PathSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> roots = {tree_.base()};
    policy_.emplace(*security::SecurityPolicy::from_existing_roots(roots));
  }
  SearchResult<protocol::SearchResults> find(std::string root, std::string query, uint64_t results = 100,
                                             uint64_t depth = 32) {
    // Defaults: 100 results and depth 32.
    return search_paths_inner(*policy_, job_, root, query, results, depth);
  }
  std::vector<std::string> paths(const protocol::SearchResults& r) {
    std::vector<std::string> out;
    // Strips the base and its following '/'.
    for (const auto& m : r.matches) out.push_back(m.path.substr(tree_.base().size() + 1));
    return out;
  }

  TempTree tree_;
  std::optional<security::SecurityPolicy> policy_;
  // Tests change this job policy before calling find.
  protocol::JobSecurityPolicy job_{.profile = protocol::SecurityProfile::standard};
};

TEST_F(PathSearchTest, BreadthFirstSortedWithLimits) {
  tree_.file("annual-REPORT.pdf");
  tree_.file("b/report.txt");
  tree_.file("a/deeper/report.md");
  tree_.file(".hidden-report");
  tree_.dir("reports");
  tree_.link("report-link", tree_.path("a"));
  // The query is trimmed before matching, as the returned query shows.
  auto all = find(tree_.base(), " Report ");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->query, "Report");
  EXPECT_EQ(all->root, tree_.base());
  // Results come out sorted by path, and hidden names match. The symlink is listed but not
  // followed, since nothing under "report-link" appears.
  EXPECT_EQ(paths(*all), (std::vector<std::string>{".hidden-report", "a/deeper/report.md", "annual-REPORT.pdf",
                                                   "b/report.txt", "report-link", "reports"}));
  EXPECT_EQ(all->matches[4].kind, FileKind::symlink);
  EXPECT_EQ(all->matches[5].kind, FileKind::directory);
  EXPECT_FALSE(all->truncated);

  // Depth 0 searches only the root's own entries.
  auto shallow = find(tree_.base(), "report", 100, 0);  // the root's own entries only
  EXPECT_EQ(paths(*shallow),
            (std::vector<std::string>{".hidden-report", "annual-REPORT.pdf", "report-link", "reports"}));

  // A limit of 0 is raised to 1, and the cut result is flagged truncated.
  auto one = find(tree_.base(), "report", 0);
  EXPECT_EQ(one->matches.size(), 1u);
  EXPECT_TRUE(one->truncated);
}

TEST_F(PathSearchTest, NamesAndQueryAreFullyLowerCased) {
  tree_.file("\xC4\xB0stanbul.txt");               // İstanbul.txt
  tree_.file("\xCE\xA3");                          // Σ
  tree_.file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3");  // ΟΔΟΣ: a final sigma
  tree_.file("\xCE\x9F\xCE\xA3.md");               // ΟΣ.md: "." and a letter follow, not final
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"i\xCC\x87stanbul", {"\xC4\xB0stanbul.txt"}},
      {"\xC4\xB0STANBUL", {"\xC4\xB0stanbul.txt"}},
      {"\xCF\x82", {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},  // ς: not the lone Σ
      {"\xCF\x83", {"\xCE\x9F\xCE\xA3.md", "\xCE\xA3"}},   // σ: not the final one
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},
  };
  // Each query must find exactly the listed names, in sorted order.
  for (const auto& c : cases) {
    auto found = find(tree_.base(), c.query);
    ASSERT_TRUE(found) << c.query;
    EXPECT_EQ(paths(*found), c.paths) << c.query;
  }
}

TEST_F(PathSearchTest, ProtectedEntriesAreCountedButNeitherListedNorEntered) {
  tree_.file(".env", "x");
  tree_.file("secret/env-notes.txt", "x");
  job_.custom_blocked_paths = {"secret"};
  auto r = find(tree_.base(), "env");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->matches.empty());
  // Both root entries count as scanned, but neither is listed, and "secret" is not entered, so its
  // file is never counted.
  EXPECT_EQ(r->scanned, 2u);
  job_ = {.profile = protocol::SecurityProfile::developer};
  // The developer profile lists and enters both.
  EXPECT_EQ(paths(*find(tree_.base(), "env")), (std::vector<std::string>{".env", "secret/env-notes.txt"}));
}

TEST_F(PathSearchTest, Errors) {
  tree_.file("file.txt");
  EXPECT_EQ(*find(tree_.path("file.txt"), "x").error().text(),
            "search root is not a directory: " + tree_.path("file.txt"));
  // The missing root is reported before the blank query.
  EXPECT_EQ(*find(tree_.path("missing"), "  ").error().text(),
            "path does not exist or cannot be resolved: " + tree_.path("missing"));
  EXPECT_EQ(*find(tree_.base(), " \t ").error().text(), "search query must not be empty");
  job_.custom_blocked_paths = {"blocked"};
  tree_.dir("blocked");
  // A blocked root returns a protected-path block instead of a message.
  EXPECT_EQ(*find(tree_.path("blocked"), "x").error().block(), protocol::SecurityBlockKind::protected_path);
}

}  // namespace
}  // namespace palix::search
