/*
 * Checks the process listing and inspection functions against fixed in-memory process tables, so
 * the results never depend on the machine's real processes. Helpers build entries with a fixed
 * parent and the sleeping state, and pull the listed pids and the truncation flag out of a job
 * result. The listing tests cover query matching, lower-casing, limit clamping and truncation
 * reporting. The inspection tests cover field conversion, status text, run time and the not-found
 * error.
 */
#include "processes/process_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using palix::platform::FixedProcessTable;
using palix::platform::ProcessEntry;
using palix::platform::ProcessState;
using palix::protocol::JobResult;

// Every entry gets parent pid 1 and the sleeping state, so a test that needs other values
// overwrites the fields after the call; an entry built without `exe` has no executable path.
ProcessEntry entry(uint32_t pid, std::string name, std::optional<std::string> exe = std::nullopt) {
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = 1;
  e.name = std::move(name);
  e.executable = std::move(exe);
  e.state = ProcessState::sleeping;
  return e;
}

// Pids come back in the order the listing gives them, which the expectations show to be ascending;
// a result that is not a process listing records a test failure, returns an empty vector and
// leaves `*truncated` untouched.
std::vector<uint32_t> pids_of(const JobResult& result, bool* truncated = nullptr) {
  auto* listed = std::get_if<JobResult::Processes>(&result.value);
  EXPECT_TRUE(listed);
  std::vector<uint32_t> pids;
  if (!listed) return pids;
  for (const auto& p : listed->listing.processes) pids.push_back(p.pid);
  if (truncated) *truncated = listed->listing.truncated;
  return pids;
}

// A function-local static builds the table once and shares it across tests; the entries are given
// out of pid order, and pid 12 has no executable, so it can only match on its name.
const FixedProcessTable& sample_table() {
  static const FixedProcessTable table({
      entry(30, "bash", "/usr/bin/bash"),
      entry(4, "Firefox", "/opt/firefox/firefox"),
      entry(17, "worker", "/opt/MyApp/Bin/worker"),
      entry(9, "python3", "/usr/bin/python3.11"),
      entry(12, "kthreadd"),
  });
  return table;
}

TEST(ListProcesses, QueryMatchesNameOrExecutableIgnoringCase) {
  struct Case {
    std::optional<std::string> query;
    std::vector<uint32_t> pids;
  };
  // The limit of 100 is above the table's five entries, so no case is cut short; "BIN" finds 30, 9
  // and 17 through "/usr/bin" and "/Bin" in their paths, but not 4, whose path lacks it, or 12,
  // which has none.
  const Case cases[] = {
      {std::nullopt, {4, 9, 12, 17, 30}},
      {"   ", {4, 9, 12, 17, 30}},  // blank: no filter
      {"  FIREFOX ", {4}},          // trimmed, case ignored
      {"myapp", {17}},              // only the executable path holds it
      {"BIN", {9, 17, 30}},         // in the path of three
      {"python3.1", {9}},           // a literal, not a pattern
      {"py.hon", {}},
      {"--flag", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pids_of(palix::processes::list_sync(sample_table(), c.query, 100)), c.pids) << c.query.value_or("<none>");
  }
}

TEST(ListProcesses, QueryAndNamesAreFullyLowerCased) {
  const FixedProcessTable table({
      entry(40, "\xC4\xB0stanbul-sync"),              // İstanbul-sync
      entry(41, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),  // ΟΔΟΣ: a final sigma
      entry(42, "\xCE\xA3", "/opt/\xCE\xA3/bin/s"),   // Σ alone
      entry(43, "bad\xFF", "/usr/bin/B\xC3\x84R"),    // not UTF-8; BÄR
  });
  struct Case {
    std::string query;
    std::vector<uint32_t> pids;
  };
  // Each query must select exactly one entry; the last one shows that a name holding an invalid
  // byte is compared in the same replaced form that process_info returns for such names.
  const Case cases[] = {
      {"i\xCC\x87stanbul", {40}},                             // how "İ" lower-cases
      {"\xC4\xB0STANBUL", {40}},  {"\xCF\x82", {41}},         // ς
      {"\xCF\x83", {42}},                                     // σ, in a name and a path
      {"B\xC3\xA4r", {43}},       {"bad\xEF\xBF\xBD", {43}},  // the name as decoded
  };
  for (const auto& c : cases) EXPECT_EQ(pids_of(palix::processes::list_sync(table, c.query, 100)), c.pids) << c.query;
}

TEST(ListProcesses, LimitIsClampedAndTruncationReported) {
  std::vector<ProcessEntry> many;
  // Pids are pushed from 1500 down to 1, so the listing has to reorder them for pid 1 to come
  // first.
  for (uint32_t pid = 1500; pid > 0; --pid) many.push_back(entry(pid, "p"));
  FixedProcessTable table(std::move(many));
  bool truncated = false;

  // A limit of 0 is raised to 1: only the lowest pid is listed, and truncation is reported because
  // 1499 more remain.
  auto one = pids_of(palix::processes::list_sync(table, std::nullopt, 0), &truncated);
  EXPECT_EQ(one, std::vector<uint32_t>{1});  // the lowest pid
  EXPECT_TRUE(truncated);

  // A limit of 5000 is lowered to 1000: pids 1 through 1000 are returned, and the other 500 make
  // the listing truncated.
  auto capped = pids_of(palix::processes::list_sync(table, std::nullopt, 5000), &truncated);
  EXPECT_EQ(capped.size(), 1000U);
  EXPECT_EQ(capped.back(), 1000U);
  EXPECT_TRUE(truncated);

  // With exactly as many entries as the limit (5), nothing is dropped and the flag stays false; a
  // limit of 4 sets it.
  auto exact = pids_of(palix::processes::list_sync(sample_table(), std::nullopt, 5), &truncated);
  EXPECT_EQ(exact.size(), 5U);
  EXPECT_FALSE(truncated);
  pids_of(palix::processes::list_sync(sample_table(), std::nullopt, 4), &truncated);
  EXPECT_TRUE(truncated);
}

TEST(ProcessInfo, FieldsStatesAndText) {
  // Bytes that are not valid UTF-8 in the name and the path each come back as U+FFFD, as the
  // expectations below show.
  ProcessEntry e = entry(42, std::string("na\xffme"), std::string("/usr/bin/\xfe"));
  e.parent_pid = std::nullopt;
  e.working_directory = "/home/u";
  e.memory_bytes = 4096;
  e.virtual_memory_bytes = 8192;
  e.start_time_unix_seconds = 1000;
  // Run time is the given clock minus the start time: 1500 minus 1000 gives 500 seconds; a clock
  // of 900, before the start, gives 0 rather than wrapping around.
  auto info = palix::processes::process_info(e, 1500);
  EXPECT_EQ(info.pid, 42U);
  EXPECT_EQ(info.parent_pid, std::nullopt);
  EXPECT_EQ(info.name, "na\uFFFDme");
  EXPECT_EQ(info.executable, "/usr/bin/\uFFFD");
  EXPECT_EQ(info.working_directory, "/home/u");
  EXPECT_EQ(info.status, "Sleeping");
  EXPECT_EQ(info.memory_bytes, 4096U);
  EXPECT_EQ(info.virtual_memory_bytes, 8192U);
  EXPECT_EQ(info.start_time_unix_seconds, 1000U);
  EXPECT_EQ(info.run_time_seconds, 500U);
  EXPECT_EQ(palix::processes::process_info(e, 900).run_time_seconds, 0U);  // clock before the start

  using S = ProcessState;
  const std::pair<S, const char*> states[] = {{S::idle, "Idle"},         {S::runnable, "Runnable"},
                                              {S::sleeping, "Sleeping"}, {S::stopped, "Stopped"},
                                              {S::zombie, "Zombie"},     {S::unknown, "Unknown"}};
  // status_text maps each of the six process states to its capitalised name.
  for (const auto& [state, name] : states) EXPECT_EQ(palix::processes::status_text(state), name);
}

TEST(InspectProcess, FoundOrNotFound) {
  // Pid 17 is in the sample table and 77 is not; the failed lookup becomes an error result whose
  // message names the pid.
  auto found = palix::processes::inspect_sync(sample_table(), 17);
  auto* process = std::get_if<JobResult::Process>(&found.value);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->process.name, "worker");

  auto missing = palix::processes::inspect_sync(sample_table(), 77);
  auto* error = std::get_if<JobResult::Error>(&missing.value);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "process 77 was not found");
}

}  // namespace
