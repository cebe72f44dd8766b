/*
 * Checks the exact JSON text that to_json produces for protocol result records, their enumerations
 * and every JobResult variant, comparing whole strings so key order, nulls and omitted keys are
 * all fixed. Each sample builder is paired with its expected JSON, and larger expectations are
 * built by joining those strings, so a change to a nested record shows up in every record that
 * embeds it. Table-driven cases go through expect_all, which labels each failing comparison. The
 * last tests check string escaping and byte repair, that json_size_estimate equals the written
 * length, and that JsonWriter appends a large result into a caller's buffer after reserving once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/results.h"

namespace palix::protocol {
namespace {

using R = JobResult;

// Sample records with their expected JSON, reused inside larger records.

FileMetadata sample_metadata() {
  // Every field is set, so the expected text shows each key with a value and none as null; size
  // and the millisecond time are written as bare integers.
  return {.path = "/w/a.txt",
          .name = "a.txt",
          .kind = FileKind::file,
          .size = 12,
          .readonly = false,
          .modified_unix_ms = 1700000000123};
}
// Keys appear in the same order as the struct's fields. The listing, stat, patch and job-result
// cases reuse this text, so it must stay exactly what to_json writes for sample_metadata().
const std::string kMetadataJson =
    R"({"path":"/w/a.txt","name":"a.txt","kind":"file","size":12,"readonly":false,"modified_unix_ms":1700000000123})";

// exit_code and completed_unix_ms are empty optionals, which the expected text writes as null
// rather than leaving the keys out.
ManagedProcessInfo running_process() {
  return {.process_id = "p-1",
          .program = "npm",
          .status = ManagedProcessStatus::running,
          .exit_code = std::nullopt,
          .created_unix_ms = 5,
          .completed_unix_ms = std::nullopt};
}
// The literal is split across two raw strings only for line length; adjacent literals join into
// one string with no separator.
const std::string kRunningProcessJson =
    R"({"process_id":"p-1","program":"npm","status":"running","exit_code":null,"created_unix_ms":5,)"
    R"("completed_unix_ms":null})";

// matched is zero and error is unset, so the expected text covers both a zero counter and a null
// string.
SearchInfo running_search() {
  return {.search_id = "s1",
          .root = "/w",
          .search_type = SearchType::content,
          .query = "todo",
          .status = SearchStatus::running,
          .matched = 0,
          .scanned = 3,
          .truncated = false,
          .created_unix_ms = 9,
          .error = std::nullopt};
}
// Embedded unchanged in the work-context, search-page and job-result expectations.
const std::string kRunningSearchJson =
    R"({"search_id":"s1","root":"/w","search_type":"content","query":"todo","status":"running","matched":0,)"
    R"("scanned":3,"truncated":false,"created_unix_ms":9,"error":null})";

// A negative exit_code on an exited session checks that signed values keep their minus sign.
TerminalInfo exited_terminal() {
  return {.session_id = "t1",
          .shell = "/bin/zsh",
          .cwd = "/w",
          .status = TerminalStatus::exited,
          .exit_code = -1,
          .created_unix_ms = 7};
}
// Reused by the work context, terminal read and terminal job-result cases.
const std::string kExitedTerminalJson =
    R"({"session_id":"t1","shell":"/bin/zsh","cwd":"/w","status":"exited","exit_code":-1,"created_unix_ms":7})";

// Only path, content and truncated are set. The expected JSON shows the line-range fields and
// sha256 as null, so those members default to empty.
FileRead byte_read() { return {.path = "/w/a.txt", .content = "hi", .truncated = true}; }
// This is a byte-range read, so all four optional keys are present as null instead of being left
// out.
const std::string kByteReadJson =
    R"({"path":"/w/a.txt","content":"hi","truncated":true,"start_line":null,"end_line":null,"total_lines":null,)"
    R"("sha256":null})";

// Nests running_process(), so the expected text includes kRunningProcessJson as the value of
// "process".
ManagedProcessRead process_read() {
  return {.process = running_process(),
          .stdout_text = "out",
          .stderr_text = "",
          .stdout_truncated = true,
          .stderr_truncated = false,
          .stdout_cursor = 10,
          .stderr_cursor = 0,
          .stdout_available_from = 7,
          .stderr_available_from = 0,
          .has_more = true};
}
// Built by concatenation because the nested record is a std::string constant. Both constants live
// in the same file, so kRunningProcessJson is initialised first, in order of definition.
const std::string kProcessReadJson =
    R"({"process":)" + kRunningProcessJson +
    R"(,"stdout":"out","stderr":"","stdout_truncated":true,"stderr_truncated":false,"stdout_cursor":10,)"
    R"("stderr_cursor":0,"stdout_available_from":7,"stderr_available_from":0,"has_more":true})";

// The single child sets only three fields. Its exit_code is left empty and must come out as null
// in the children array.
ProcessBatchInfo queued_batch() {
  return {.batch_id = "b1",
          .status = ProcessBatchStatus::running,
          .concurrency = 2,
          .created_unix_ms = 3,
          .completed_unix_ms = std::nullopt,
          .children = {{.process_id = "c1", .program = "make", .status = ProcessBatchChildStatus::queued}}};
}
// The batch's own status is running while its child is queued, so the two status enumerations are
// written independently.
const std::string kQueuedBatchJson =
    R"({"batch_id":"b1","status":"running","concurrency":2,"created_unix_ms":3,"completed_unix_ms":null,)"
    R"("children":[{"process_id":"c1","program":"make","status":"queued","exit_code":null}]})";

// An empty match list with has_more true checks that an empty array is written as [] and does not
// suppress the paging fields.
SearchRead empty_running_page() { return {.search = running_search(), .matches = {}, .offset = 0, .has_more = true}; }
// Shared by the search page, search_started and search_read/stopped job-result cases.
const std::string kEmptyRunningPageJson =
    R"({"search":)" + kRunningSearchJson + R"(,"matches":[],"offset":0,"has_more":true})";

// Wraps exited_terminal(), so the expected text nests kExitedTerminalJson under "session".
TerminalRead terminal_read() {
  return {.session = exited_terminal(),
          .output = "$ ",
          .truncated = false,
          .cursor = 2,
          .available_from = 0,
          .has_more = false};
}
// cursor and available_from are written even when available_from is zero.
const std::string kTerminalReadJson =
    R"({"session":)" + kExitedTerminalJson +
    R"(,"output":"$ ","truncated":false,"cursor":2,"available_from":0,"has_more":false})";

// Only the contract argument varies between calls. It decides whether the securityContract key is
// written at all; the other fields are fixed sample values.
HealthReport health(std::optional<std::string> contract) {
  return {.name = "PALIX Remote Control",
          .version = "0.1.33",
          .protocol = "2026-07-28",
          .commit = std::string(40, 'a'),
          .security_contract = std::move(contract),
          .pid = 4242,
          .os = "macos",
          .arch = "aarch64"};
}

// name labels a failing comparison; actual and expected are whole JSON strings.
struct Case {
  std::string name;
  std::string actual;
  std::string expected;
};

// EXPECT_EQ rather than ASSERT_EQ, so every case runs and each mismatch is reported with its name
// before the test fails.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// HealthReport is the one record here that drops a key when its optional is empty, and it uses a
// camelCase key where the other records use snake_case.
TEST(ResultRecordsJson, HealthReportLeavesOutAnAbsentContractOnly) {
  // Matches the 40-character commit that health() sets, so the expected strings can splice it in.
  const std::string commit(40, 'a');
  // With a contract, securityContract sits between commit and pid. Without one, commit is followed
  // directly by pid, with no null placeholder.
  expect_all({
      {"with contract", to_json(health("secret-firewall-v1")),
       R"({"name":"PALIX Remote Control","version":"0.1.33","protocol":"2026-07-28","commit":")" + commit +
           R"(","securityContract":"secret-firewall-v1","pid":4242,"os":"macos","arch":"aarch64"})"},
      {"without contract", to_json(health(std::nullopt)),
       R"({"name":"PALIX Remote Control","version":"0.1.33","protocol":"2026-07-28","commit":")" + commit +
           R"(","pid":4242,"os":"macos","arch":"aarch64"})"},
      {"pid at u32 max", to_json(HealthReport{.pid = 4294967295u}),
       R"({"name":"","version":"","protocol":"","commit":"","pid":4294967295,"os":"","arch":""})"},
  });
}

// Unlike HealthReport, these records write every key, in field order, and show empty optionals as
// null. Nested records and arrays reuse the sample strings.
TEST(ResultRecordsJson, FilesystemRecordsWriteEveryKeyInOrderWithNulls) {
  // The second case leaves modified_unix_ms unset to show it becomes null. The empty listing shows
  // that entries defaults to [] and truncated to false.
  expect_all({
      {"metadata", to_json(sample_metadata()), kMetadataJson},
      {"metadata of a read-only link without a time",
       to_json(FileMetadata{.path = "/", .name = "/", .kind = FileKind::symlink, .size = 0, .readonly = true}),
       R"({"path":"/","name":"/","kind":"symlink","size":0,"readonly":true,"modified_unix_ms":null})"},
      {"stat without extras", to_json(FileStat{.metadata = sample_metadata()}),
       R"({"metadata":)" + kMetadataJson + R"(,"created_unix_ms":null,"sha256":null,"line_count":null})"},
      {"stat with extras",
       to_json(FileStat{.metadata = sample_metadata(), .created_unix_ms = 1, .sha256 = "ab", .line_count = 0}),
       R"({"metadata":)" + kMetadataJson + R"(,"created_unix_ms":1,"sha256":"ab","line_count":0})"},
      {"empty listing", to_json(DirectoryListing{.path = "/w"}), R"({"path":"/w","entries":[],"truncated":false})"},
      {"listing", to_json(DirectoryListing{.path = "/w", .entries = {sample_metadata()}, .truncated = true}),
       R"({"path":"/w","entries":[)" + kMetadataJson + R"(],"truncated":true})"},
      {"byte read", to_json(byte_read()), kByteReadJson},
      {"line read",
       to_json(FileRead{.path = "/w/a",
                        .content = "b\n",
                        .truncated = false,
                        .start_line = 2,
                        .end_line = 2,
                        .total_lines = 3,
                        .sha256 = "ff"}),
       R"({"path":"/w/a","content":"b\n","truncated":false,"start_line":2,"end_line":2,"total_lines":3,)"
       R"("sha256":"ff"})"},
      {"batch item read", to_json(FileBatchItem{.path = "a.txt", .read = byte_read()}),
       R"({"path":"a.txt","read":)" + kByteReadJson + R"(,"error":null,"blocked":null})"},
      {"batch item error", to_json(FileBatchItem{.path = "b", .error = "not found"}),
       R"({"path":"b","read":null,"error":"not found","blocked":null})"},
      {"batch item blocked", to_json(FileBatchItem{.path = "~/.ssh/id", .blocked = SecurityBlockKind::protected_path}),
       R"({"path":"~/.ssh/id","read":null,"error":null,"blocked":"protected_path"})"},
      {"patch",
       to_json(FilePatchResult{
           .metadata = sample_metadata(), .before_sha256 = "b0", .after_sha256 = "a1", .replacements = 3}),
       R"({"metadata":)" + kMetadataJson + R"(,"before_sha256":"b0","after_sha256":"a1","replacements":3})"},
      {"mutation", to_json(PathMutationResult{.path = "/w/d", .kind = FileKind::directory}),
       R"({"path":"/w/d","kind":"directory"})"},
      {"work context outside a repository", to_json(WorkContext{.path = "/w", .kind = FileKind::directory}),
       R"({"path":"/w","kind":"directory","version_control":null,"managed_processes":[],"searches":[],)"
       R"("terminals":[]})"},
      {"work context in a repository",
       to_json(WorkContext{.path = "/w/a.txt",
                           .kind = FileKind::file,
                           .version_control = VersionControlContext{.system = "git", .root = "/w", .revision = "c0"},
                           .managed_processes = {running_process()},
                           .searches = {running_search()},
                           .terminals = {exited_terminal()}}),
       R"({"path":"/w/a.txt","kind":"file","version_control":{"system":"git","root":"/w","branch":null,)"
       R"("revision":"c0"},"managed_processes":[)" +
           kRunningProcessJson + R"(],"searches":[)" + kRunningSearchJson + R"(],"terminals":[)" + kExitedTerminalJson +
           "]}"},
  });
}

// Covers extreme integers: the top of the unsigned 32-bit range for pid, the lowest signed 32-bit
// exit code and the top of the unsigned 64-bit range for a completion time.
TEST(ResultRecordsJson, ProcessRecordsWriteEveryKeyInOrderWithNulls) {
  // Only pid, name and status are set. The expected JSON shows the optional parent and paths as
  // null and the numeric counters as 0.
  expect_all({
      {"process without parent or paths", to_json(ProcessInfo{.pid = 4294967295u, .name = "init", .status = "Sleep"}),
       R"({"pid":4294967295,"parent_pid":null,"name":"init","executable":null,"working_directory":null,)"
       R"("status":"Sleep","memory_bytes":0,"virtual_memory_bytes":0,"start_time_unix_seconds":0,)"
       R"("run_time_seconds":0})"},
      {"listing",
       to_json(ProcessListing{.processes = {ProcessInfo{.pid = 7,
                                                        .parent_pid = 1,
                                                        .name = "zsh",
                                                        .executable = "/bin/zsh",
                                                        .working_directory = "/w",
                                                        .status = "Run",
                                                        .memory_bytes = 1,
                                                        .virtual_memory_bytes = 2,
                                                        .start_time_unix_seconds = 3,
                                                        .run_time_seconds = 4}},
                              .truncated = true}),
       R"({"processes":[{"pid":7,"parent_pid":1,"name":"zsh","executable":"/bin/zsh","working_directory":"/w",)"
       R"("status":"Run","memory_bytes":1,"virtual_memory_bytes":2,"start_time_unix_seconds":3,)"
       R"("run_time_seconds":4}],"truncated":true})"},
      {"execution killed at its time-out",
       to_json(ProcessExecution{.stdout_text = "partial", .timed_out = true, .stdout_truncated = true}),
       R"({"exit_code":null,"stdout":"partial","stderr":"","timed_out":true,"stdout_truncated":true,)"
       R"("stderr_truncated":false})"},
      {"execution with a negative exit code", to_json(ProcessExecution{.exit_code = -2147483647 - 1}),
       R"({"exit_code":-2147483648,"stdout":"","stderr":"","timed_out":false,"stdout_truncated":false,)"
       R"("stderr_truncated":false})"},
      {"running managed process", to_json(running_process()), kRunningProcessJson},
      {"stopped managed process",
       to_json(ManagedProcessInfo{.process_id = "p",
                                  .program = "x",
                                  .status = ManagedProcessStatus::stopped,
                                  .exit_code = 143,
                                  .created_unix_ms = 1,
                                  .completed_unix_ms = 2}),
       R"({"process_id":"p","program":"x","status":"stopped","exit_code":143,"created_unix_ms":1,)"
       R"("completed_unix_ms":2})"},
      {"managed process read", to_json(process_read()), kProcessReadJson},
      {"batch with a child never started", to_json(queued_batch()), kQueuedBatchJson},
      {"finished batch",
       to_json(ProcessBatchInfo{.batch_id = "b",
                                .status = ProcessBatchStatus::failed,
                                .concurrency = 1,
                                .created_unix_ms = 1,
                                .completed_unix_ms = 18446744073709551615ull,
                                .children = {{"c1", "a", ProcessBatchChildStatus::exited, 0},
                                             {"c2", "b", ProcessBatchChildStatus::start_failed, std::nullopt}}}),
       R"({"batch_id":"b","status":"failed","concurrency":1,"created_unix_ms":1,)"
       R"("completed_unix_ms":18446744073709551615,"children":[{"process_id":"c1","program":"a","status":"exited",)"
       R"("exit_code":0},{"process_id":"c2","program":"b","status":"start_failed","exit_code":null}]})"},
  });
}

// Unset fields fall back to defaults visible in the expected text: counters and created time 0,
// SearchMatch kind "file" and TerminalInfo status "running".
TEST(ResultRecordsJson, SearchAndTerminalRecordsWriteEveryKeyInOrderWithNulls) {
  expect_all({
      {"running search", to_json(running_search()), kRunningSearchJson},
      {"failed search",
       to_json(SearchInfo{.search_id = "s",
                          .root = "/",
                          .search_type = SearchType::files,
                          .query = "q",
                          .status = SearchStatus::error,
                          .truncated = true,
                          .error = "walk failed"}),
       R"({"search_id":"s","root":"/","search_type":"files","query":"q","status":"error","matched":0,"scanned":0,)"
       R"("truncated":true,"created_unix_ms":0,"error":"walk failed"})"},
      {"name match", to_json(SearchMatch{.path = "/w/d", .kind = FileKind::directory}),
       R"({"path":"/w/d","kind":"directory","line_number":null,"preview":null})"},
      {"content match", to_json(SearchMatch{.path = "/w/a", .line_number = 4, .preview = "x\ntodo\ny"}),
       R"({"path":"/w/a","kind":"file","line_number":4,"preview":"x\ntodo\ny"})"},
      {"empty page of a running search", to_json(empty_running_page()), kEmptyRunningPageJson},
      {"search results",
       to_json(SearchResults{.root = "/w", .query = "a", .matches = {SearchMatch{.path = "/w/a"}}, .scanned = 5}),
       R"({"root":"/w","query":"a","matches":[{"path":"/w/a","kind":"file","line_number":null,"preview":null}],)"
       R"("scanned":5,"truncated":false})"},
      {"terminal", to_json(exited_terminal()), kExitedTerminalJson},
      {"running terminal", to_json(TerminalInfo{.session_id = "t", .shell = "/bin/sh", .cwd = "/"}),
       R"({"session_id":"t","shell":"/bin/sh","cwd":"/","status":"running","exit_code":null,"created_unix_ms":0})"},
      {"terminal read", to_json(terminal_read()), kTerminalReadJson},
  });
}

// to_json on a bare enumerator writes its name as a quoted JSON string. Every enumerator listed is
// checked against that spelling.
TEST(ResultRecordsJson, EnumerationsWriteTheirNames) {
  // Cases are collected first and checked together at the end, so one failure does not hide the
  // others.
  std::vector<Case> cases;
  // The generic parameter lets one lambda serve every enumeration type. Expected text is just the
  // name in quotes, which holds only because these names need no escaping.
  auto add = [&](auto value, std::string name) { cases.push_back({name, to_json(value), "\"" + name + "\""}); };
  add(SecurityBlockKind::protected_path, "protected_path");
  add(SecurityBlockKind::authentication_secret, "authentication_secret");
  add(SecurityBlockKind::policy_isolation, "policy_isolation");
  add(SecurityBlockKind::security_contract_required, "security_contract_required");
  add(FileKind::file, "file");
  add(FileKind::directory, "directory");
  add(FileKind::symlink, "symlink");
  add(FileKind::other, "other");
  add(SearchType::files, "files");
  add(SearchType::content, "content");
  add(WriteMode::rewrite, "rewrite");
  add(WriteMode::append, "append");
  // The managed-process and terminal statuses share these three names, so each tuple checks both
  // enumerations against one spelling. name is a const char* that add converts to std::string.
  for (auto [managed, terminal, name] : {std::tuple{ManagedProcessStatus::running, TerminalStatus::running, "running"},
                                         {ManagedProcessStatus::exited, TerminalStatus::exited, "exited"},
                                         {ManagedProcessStatus::stopped, TerminalStatus::stopped, "stopped"}}) {
    add(managed, name);
    add(terminal, name);
  }
  // Batch and child statuses reuse words such as running and cancelled, but each enumeration's
  // spelling is checked on its own.
  add(ProcessBatchStatus::running, "running");
  add(ProcessBatchStatus::succeeded, "succeeded");
  add(ProcessBatchStatus::failed, "failed");
  add(ProcessBatchStatus::cancelled, "cancelled");
  add(ProcessBatchChildStatus::queued, "queued");
  add(ProcessBatchChildStatus::running, "running");
  add(ProcessBatchChildStatus::exited, "exited");
  add(ProcessBatchChildStatus::start_failed, "start_failed");
  add(ProcessBatchChildStatus::cancelled, "cancelled");
  add(SearchStatus::running, "running");
  add(SearchStatus::completed, "completed");
  add(SearchStatus::stopped, "stopped");
  add(SearchStatus::error, "error");
  expect_all(cases);
}

// Every kind opens with "kind" and then its fields, records nested under their own key.
TEST(JobResultJson, EveryKindWritesKindThenItsFieldsInOrder) {
  // Yields the opening brace and kind key without a closing brace, so each expectation appends the
  // variant's fields and then closes the object.
  auto kind = [](std::string_view name) { return R"({"kind":")" + std::string(name) + "\""; };
  const std::string health_json = to_json(health("c"));
  const std::string stat_json = to_json(FileStat{.metadata = sample_metadata()});
  const std::string patch_json = to_json(FilePatchResult{.metadata = sample_metadata()});
  // Written out in full rather than through to_json, so the copied and removed cases also pin the
  // mutation record itself.
  const std::string mutation_json = R"({"path":"/w/x","kind":"other"})";
  const std::string results_json = to_json(SearchResults{.root = "/w"});
  const std::string process_json = to_json(ProcessInfo{.pid = 1});
  const std::string execution_json = to_json(ProcessExecution{.exit_code = 0});
  const std::string context_json = to_json(WorkContext{.path = "/w"});
  // One record serves both path_copied and path_removed, so only the kind value and not the
  // payload differs between them.
  const PathMutationResult mutation{.path = "/w/x", .kind = FileKind::other};

  // Each variant nests its payload under a key of its own. Variants that also carry a flag or
  // count, such as reused or bytes_written, write it after the payload. Blocked and error results
  // come from the R::blocked and R::error helpers.
  expect_all({
      {"health", to_json(R(R::Health{health("c")})), kind("health") + R"(,"report":)" + health_json + "}"},
      {"metadata", to_json(R(R::Metadata{sample_metadata()})),
       kind("metadata") + R"(,"metadata":)" + kMetadataJson + "}"},
      {"file_stat", to_json(R(R::FileStat{FileStat{.metadata = sample_metadata()}})),
       kind("file_stat") + R"(,"stat":)" + stat_json + "}"},
      {"directory", to_json(R(R::Directory{DirectoryListing{.path = "/w"}})),
       kind("directory") + R"(,"listing":{"path":"/w","entries":[],"truncated":false}})"},
      {"file", to_json(R(R::File{byte_read()})), kind("file") + R"(,"read":)" + kByteReadJson + "}"},
      {"files", to_json(R(R::Files{{FileBatchItem{.path = "p", .error = "e"}}})),
       kind("files") + R"(,"files":[{"path":"p","read":null,"error":"e","blocked":null}]})"},
      {"files empty", to_json(R(R::Files{})), kind("files") + R"(,"files":[]})"},
      {"file_patched", to_json(R(R::FilePatched{FilePatchResult{.metadata = sample_metadata()}})),
       kind("file_patched") + R"(,"patch":)" + patch_json + "}"},
      {"files_patched", to_json(R(R::FilesPatched{{FilePatchResult{.metadata = sample_metadata()}}})),
       kind("files_patched") + R"(,"patches":[)" + patch_json + "]}"},
      {"path_copied", to_json(R(R::PathCopied{mutation})), kind("path_copied") + R"(,"result":)" + mutation_json + "}"},
      {"path_removed", to_json(R(R::PathRemoved{mutation})),
       kind("path_removed") + R"(,"result":)" + mutation_json + "}"},
      {"work_context", to_json(R(R::WorkContext{WorkContext{.path = "/w"}})),
       kind("work_context") + R"(,"context":)" + context_json + "}"},
      {"search", to_json(R(R::Search{SearchResults{.root = "/w"}})),
       kind("search") + R"(,"results":)" + results_json + "}"},
      {"processes", to_json(R(R::Processes{})),
       kind("processes") + R"(,"listing":{"processes":[],"truncated":false}})"},
      {"process", to_json(R(R::Process{ProcessInfo{.pid = 1}})),
       kind("process") + R"(,"process":)" + process_json + "}"},
      {"process_execution", to_json(R(R::ProcessExecution{ProcessExecution{.exit_code = 0}})),
       kind("process_execution") + R"(,"execution":)" + execution_json + "}"},
      {"process_started", to_json(R(R::ProcessStarted{running_process(), true})),
       kind("process_started") + R"(,"process":)" + kRunningProcessJson + R"(,"reused":true})"},
      {"process_batch_started", to_json(R(R::ProcessBatchStarted{queued_batch(), false})),
       kind("process_batch_started") + R"(,"batch":)" + kQueuedBatchJson + R"(,"reused":false})"},
      {"process_batch_status", to_json(R(R::ProcessBatchStatus{queued_batch()})),
       kind("process_batch_status") + R"(,"batch":)" + kQueuedBatchJson + "}"},
      {"process_batch_stopped", to_json(R(R::ProcessBatchStopped{queued_batch()})),
       kind("process_batch_stopped") + R"(,"batch":)" + kQueuedBatchJson + "}"},
      {"process_status", to_json(R(R::ProcessStatus{running_process()})),
       kind("process_status") + R"(,"process":)" + kRunningProcessJson + "}"},
      {"process_read", to_json(R(R::ProcessRead{process_read()})),
       kind("process_read") + R"(,"read":)" + kProcessReadJson + "}"},
      {"process_stopped", to_json(R(R::ProcessStopped{process_read()})),
       kind("process_stopped") + R"(,"read":)" + kProcessReadJson + "}"},
      {"managed_processes", to_json(R(R::ManagedProcesses{{running_process()}})),
       kind("managed_processes") + R"(,"processes":[)" + kRunningProcessJson + "]}"},
      {"search_started without a first page", to_json(R(R::SearchStarted{running_search(), std::nullopt})),
       kind("search_started") + R"(,"search":)" + kRunningSearchJson + R"(,"first_page":null})"},
      {"search_started with a first page", to_json(R(R::SearchStarted{running_search(), empty_running_page()})),
       kind("search_started") + R"(,"search":)" + kRunningSearchJson + R"(,"first_page":)" + kEmptyRunningPageJson +
           "}"},
      {"search_read", to_json(R(R::SearchRead{empty_running_page()})),
       kind("search_read") + R"(,"read":)" + kEmptyRunningPageJson + "}"},
      {"search_stopped", to_json(R(R::SearchStopped{empty_running_page()})),
       kind("search_stopped") + R"(,"read":)" + kEmptyRunningPageJson + "}"},
      {"searches", to_json(R(R::Searches{{running_search()}})),
       kind("searches") + R"(,"searches":[)" + kRunningSearchJson + "]}"},
      {"terminals", to_json(R(R::Terminals{{exited_terminal()}})),
       kind("terminals") + R"(,"sessions":[)" + kExitedTerminalJson + "]}"},
      {"terminal_started", to_json(R(R::TerminalStarted{exited_terminal()})),
       kind("terminal_started") + R"(,"session":)" + kExitedTerminalJson + "}"},
      {"terminal_write", to_json(R(R::TerminalWrite{"t1", 18446744073709551615ull})),
       R"({"kind":"terminal_write","session_id":"t1","bytes_written":18446744073709551615})"},
      {"terminal_read", to_json(R(R::TerminalRead{terminal_read()})),
       kind("terminal_read") + R"(,"read":)" + kTerminalReadJson + "}"},
      {"terminal_interacted", to_json(R(R::TerminalInteracted{terminal_read(), 3})),
       kind("terminal_interacted") + R"(,"read":)" + kTerminalReadJson + R"(,"bytes_written":3})"},
      {"terminal_stopped", to_json(R(R::TerminalStopped{terminal_read()})),
       kind("terminal_stopped") + R"(,"read":)" + kTerminalReadJson + "}"},
      {"security_blocked", to_json(R::blocked(SecurityBlockKind::authentication_secret)),
       R"({"kind":"security_blocked","category":"authentication_secret"})"},
      {"error", to_json(R::error("device is busy; retry shortly")),
       R"({"kind":"error","message":"device is busy; retry shortly"})"},
  });
}

// Text from files or processes may be arbitrary bytes. The writer must escape JSON's special
// characters and still produce valid UTF-8 output.
TEST(JobResultJson, StringsAreEscapedAndNeverInvalidUtf8) {
  // Content read from a file or a process may hold any bytes.
  const std::string raw = std::string("q\"b\\s/\n\t\x01\x1f", 10) + "\xC3\xA9" + std::string("\0", 1) + "\xFF\xC3";
  // stderr holds only bytes that are not well-formed UTF-8, so all of them must be repaired.
  const std::string json =
      to_json(R(R::ProcessExecution{ProcessExecution{.stdout_text = raw, .stderr_text = "\xED\xA0\x80"}}));
  EXPECT_EQ(
      json,
      std::string(R"({"kind":"process_execution","execution":{"exit_code":null,"stdout":"q\"b\\s/\n\t\u0001\u001f)") +
          "\xC3\xA9" + R"(\u0000)" + "\xEF\xBF\xBD\xEF\xBF\xBD" + R"(","stderr":")" +
          "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" +
          R"(","timed_out":false,"stdout_truncated":false,"stderr_truncated":false}})");
  // Checks the whole document, not just the string values, against the shared UTF-8 validator.
  EXPECT_TRUE(text::is_valid_utf8(json));
}

// The estimate sizes the output buffer; it is exact for text without escapes,
// so one reservation suffices.
TEST(JobResultJson, SizeEstimateMatchesTextWithoutEscapes) {
  // The cases mix present and absent optionals, an omitted key, empty and non-empty arrays,
  // extreme integers and an empty error message, all without characters that need escaping.
  const std::vector<JobResult> results = {
      R::Health{health("secret-firewall-v1")},
      R::Health{health(std::nullopt)},
      R::Files{{FileBatchItem{.path = "a", .read = byte_read()}, FileBatchItem{.path = "b", .error = "e"},
                FileBatchItem{.path = "c", .blocked = SecurityBlockKind::policy_isolation}}},
      R::Files{},
      R::SearchStarted{running_search(), empty_running_page()},
      R::SearchStarted{running_search(), std::nullopt},
      R::ProcessExecution{ProcessExecution{.exit_code = -2147483647 - 1, .stdout_text = "x"}},
      R::ProcessBatchStarted{queued_batch(), true},
      R::TerminalInteracted{terminal_read(), 18446744073709551615ull},
      R::WorkContext{WorkContext{.path = "/w",
                                 .version_control = VersionControlContext{.system = "git", .root = "/w"},
                                 .managed_processes = {running_process(), running_process()},
                                 .terminals = {exited_terminal()}}},
      R::Processes{ProcessListing{.processes = {ProcessInfo{.pid = 0, .parent_pid = 10}}}},
      R::error(""),
  };
  // The estimate must equal the written length exactly. The JSON is streamed on failure, so the
  // mismatching variant is visible.
  for (const auto& r : results) EXPECT_EQ(json_size_estimate(r), to_json(r).size()) << to_json(r);
}

// A large batch read is written with one buffer allocation: the size
// estimate covers it, so the content is copied into the output exactly once.
TEST(JobResultJson, LargeReadIsWrittenIntoOneReservedBuffer) {
  // Each item's content is 64 * 1024 'x' bytes, and the 16 items together exceed the 1 << 20 bound
  // checked below.
  std::vector<FileBatchItem> items;
  for (int i = 0; i < 16; ++i) {
    FileRead read{.path = "/w/f" + std::to_string(i),
                  .content = std::string(64 * 1024, 'x'),
                  .total_lines = 1,
                  .sha256 = std::string(64, 'e')};
    // Moving the read avoids an extra copy of the 64 KiB content before the test starts.
    items.push_back({.path = "f" + std::to_string(i), .read = std::move(read)});
  }
  // A blocked item and an error item follow the large reads, so every FileBatchItem form appears
  // in the estimate.
  items.push_back({.path = "g", .blocked = SecurityBlockKind::protected_path});
  items.push_back({.path = "h", .error = "No such file or directory (os error 2)"});
  const JobResult result = R::Files{std::move(items)};

  // Stands for a message envelope already in the buffer; the writer has to append after it rather
  // than overwrite it.
  std::string out = R"({"type":"job_result","payload":{"job_id":"j-1","result":)";
  // Asks the string to drop spare capacity, so the capacity checked later reflects the writer's
  // own reservation. The request is non-binding.
  out.shrink_to_fit();
  // Remembered so the appended part can be measured and compared on its own.
  const std::size_t prefix = out.size();
  // The writer appends into out, which it holds by reference, so capacity and size are read from
  // out afterwards.
  JsonWriter w(out);
  w.value(result);
  // Captured once the value is written, so it reflects every allocation made while writing.
  const std::size_t capacity_after_reserve = out.capacity();
  // The appended length must equal the estimate, which is why reserving that much beforehand
  // avoids regrowth.
  EXPECT_EQ(out.size() - prefix, json_size_estimate(result));
  EXPECT_GE(out.size(), std::size_t{1} << 20);
  // Capacity within 128 bytes of the final size means the buffer was sized once from the estimate
  // rather than grown geometrically.
  EXPECT_LE(capacity_after_reserve, out.size() + 128);
  // The text is the same as the unreserved form's.
  EXPECT_EQ(out.substr(prefix), to_json(result));
}

}  // namespace
}  // namespace palix::protocol
