#include "agent/executor.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "common/build_target.h"
#include "logging/logging.h"
#include "secret_pieces.h"
#include "security/security_policy.h"
#include "temp_tree.h"

namespace palix::agent {
namespace {

using protocol::JobEnvelope;
using protocol::JobRequest;
using protocol::JobResult;
using protocol::SecurityBlockKind;
using protocol::SecurityProfile;
using testing::TempTree;

const std::string kMutationsOff = "filesystem mutations are disabled by the local agent policy";
const std::string kExecutionOff = "process and terminal execution are disabled by the local agent policy";

// One default-valued request of every kind, in wire order.
template <size_t... I>
std::vector<JobRequest> every_kind(std::index_sequence<I...>) {
  return {JobRequest(std::variant_alternative_t<I, JobRequest::Variant>{})...};
}
std::vector<JobRequest> every_kind() {
  return every_kind(std::make_index_sequence<std::variant_size_v<JobRequest::Variant>>{});
}

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    std::vector<std::string> roots{dir_.base()};
    policy_ = *security::SecurityPolicy::from_existing_roots(roots);
  }

  protocol::JobResultEnvelope run(JobRequest request, SecurityProfile profile = SecurityProfile::standard,
                                  bool mutations = true, bool execution = true, std::string job_id = "job-1") {
    JobEnvelope envelope{.job_id = std::move(job_id), .security = {}, .request = std::move(request)};
    envelope.security.profile = profile;
    const ExecutionInputs inputs{.policy = policy_, .allow_mutations = mutations, .allow_execution = execution};
    return executor::execute(std::move(envelope), inputs);
  }

  TempTree dir_;
  security::SecurityPolicy policy_ = *security::SecurityPolicy::from_existing_roots({});
};

TEST_F(ExecutorTest, GatesRefuseTheirKindsBeforeLookingAtAnyField) {
  const std::set<std::string_view> mutation_kinds = {"patch_file",         "patch_files",      "write_file",
                                                     "write_file_checked", "create_directory", "move_path",
                                                     "move_path_checked",  "copy_path",        "remove_path"};
  const std::set<std::string_view> execution_kinds = {
      "run_process",        "start_process",      "start_process_batch",    "status_process_batch",
      "wait_process_batch", "stop_process_batch", "status_process",         "wait_process",
      "read_process",       "stop_process",       "list_managed_processes", "list_terminals",
      "start_terminal",     "write_terminal",     "read_terminal",          "interact_terminal",
      "stop_terminal"};
  ASSERT_EQ(mutation_kinds.size(), 9u);
  ASSERT_EQ(execution_kinds.size(), 17u);

  for (const auto& request : every_kind()) {
    const std::string_view kind = request.kind_name();
    // Default values: empty paths and ids that no operation would accept.
    auto both_off = run(request, SecurityProfile::standard, false, false).result;
    const auto* error = both_off.get_if<JobResult::Error>();
    if (mutation_kinds.contains(kind)) {
      ASSERT_TRUE(error) << kind;
      EXPECT_EQ(error->message, kMutationsOff) << kind;
    } else if (execution_kinds.contains(kind)) {
      ASSERT_TRUE(error) << kind;
      EXPECT_EQ(error->message, kExecutionOff) << kind;
    } else if (error) {
      EXPECT_NE(error->message, kMutationsOff) << kind;
      EXPECT_NE(error->message, kExecutionOff) << kind;
    }
    // Each gate covers only its own kinds.
    auto mutations_on = run(request, SecurityProfile::standard, true, false).result;
    if (auto e = mutations_on.get_if<JobResult::Error>()) {
      EXPECT_NE(e->message, kMutationsOff) << kind;
    }
    auto execution_on = run(request, SecurityProfile::standard, false, true).result;
    if (auto e = execution_on.get_if<JobResult::Error>()) {
      EXPECT_NE(e->message, kExecutionOff) << kind;
    }
  }
}

TEST_F(ExecutorTest, RequestGuardComesBeforeTheGateAndDeveloperSkipsBothGuards) {
  const std::string token = testing::sample_token();
  JobRequest patch = JobRequest::PatchFile{
      .path = dir_.path("missing.txt"), .expected_sha256 = "00", .edits = {{.old_text = "a", .new_text = token}}};
  EXPECT_EQ(run(patch, SecurityProfile::standard, false, false).result,
            JobResult::blocked(SecurityBlockKind::authentication_secret));
  EXPECT_EQ(run(patch, SecurityProfile::public_enforced, false, false).result,
            JobResult::blocked(SecurityBlockKind::authentication_secret));
  EXPECT_EQ(run(patch, SecurityProfile::developer, false, false).result, JobResult::error(kMutationsOff));

  // Under developer a token in the content comes back as it is.
  auto path = dir_.file("token.txt", "key " + token + "\n");
  JobRequest read = JobRequest::ReadFile{.path = path, .max_bytes = 1000};
  EXPECT_EQ(run(read).result, JobResult::blocked(SecurityBlockKind::authentication_secret));
  auto developer = run(read, SecurityProfile::developer).result;
  ASSERT_TRUE(developer.is<JobResult::File>());
  EXPECT_EQ(developer.get_if<JobResult::File>()->read.content, "key " + token + "\n");
}

TEST_F(ExecutorTest, HealthAnswersUnderEveryProfileWithBothFlagsOff) {
  for (auto profile : {SecurityProfile::public_enforced, SecurityProfile::standard, SecurityProfile::developer}) {
    auto result = run(JobRequest::Health{}, profile, false, false).result;
    const auto* health = result.get_if<JobResult::Health>();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->report.name, "PALIX Remote Control");
    EXPECT_EQ(health->report.version, "0.1.33");
    EXPECT_EQ(health->report.protocol, "2026-07-28");
    EXPECT_EQ(health->report.commit, build::kBuildCommit);
    EXPECT_EQ(health->report.security_contract, "secret-firewall-v1");
    EXPECT_EQ(health->report.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(health->report.os, "macos");
    EXPECT_EQ(health->report.arch, "aarch64");
  }
}

TEST_F(ExecutorTest, FilesystemKindsReachTheirOperations) {
  auto file = dir_.file("a.txt", "alpha\nbeta\n");
  auto stat = run(JobRequest::StatPath{.path = file}).result;
  ASSERT_TRUE(stat.is<JobResult::FileStat>());
  EXPECT_EQ(stat.get_if<JobResult::FileStat>()->stat.line_count, 2u);

  auto listing = run(JobRequest::ListDirectory{.path = dir_.base(), .max_entries = 10, .max_depth = 1}).result;
  ASSERT_TRUE(listing.is<JobResult::Directory>());
  EXPECT_EQ(listing.get_if<JobResult::Directory>()->listing.entries.size(), 1u);

  auto lines = run(JobRequest::ReadFile{.path = file, .max_bytes = 100, .tail_lines = 1}).result;
  ASSERT_TRUE(lines.is<JobResult::File>());
  EXPECT_EQ(lines.get_if<JobResult::File>()->read.content, "beta\n");

  auto batch =
      run(JobRequest::ReadFiles{.paths = {}, .files = {{.path = file, .max_lines = 1}}, .max_bytes_each = 3}).result;
  ASSERT_TRUE(batch.is<JobResult::Files>());
  EXPECT_EQ(batch.get_if<JobResult::Files>()->files.at(0).read->content, "alp");

  TempTree outside;
  auto out = outside.file("o.txt", "o");
  EXPECT_EQ(run(JobRequest::StatPath{.path = out}).result,
            JobResult::error("path is outside every allowed root: " + out));
  EXPECT_EQ(run(JobRequest::ReadFile{.path = dir_.file(".env", "A=1"), .max_bytes = 10}).result,
            JobResult::blocked(SecurityBlockKind::protected_path));
}

TEST_F(ExecutorTest, ResultGuardSeesTheRequestPathOfAReadAndEveryKindOfResult) {
  // Credentials that count only in a file named .netrc, read through a link of
  // that name: the read itself sees the target's name, the result guard the
  // path the request gave.
  auto plain = dir_.file("plain.txt", "machine example.com login me password Zq7vWx2pLm9\n");
  auto link = dir_.link(".netrc", plain);
  EXPECT_EQ(run(JobRequest::ReadFile{.path = link, .max_bytes = 1000}).result,
            JobResult::blocked(SecurityBlockKind::authentication_secret));
  auto direct = run(JobRequest::ReadFile{.path = plain, .max_bytes = 1000}).result;
  EXPECT_TRUE(direct.is<JobResult::File>());
  // A batch read's result guard gets no path.
  auto batch = run(JobRequest::ReadFiles{.paths = {link}, .files = {}, .max_bytes_each = 1000}).result;
  ASSERT_TRUE(batch.is<JobResult::Files>());
  EXPECT_TRUE(batch.get_if<JobResult::Files>()->files.at(0).read);

  // An error text that would reveal a secret is withheld too.
  TempTree outside;
  auto leaked = outside.file(testing::sample_token(), "x");
  auto innocent = dir_.link("innocent", leaked);
  EXPECT_EQ(run(JobRequest::StatPath{.path = innocent}).result,
            JobResult::blocked(SecurityBlockKind::authentication_secret));
  EXPECT_EQ(run(JobRequest::StatPath{.path = innocent}, SecurityProfile::developer).result,
            JobResult::error("path is outside every allowed root: " + leaked));
}

TEST_F(ExecutorTest, WorkContextAnswersWithoutManagers) {
  auto answer = run(JobRequest::WorkContext{.path = dir_.base()}).result;
  ASSERT_TRUE(answer.is<JobResult::WorkContext>()) << answer.kind_name();
  const auto& context = answer.get_if<JobResult::WorkContext>()->context;
  EXPECT_EQ(context.kind, protocol::FileKind::directory);
  EXPECT_TRUE(context.managed_processes.empty() && context.searches.empty() && context.terminals.empty());
}

TEST_F(ExecutorTest, KindsWithoutAnOperationSaySo) {
  // A search kind goes to the search room; one that needs a manager says so without it.
  dir_.file("alpha.txt", "x");
  auto found = run(JobRequest::SearchPaths{.root = dir_.base(), .query = "ALPHA", .max_results = 10, .max_depth = 2});
  ASSERT_TRUE(found.result.is<JobResult::Search>()) << found.result.kind_name();
  EXPECT_EQ(found.result.get_if<JobResult::Search>()->results.matches.size(), 1u);
  EXPECT_EQ(run(JobRequest::ListSearches{}).result, JobResult::error("list_searches is not available in this build"));
}

TEST_F(ExecutorTest, JobIdComesBackByteForByteInEveryCase) {
  const std::string id = std::string("id \xFF\x01 ") + "\xE2\x82\xAC";
  const std::string token = testing::sample_token();
  const std::vector<std::pair<JobRequest, bool>> cases = {
      {JobRequest::Health{}, true},
      {JobRequest::WriteFile{.path = dir_.path("x"), .content = "x"}, false},
      {JobRequest::RunProcess{.program = "true"}, false},
      {JobRequest::StatPath{.path = token}, true},
      {JobRequest::ReadFile{.path = dir_.file("t", token), .max_bytes = 100}, true},
  };
  for (const auto& [request, flags] : cases) {
    EXPECT_EQ(run(request, SecurityProfile::standard, flags, flags, id).job_id, id) << request.kind_name();
  }
}

TEST(ExecuteJob, LogsStartAndEndWithTheJobIdAndClass) {
  std::ostringstream out;
  auto filter = logging::LogFilter::parse("corvane_agent=debug");
  ASSERT_TRUE(filter);
  logging::install(*filter, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  auto policy = *security::SecurityPolicy::from_existing_roots({});
  const ExecutionInputs inputs{.policy = policy};
  auto answer = execute_job({.job_id = "job-42", .security = {}, .request = JobRequest::Health{}}, inputs);
  execute_job({.job_id = "job-43", .security = {}, .request = JobRequest::RemovePath{}}, inputs);
  EXPECT_EQ(answer.job_id, "job-42");
  const std::string text = out.str();
  EXPECT_NE(text.find("DEBUG corvane_agent: agent job execution started correlation_id=\"job-42\" "
                      "execution_class=Shared"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO corvane_agent: agent job execution completed correlation_id=\"job-42\" "
                      "execution_class=Shared"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("correlation_id=\"job-43\" execution_class=Exclusive"), std::string::npos) << text;
  logging::install(*logging::LogFilter::parse("off"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
}

}  // namespace
}  // namespace palix::agent
