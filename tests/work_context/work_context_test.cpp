// The work context: git repositories built from plain files at test time (no
// git program), hostile HEAD contents, and the managers' records listed under
// the work directory.

#include "work_context/work_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "processes/process_manager.h"
#include "search/manager.h"
#include "security/security_policy.h"
#include "temp_tree.h"
#include "terminals/terminal_manager.h"

namespace palix::protocol {
// Readable failures for the repository facts.
void PrintTo(const VersionControlContext& c, std::ostream* os) {
  *os << "{root " << c.root << ", branch " << c.branch.value_or("<none>") << ", revision "
      << c.revision.value_or("<none>") << "}";
}
}  // namespace palix::protocol

namespace palix::files {
namespace {

using protocol::FileKind;
using protocol::JobResult;
using protocol::JobSecurityPolicy;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;
using protocol::VersionControlContext;
using testing::TempTree;

const std::string kHashA = "1111111111111111111111111111111111111111";
const std::string kHashB = "2222222222222222222222222222222222222222";
const std::string kHashC = "3333333333333333333333333333333333333333";

security::SecurityPolicy policy_for(const std::string& root) {
  std::vector<std::string> roots{root};
  return *security::SecurityPolicy::from_existing_roots(roots);
}

// The repository facts of `path` as the work context reports them.
std::optional<VersionControlContext> git_of(const std::string& path, const security::SecurityPolicy& policy,
                                            const JobSecurityPolicy& job = {}) {
  auto inspected = inspect_work_context_path(path, policy, job);
  if (!inspected) {
    ADD_FAILURE() << "inspection of " << path << " failed";
    return std::nullopt;
  }
  return inspected->version_control;
}

VersionControlContext git(const std::string& root, std::optional<std::string> branch,
                          std::optional<std::string> revision) {
  return {.system = "git", .root = root, .branch = std::move(branch), .revision = std::move(revision)};
}

TEST(WorkContextPath, AFileReportsItsKindAndItsDirectoryAsWorkDirectory) {
  TempTree tree;
  const auto policy = policy_for(tree.base());
  const std::string file = tree.file("repo/src/deep/main.cpp", "int main() {}\n");
  tree.file("repo/.git/HEAD", "ref: refs/heads/main\n");
  tree.file("repo/.git/refs/heads/main", kHashA + "\n");

  auto inspected = inspect_work_context_path(file, policy, {});
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->path, file);
  EXPECT_EQ(inspected->kind, FileKind::file);
  EXPECT_EQ(inspected->work_directory, tree.path("repo/src/deep"));
  EXPECT_EQ(inspected->version_control, git(tree.path("repo"), "main", kHashA));

  auto directory = inspect_work_context_path(tree.path("repo/src"), policy, {});
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->kind, FileKind::directory);
  EXPECT_EQ(directory->work_directory, tree.path("repo/src"));

  // Outside the roots, missing, or protected: the path's own failure.
  EXPECT_EQ(work_context_result(policy, {}, "/", {}), JobResult::error("path is outside every allowed root: /"));
  EXPECT_EQ(work_context_result(policy, {}, tree.path("nope"), {}),
            JobResult::error("path does not exist or cannot be resolved: " + tree.path("nope")));
  const JobSecurityPolicy guarded{.custom_blocked_paths = {"**/deep/**"}};
  EXPECT_EQ(work_context_result(policy, {}, file, guarded), JobResult::blocked(SecurityBlockKind::protected_path));
}

// HEAD and the refs of one repository, written as files; what they give.
TEST(GitContext, HeadAndRefsGiveBranchAndRevision) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::pair<std::string, std::string>> files;  // below .git
    std::optional<std::string> branch;
    std::optional<std::string> revision;
  };
  const std::string packed = "# pack-refs with: peeled fully-peeled sorted\n" + kHashB + " refs/heads/feature/x\n^" +
                             kHashC + "\n" + kHashC + " refs/tags/v1\n";
  const std::vector<Case> cases = {
      {"loose branch", "ref: refs/heads/main\n", {{"refs/heads/main", kHashA + "\n"}}, "main", kHashA},
      {"loose ref wins over packed",
       "ref: refs/heads/feature/x",
       {{"refs/heads/feature/x", kHashA}, {"packed-refs", packed}},
       "feature/x",
       kHashA},
      {"packed ref with a further slash",
       "ref: refs/heads/feature/x\n",
       {{"packed-refs", packed}},
       "feature/x",
       kHashB},
      {"packed ref missing", "ref: refs/heads/gone\n", {{"packed-refs", packed}}, "gone", std::nullopt},
      {"tag outside refs/heads", "ref: refs/tags/v1\n", {{"packed-refs", packed}}, "refs/tags/v1", kHashC},
      {"detached head", kHashA + "\n", {}, std::nullopt, kHashA},
      {"short head", " abcd \n", {}, std::nullopt, "abcd"},
      {"empty head", "\n", {}, std::nullopt, std::nullopt},
      {"loose ref that is a directory", "ref: refs/heads", {{"refs/heads/x", kHashA}}, "refs/heads", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.file("repo/.git/HEAD", c.head);
    for (const auto& [name, content] : c.files) tree.file("repo/.git/" + name, content);
    const std::string work = tree.dir("repo/a/b");
    EXPECT_EQ(git_of(work, policy_for(tree.base())), git(tree.path("repo"), c.branch, c.revision));
  }
}

TEST(GitContext, ReadPackedRefTakesTheFirstMatchingLine) {
  TempTree tree;
  const auto policy = policy_for(tree.base());
  const security::PathProtection protection(JobSecurityPolicy{});
  const std::string file =
      tree.file("packed-refs", "# comment " + kHashC + " refs/heads/main\n^" + kHashC + " refs/heads/main\n" + kHashA +
                                   "\trefs/heads/main  extra fields\r\n" + kHashB + " refs/heads/main\n" + kHashB +
                                   " refs/heads/mainline\n");
  EXPECT_EQ(read_packed_ref(file, "refs/heads/main", policy, protection), kHashA);
  EXPECT_EQ(read_packed_ref(file, "refs/heads/mainline", policy, protection), kHashB);
  EXPECT_EQ(read_packed_ref(file, "refs/heads/mai", policy, protection), std::nullopt);
  EXPECT_EQ(read_packed_ref(tree.path("missing"), "refs/heads/main", policy, protection), std::nullopt);
}

TEST(GitContext, LinkedWorktreeAndSubmoduleFollowTheirGitFiles) {
  TempTree tree;
  const auto policy = policy_for(tree.base());
  // A linked worktree: its own HEAD, the main repository's refs.
  tree.file("main/.git/HEAD", "ref: refs/heads/main\n");
  tree.file("main/.git/refs/heads/main", kHashA + "\n");
  tree.file("main/.git/packed-refs", kHashB + " refs/heads/topic/one\n");
  tree.file("main/.git/worktrees/wt/HEAD", "ref: refs/heads/topic/one\n");
  tree.file("main/.git/worktrees/wt/commondir", "../..\n");
  tree.file("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  EXPECT_EQ(git_of(tree.dir("wt/src"), policy), git(tree.path("wt"), "topic/one", kHashB));

  // The same with an absolute gitdir and an absolute common directory.
  tree.file("main/.git/worktrees/abs/HEAD", "ref: refs/heads/main\n");
  tree.file("main/.git/worktrees/abs/commondir", tree.path("main/.git"));
  tree.file("abs/.git", "gitdir: " + tree.path("main/.git/worktrees/abs"));
  EXPECT_EQ(git_of(tree.dir("abs"), policy), git(tree.path("abs"), "main", kHashA));

  // A submodule: a detached HEAD in the superproject's modules directory.
  tree.file("main/.git/modules/sub/HEAD", kHashC + "\n");
  tree.file("main/sub/.git", "gitdir: ../.git/modules/sub");
  EXPECT_EQ(git_of(tree.dir("main/sub/lib"), policy), git(tree.path("main/sub"), std::nullopt, kHashC));

  // A common directory that cannot be used leaves the git directory as common one.
  tree.file("main/.git/worktrees/lost/HEAD", "ref: refs/heads/own\n");
  tree.file("main/.git/worktrees/lost/refs/heads/own", kHashC);
  tree.file("main/.git/worktrees/lost/commondir", "../../../nowhere");
  tree.file("lost/.git", "gitdir: ../main/.git/worktrees/lost");
  EXPECT_EQ(git_of(tree.dir("lost"), policy), git(tree.path("lost"), "own", kHashC));
}

TEST(GitContext, TheFirstGitEntryUpwardDecides) {
  TempTree tree;
  const auto policy = policy_for(tree.base());
  tree.file("outer/.git/HEAD", kHashA);
  const auto outer = git(tree.path("outer"), std::nullopt, kHashA);

  // A ".git" link is passed over as if absent, whatever it points to.
  tree.file("elsewhere/.git/HEAD", kHashB);
  tree.link("outer/linked/.git", tree.path("elsewhere/.git"));
  EXPECT_EQ(git_of(tree.dir("outer/linked"), policy), outer);
  // A bare-looking directory (HEAD and refs, no ".git") is no repository of its own.
  tree.file("outer/bare.git/HEAD", "ref: refs/heads/main\n");
  tree.file("outer/bare.git/refs/heads/main", kHashB);
  EXPECT_EQ(git_of(tree.path("outer/bare.git"), policy), outer);
  // A ".git" FIFO is not a repository entry either.
  tree.dir("outer/piped");
  tree.fifo("outer/piped/.git");
  EXPECT_EQ(git_of(tree.path("outer/piped"), policy), outer);

  // These end the search without a repository instead of going on upward.
  struct Case {
    const char* name;
    std::string git_file;
  } cases[] = {{"no gitdir line", "not a pointer\n"},
               {"gitdir without a path", "gitdir:"},
               {"gitdir outside the roots", "gitdir: /"},
               {"gitdir that does not exist", "gitdir: missing"},
               {"gitdir without HEAD", "gitdir: ../../elsewhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree.file("outer/stop/.git", c.git_file);
    EXPECT_EQ(git_of(tree.path("outer/stop"), policy), std::nullopt);
  }
  tree.file("outer/unborn/.git/config", "");
  EXPECT_EQ(git_of(tree.path("outer/unborn"), policy), std::nullopt);

  // A repository whose root is above the allowed root is not seen.
  const std::string inside = tree.dir("outer/inside");
  EXPECT_EQ(git_of(inside, policy_for(inside)), std::nullopt);
  EXPECT_EQ(git_of(tree.path("outer/inside"), policy), outer);
}

// HEAD can name any text as its ref: only a plain name below the common
// directory is looked up, and every git file is read as a path under the
// allowed roots, through a descriptor that cannot block or follow a link out.
TEST(GitContext, HostileHeadContentsRevealNothing) {
  TempTree tree;
  TempTree outside;
  const std::string secret = "SECRET-CONTENT-NOT-A-HASH";
  const std::string outside_secret = outside.file("secret.txt", secret);
  const auto policy = policy_for(tree.base());

  // "{base}" stands for the base of the case's own tree, which holds the
  // repository and, where the climbing refs lead, a readable file.
  struct Case {
    const char* name;
    std::string ref;
  };
  const std::vector<Case> cases = {
      {"climbing ref", "../../secret.txt"},
      {"climbing ref below refs", "refs/heads/../../../secret.txt"},
      {"dots inside a name", "refs/heads/a..b"},
      {"absolute ref inside the roots", "{base}/secret.txt"},
      {"absolute ref outside the roots", outside_secret},
      {"ref holding a NUL", std::string("refs/heads/a\0b", 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree repo_tree;
    std::string ref = c.ref;
    if (ref.starts_with("{base}")) ref.replace(0, 6, repo_tree.base());
    repo_tree.file("secret.txt", secret);
    repo_tree.file("repo/secret.txt", secret);
    repo_tree.file("repo/.git/refs/heads/a..b", secret);
    repo_tree.file("repo/.git/HEAD", "ref: " + ref + "\n");
    // packed-refs names every hostile ref too: a refused name is not looked up there either.
    repo_tree.file("repo/.git/packed-refs", kHashA + " " + ref + "\n");
    const std::string expected_branch = ref.starts_with("refs/heads/") ? ref.substr(11) : ref;
    EXPECT_EQ(git_of(repo_tree.path("repo"), policy_for(repo_tree.base())),
              git(repo_tree.path("repo"), expected_branch, std::nullopt));
  }

  // A ref file, HEAD or packed-refs that is a link out of the roots is not read.
  tree.file("linked/.git/HEAD", "ref: refs/heads/main\n");
  tree.link("linked/.git/refs/heads/main", outside_secret);
  tree.link("linked/.git/packed-refs", outside.file("packed-refs", kHashA + " refs/heads/main\n"));
  EXPECT_EQ(git_of(tree.path("linked"), policy), git(tree.path("linked"), "main", std::nullopt));
  tree.link("headlink/.git/HEAD", outside.file("HEAD", kHashA));
  EXPECT_EQ(git_of(tree.path("headlink"), policy), std::nullopt);
  // The job's protected paths hold for git files too.
  tree.file("guarded/.git/HEAD", "ref: refs/heads/main\n");
  tree.file("guarded/.git/refs/heads/main", kHashA);
  EXPECT_EQ(git_of(tree.path("guarded"), policy, {.custom_blocked_paths = {"**/refs/heads/**"}}),
            git(tree.path("guarded"), "main", std::nullopt));

  // Oversized files and invalid UTF-8 are not read as text.
  tree.file("big/.git/HEAD", std::string(kMaxGitFileBytes + 1, 'a'));
  EXPECT_EQ(git_of(tree.path("big"), policy), std::nullopt);
  tree.file("binary/.git/HEAD", "ref: refs/heads/\xff\n");
  EXPECT_EQ(git_of(tree.path("binary"), policy), std::nullopt);
}

TEST(GitContext, FifosInPlaceOfGitFilesAreRefusedWithoutBlocking) {
  TempTree tree;
  const auto policy = policy_for(tree.base());
  tree.dir("head/.git");
  tree.fifo("head/.git/HEAD");
  EXPECT_EQ(git_of(tree.path("head"), policy), std::nullopt);

  // A FIFO ref falls back to packed-refs; a FIFO packed-refs gives no revision.
  tree.file("ref/.git/HEAD", "ref: refs/heads/main\n");
  tree.dir("ref/.git/refs/heads");
  tree.fifo("ref/.git/refs/heads/main");
  tree.file("ref/.git/packed-refs", kHashB + " refs/heads/main\n");
  EXPECT_EQ(git_of(tree.path("ref"), policy), git(tree.path("ref"), "main", kHashB));
  tree.file("packed/.git/HEAD", "ref: refs/heads/main\n");
  tree.fifo("packed/.git/packed-refs");
  EXPECT_EQ(git_of(tree.path("packed"), policy), git(tree.path("packed"), "main", std::nullopt));

  // A FIFO as ".git" file target or as commondir.
  tree.dir("wt");
  tree.fifo("wt/.git");
  EXPECT_EQ(git_of(tree.path("wt"), policy), std::nullopt);
  tree.file("common/.git/HEAD", "ref: refs/heads/main\n");
  tree.file("common/.git/refs/heads/main", kHashC);
  tree.fifo("common/.git/commondir");
  EXPECT_EQ(git_of(tree.path("common"), policy), git(tree.path("common"), "main", kHashC));
}

// The records of the three managers that work in the work directory.
class WorkContextListings : public ::testing::Test {
 protected:
  WorkContextListings() : policy_(policy_for(tree_.base())) { ::setenv("SHELL", "/bin/sh", 1); }

  void start_process(const std::string& id, const std::string& cwd, const JobSecurityPolicy& job = {}) {
    auto r = processes_.start({.program = "/bin/sleep", .args = {"30"}, .cwd = cwd, .process_id = id}, policy_, job);
    ASSERT_TRUE(r.is<JobResult::ProcessStarted>()) << r.kind_name();
  }
  void start_terminal(const std::string& id, const std::string& cwd, const JobSecurityPolicy& job = {}) {
    ASSERT_TRUE(terminals_.start_inner({.session_id = id, .cwd = cwd}, policy_, job));
  }
  void start_search(const std::string& id, const std::string& root, const JobSecurityPolicy& job = {}) {
    ASSERT_TRUE(searches_.start(
        {.search_id = id, .root = root, .query = "x", .literal = true, .max_results = 10, .max_depth = 2}, policy_,
        job));
  }

  struct Ids {
    std::vector<std::string> processes, searches, terminals;
    bool operator==(const Ids&) const = default;
  };
  friend void PrintTo(const Ids& ids, std::ostream* os) {
    for (const auto* list : {&ids.processes, &ids.searches, &ids.terminals}) {
      *os << "[";
      for (const auto& id : *list) *os << id << " ";
      *os << "] ";
    }
  }
  Ids listed(const std::string& path, const JobSecurityPolicy& job = {}) {
    const jobs::JobManagers managers{.processes = &processes_, .searches = &searches_, .terminals = &terminals_};
    auto result = work_context_result(policy_, managers, path, job);
    auto* context = result.get_if<JobResult::WorkContext>();
    if (!context) {
      ADD_FAILURE() << result.kind_name();
      return {};
    }
    Ids ids;
    for (const auto& p : context->context.managed_processes) ids.processes.push_back(p.process_id);
    for (const auto& s : context->context.searches) ids.searches.push_back(s.search_id);
    for (const auto& t : context->context.terminals) ids.terminals.push_back(t.session_id);
    // Records started within one millisecond may come in either order.
    for (auto* list : {&ids.processes, &ids.searches, &ids.terminals}) std::sort(list->begin(), list->end());
    return ids;
  }

  TempTree tree_;
  security::SecurityPolicy policy_;
  processes::ProcessManager processes_;
  search::SearchManager searches_;
  terminals::TerminalManager terminals_;
};

TEST_F(WorkContextListings, AFileListsTheRecordsOfItsDirectoryAndBelow) {
  const std::string work = tree_.dir("repo/src");
  const std::string below = tree_.dir("repo/src/sub");
  const std::string parent = tree_.path("repo");
  const std::string sibling = tree_.dir("repo/srcx");  // shares the text prefix, not the directory
  const std::string file = tree_.file("repo/src/main.cpp");
  start_process("p-work", work);
  start_process("p-below", below);
  start_process("p-parent", parent);
  start_process("p-sibling", sibling);
  start_terminal("t-work", work);
  start_terminal("t-sibling", sibling);
  start_search("s-below", below);
  start_search("s-parent", parent);

  const Ids expected{{"p-below", "p-work"}, {"s-below"}, {"t-work"}};
  EXPECT_EQ(listed(file), expected);
  EXPECT_EQ(listed(work), expected);
  EXPECT_EQ(listed(parent),
            (Ids{{"p-below", "p-parent", "p-sibling", "p-work"}, {"s-below", "s-parent"}, {"t-sibling", "t-work"}}));
}

TEST_F(WorkContextListings, DeveloperRecordsAndProtectedDirectoriesAreLeftOut) {
  const std::string work = tree_.dir("w");
  const std::string secret = tree_.dir("w/secret");
  const JobSecurityPolicy developer{.profile = SecurityProfile::developer};
  const JobSecurityPolicy standard{.profile = SecurityProfile::standard};
  start_process("p-dev", work, developer);
  start_process("p-std", work, standard);
  start_terminal("t-dev", work, developer);
  start_terminal("t-secret", secret);
  start_search("s-dev", work, developer);
  start_search("s-secret", secret);

  EXPECT_EQ(listed(work, developer), (Ids{{"p-dev", "p-std"}, {"s-dev", "s-secret"}, {"t-dev", "t-secret"}}));
  EXPECT_EQ(listed(work, standard), (Ids{{"p-std"}, {"s-secret"}, {"t-secret"}}));
  const JobSecurityPolicy guarded{.profile = SecurityProfile::standard, .custom_blocked_paths = {"**/secret"}};
  EXPECT_EQ(listed(work, guarded), (Ids{{"p-std"}, {}, {}}));
}

}  // namespace
}  // namespace palix::files
