/*
 * Checks that each JobResult kind sits at the variant index matching its wire name, and that the
 * error and blocked shortcuts build the right kinds with their payloads. The table's row order is
 * the expected index order, so a row's position and its name are checked together.
 */
#include <gtest/gtest.h>

#include "protocol/results.h"

namespace palix::protocol {
namespace {

// Each kind's record must sit at the variant index whose name it is sent under.
TEST(JobResultKinds, EachKindRecordCarriesItsWireName) {
  using R = JobResult;
  // Pairs a default-built result of one kind with the name that kind must report.
  struct Case {
    JobResult result;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {R::Health{}, "health"},
      {R::Metadata{}, "metadata"},
      {R::FileStat{}, "file_stat"},
      {R::Directory{}, "directory"},
      {R::File{}, "file"},
      {R::Files{}, "files"},
      {R::FilePatched{}, "file_patched"},
      {R::FilesPatched{}, "files_patched"},
      {R::PathCopied{}, "path_copied"},
      {R::PathRemoved{}, "path_removed"},
      {R::WorkContext{}, "work_context"},
      {R::Search{}, "search"},
      {R::Processes{}, "processes"},
      {R::Process{}, "process"},
      {R::ProcessExecution{}, "process_execution"},
      {R::ProcessStarted{}, "process_started"},
      {R::ProcessBatchStarted{}, "process_batch_started"},
      {R::ProcessBatchStatus{}, "process_batch_status"},
      {R::ProcessBatchStopped{}, "process_batch_stopped"},
      {R::ProcessStatus{}, "process_status"},
      {R::ProcessRead{}, "process_read"},
      {R::ProcessStopped{}, "process_stopped"},
      {R::ManagedProcesses{}, "managed_processes"},
      {R::SearchStarted{}, "search_started"},
      {R::SearchRead{}, "search_read"},
      {R::SearchStopped{}, "search_stopped"},
      {R::Searches{}, "searches"},
      {R::Terminals{}, "terminals"},
      {R::TerminalStarted{}, "terminal_started"},
      {R::TerminalWrite{}, "terminal_write"},
      {R::TerminalRead{}, "terminal_read"},
      {R::TerminalInteracted{}, "terminal_interacted"},
      {R::TerminalStopped{}, "terminal_stopped"},
      {R::SecurityBlocked{}, "security_blocked"},
      {R::Error{}, "error"},
  };
  // Guards the table itself: dropping or repeating a row moves the count off 35 before any index
  // is checked.
  ASSERT_EQ(cases.size(), 35u);
  for (size_t i = 0; i < cases.size(); ++i) {
    // The row's position is the expected index; for example, FileStat at i = 2 must report
    // kind_index 2. Streaming the name labels a failing row.
    EXPECT_EQ(cases[i].result.kind_index(), i) << cases[i].name;
    EXPECT_EQ(cases[i].result.kind_name(), cases[i].name);
  }
}

TEST(JobResultKinds, ErrorAndBlockedShortcutsBuildTheirKinds) {
  auto e = JobResult::error("device is busy; retry shortly");
  ASSERT_TRUE(e.is<JobResult::Error>());
  EXPECT_EQ(e.get_if<JobResult::Error>()->message, "device is busy; retry shortly");
  auto b = JobResult::blocked(SecurityBlockKind::policy_isolation);
  // get_if gives null when a different kind is held, so this check must pass before the
  // dereference on the next line.
  ASSERT_NE(b.get_if<JobResult::SecurityBlocked>(), nullptr);
  EXPECT_EQ(b.get_if<JobResult::SecurityBlocked>()->category, SecurityBlockKind::policy_isolation);
}

}  // namespace
}  // namespace palix::protocol
