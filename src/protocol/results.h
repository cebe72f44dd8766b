#pragma once
// The job result the agent sends for every job, and the records it carries.
// Plain values: each owns its texts, lists and nested records, so a result can
// be moved whole into its envelope and a manager's live record can be copied
// into an answer without sharing storage.
//
//   JobResult r = JobResult::File{FileRead{.path = p, .content = std::move(text)}};
//   JobResult e = JobResult::error("device is busy; retry shortly");
//   r.kind_name();  // "file"
//
// Every record is written as a JSON object with its members in declaration
// order; an absent optional is written as null (the one exception is
// `HealthReport::security_contract`, whose key is left out). `to_json(result)`
// gives the compact text; `JsonWriter::value(result)` writes it into a buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/common_types.h"
#include "protocol/json_writer.h"
#include "protocol/security_types.h"

namespace palix::protocol {

inline constexpr std::array<std::string_view, 4> kSecurityBlockKindNames = {
    "protected_path", "authentication_secret", "policy_isolation", "security_contract_required"};
constexpr std::string_view wire_name(SecurityBlockKind v) {
  return kSecurityBlockKindNames[static_cast<std::size_t>(v)];
}

// ---- Status enumerations (enumerator order is the wire index) ----

enum class ManagedProcessStatus { running = 0, exited = 1, stopped = 2 };
enum class TerminalStatus { running = 0, exited = 1, stopped = 2 };
enum class ProcessBatchStatus { running = 0, succeeded = 1, failed = 2, cancelled = 3 };
enum class ProcessBatchChildStatus { queued = 0, running = 1, exited = 2, start_failed = 3, cancelled = 4 };
enum class SearchStatus { running = 0, completed = 1, stopped = 2, error = 3 };

inline constexpr std::array<std::string_view, 3> kManagedProcessStatusNames = {"running", "exited", "stopped"};
inline constexpr std::array<std::string_view, 3> kTerminalStatusNames = {"running", "exited", "stopped"};
inline constexpr std::array<std::string_view, 4> kProcessBatchStatusNames = {"running", "succeeded", "failed",
                                                                             "cancelled"};
inline constexpr std::array<std::string_view, 5> kProcessBatchChildStatusNames = {"queued", "running", "exited",
                                                                                  "start_failed", "cancelled"};
inline constexpr std::array<std::string_view, 4> kSearchStatusNames = {"running", "completed", "stopped", "error"};

constexpr std::string_view wire_name(ManagedProcessStatus v) {
  return kManagedProcessStatusNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(TerminalStatus v) { return kTerminalStatusNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_name(ProcessBatchStatus v) {
  return kProcessBatchStatusNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(ProcessBatchChildStatus v) {
  return kProcessBatchChildStatusNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(SearchStatus v) { return kSearchStatusNames[static_cast<std::size_t>(v)]; }

// ---- Health and filesystem records ----

/// The answer to `health`.
struct HealthReport {
  std::string name;
  std::string version;
  std::string protocol;
  std::string commit;
  /// Written under the key "securityContract"; the key is left out when absent.
  std::optional<std::string> security_contract;
  uint32_t pid = 0;
  std::string os;
  std::string arch;

  bool operator==(const HealthReport&) const = default;
};

/// One filesystem entry.
struct FileMetadata {
  std::string path;
  std::string name;
  FileKind kind = FileKind::file;
  uint64_t size = 0;
  bool readonly = false;
  std::optional<uint64_t> modified_unix_ms;

  bool operator==(const FileMetadata&) const = default;
};

/// The answer to `stat_path`.
struct FileStat {
  FileMetadata metadata;
  std::optional<uint64_t> created_unix_ms;
  std::optional<std::string> sha256;
  std::optional<uint64_t> line_count;

  bool operator==(const FileStat&) const = default;
};

/// The answer to `list_directory`.
struct DirectoryListing {
  std::string path;
  std::vector<FileMetadata> entries;
  bool truncated = false;

  bool operator==(const DirectoryListing&) const = default;
};

/// The answer to `read_file`, and each successful item of `read_files`.
struct FileRead {
  std::string path;
  std::string content;
  bool truncated = false;
  std::optional<uint64_t> start_line;
  std::optional<uint64_t> end_line;
  std::optional<uint64_t> total_lines;
  std::optional<std::string> sha256;

  bool operator==(const FileRead&) const = default;
};

/// One item of `read_files`: exactly one of `read`, `error` and `blocked` is set.
struct FileBatchItem {
  /// The path as the request gave it.
  std::string path;
  std::optional<FileRead> read;
  std::optional<std::string> error;
  std::optional<SecurityBlockKind> blocked;

  bool operator==(const FileBatchItem&) const = default;
};

/// The answer to `patch_file`, and one per file of `patch_files`.
struct FilePatchResult {
  FileMetadata metadata;
  std::string before_sha256;
  std::string after_sha256;
  uint64_t replacements = 0;

  bool operator==(const FilePatchResult&) const = default;
};

/// The answer to `copy_path` and `remove_path`.
struct PathMutationResult {
  std::string path;
  FileKind kind = FileKind::file;

  bool operator==(const PathMutationResult&) const = default;
};

/// The git repository holding a work directory.
struct VersionControlContext {
  std::string system;
  std::string root;
  std::optional<std::string> branch;
  std::optional<std::string> revision;

  bool operator==(const VersionControlContext&) const = default;
};

// ---- Process, batch, search and terminal records ----

/// One entry of the operating system's process table.
struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> parent_pid;
  std::string name;
  std::optional<std::string> executable;
  std::optional<std::string> working_directory;
  /// The process table's name for the state, as free text.
  std::string status;
  uint64_t memory_bytes = 0;
  uint64_t virtual_memory_bytes = 0;
  uint64_t start_time_unix_seconds = 0;
  uint64_t run_time_seconds = 0;

  bool operator==(const ProcessInfo&) const = default;
};

/// The answer to `list_processes`.
struct ProcessListing {
  std::vector<ProcessInfo> processes;
  bool truncated = false;

  bool operator==(const ProcessListing&) const = default;
};

/// The answer to `run_process`.
struct ProcessExecution {
  std::optional<int32_t> exit_code;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool operator==(const ProcessExecution&) const = default;
};

/// One managed process, as its manager keeps it.
struct ManagedProcessInfo {
  std::string process_id;
  std::string program;
  ManagedProcessStatus status = ManagedProcessStatus::running;
  std::optional<int32_t> exit_code;
  uint64_t created_unix_ms = 0;
  std::optional<uint64_t> completed_unix_ms;

  bool operator==(const ManagedProcessInfo&) const = default;
};

/// The answer to `read_process` and `stop_process`. Positions are absolute
/// byte offsets in each output stream.
struct ManagedProcessRead {
  ManagedProcessInfo process;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  uint64_t stdout_cursor = 0;
  uint64_t stderr_cursor = 0;
  uint64_t stdout_available_from = 0;
  uint64_t stderr_available_from = 0;
  bool has_more = false;

  bool operator==(const ManagedProcessRead&) const = default;
};

/// One command of a batch.
struct ProcessBatchChild {
  std::string process_id;
  std::string program;
  ProcessBatchChildStatus status = ProcessBatchChildStatus::queued;
  std::optional<int32_t> exit_code;

  bool operator==(const ProcessBatchChild&) const = default;
};

/// One process batch, as its manager keeps it.
struct ProcessBatchInfo {
  std::string batch_id;
  ProcessBatchStatus status = ProcessBatchStatus::running;
  uint64_t concurrency = 0;
  uint64_t created_unix_ms = 0;
  std::optional<uint64_t> completed_unix_ms;
  /// In the request's command order.
  std::vector<ProcessBatchChild> children;

  bool operator==(const ProcessBatchInfo&) const = default;
};

/// One search session, as its manager keeps it.
struct SearchInfo {
  std::string search_id;
  std::string root;
  SearchType search_type = SearchType::files;
  std::string query;
  SearchStatus status = SearchStatus::running;
  uint64_t matched = 0;
  uint64_t scanned = 0;
  bool truncated = false;
  uint64_t created_unix_ms = 0;
  std::optional<std::string> error;

  bool operator==(const SearchInfo&) const = default;
};

/// One match of a search session or of `search_paths`; `line_number` and
/// `preview` are set for content matches only.
struct SearchMatch {
  std::string path;
  FileKind kind = FileKind::file;
  std::optional<uint64_t> line_number;
  std::optional<std::string> preview;

  bool operator==(const SearchMatch&) const = default;
};

/// One page of a search session.
struct SearchRead {
  SearchInfo search;
  std::vector<SearchMatch> matches;
  uint64_t offset = 0;
  bool has_more = false;

  bool operator==(const SearchRead&) const = default;
};

/// The answer to `search_paths`.
struct SearchResults {
  std::string root;
  std::string query;
  std::vector<SearchMatch> matches;
  uint64_t scanned = 0;
  bool truncated = false;

  bool operator==(const SearchResults&) const = default;
};

/// One terminal session, as its manager keeps it.
struct TerminalInfo {
  std::string session_id;
  std::string shell;
  std::string cwd;
  TerminalStatus status = TerminalStatus::running;
  std::optional<int32_t> exit_code;
  uint64_t created_unix_ms = 0;

  bool operator==(const TerminalInfo&) const = default;
};

/// The answer to `read_terminal`, `interact_terminal` and `stop_terminal`.
struct TerminalRead {
  TerminalInfo session;
  std::string output;
  bool truncated = false;
  uint64_t cursor = 0;
  uint64_t available_from = 0;
  bool has_more = false;

  bool operator==(const TerminalRead&) const = default;
};

/// The answer to `work_context`.
struct WorkContext {
  std::string path;
  FileKind kind = FileKind::file;
  std::optional<VersionControlContext> version_control;
  std::vector<ManagedProcessInfo> managed_processes;
  std::vector<SearchInfo> searches;
  std::vector<TerminalInfo> terminals;

  bool operator==(const WorkContext&) const = default;
};

// ---- The job result ----

/// The result of one job: one of 35 kinds, each a record of its own. The
/// variant index is the kind's wire index; `kind_name()` gives its JSON name.
struct JobResult {
  struct Health {
    HealthReport report;
    bool operator==(const Health&) const = default;
  };
  struct Metadata {
    FileMetadata metadata;
    bool operator==(const Metadata&) const = default;
  };
  struct FileStat {
    protocol::FileStat stat;
    bool operator==(const FileStat&) const = default;
  };
  struct Directory {
    DirectoryListing listing;
    bool operator==(const Directory&) const = default;
  };
  struct File {
    FileRead read;
    bool operator==(const File&) const = default;
  };
  struct Files {
    std::vector<FileBatchItem> files;
    bool operator==(const Files&) const = default;
  };
  struct FilePatched {
    FilePatchResult patch;
    bool operator==(const FilePatched&) const = default;
  };
  struct FilesPatched {
    std::vector<FilePatchResult> patches;
    bool operator==(const FilesPatched&) const = default;
  };
  struct PathCopied {
    PathMutationResult result;
    bool operator==(const PathCopied&) const = default;
  };
  struct PathRemoved {
    PathMutationResult result;
    bool operator==(const PathRemoved&) const = default;
  };
  struct WorkContext {
    protocol::WorkContext context;
    bool operator==(const WorkContext&) const = default;
  };
  struct Search {
    SearchResults results;
    bool operator==(const Search&) const = default;
  };
  struct Processes {
    ProcessListing listing;
    bool operator==(const Processes&) const = default;
  };
  struct Process {
    ProcessInfo process;
    bool operator==(const Process&) const = default;
  };
  struct ProcessExecution {
    protocol::ProcessExecution execution;
    bool operator==(const ProcessExecution&) const = default;
  };
  struct ProcessStarted {
    ManagedProcessInfo process;
    bool reused = false;
    bool operator==(const ProcessStarted&) const = default;
  };
  struct ProcessBatchStarted {
    ProcessBatchInfo batch;
    bool reused = false;
    bool operator==(const ProcessBatchStarted&) const = default;
  };
  struct ProcessBatchStatus {
    ProcessBatchInfo batch;
    bool operator==(const ProcessBatchStatus&) const = default;
  };
  struct ProcessBatchStopped {
    ProcessBatchInfo batch;
    bool operator==(const ProcessBatchStopped&) const = default;
  };
  struct ProcessStatus {
    ManagedProcessInfo process;
    bool operator==(const ProcessStatus&) const = default;
  };
  struct ProcessRead {
    ManagedProcessRead read;
    bool operator==(const ProcessRead&) const = default;
  };
  struct ProcessStopped {
    ManagedProcessRead read;
    bool operator==(const ProcessStopped&) const = default;
  };
  struct ManagedProcesses {
    std::vector<ManagedProcessInfo> processes;
    bool operator==(const ManagedProcesses&) const = default;
  };
  struct SearchStarted {
    SearchInfo search;
    /// Written as null when absent.
    std::optional<protocol::SearchRead> first_page;
    bool operator==(const SearchStarted&) const = default;
  };
  struct SearchRead {
    protocol::SearchRead read;
    bool operator==(const SearchRead&) const = default;
  };
  struct SearchStopped {
    protocol::SearchRead read;
    bool operator==(const SearchStopped&) const = default;
  };
  struct Searches {
    std::vector<SearchInfo> searches;
    bool operator==(const Searches&) const = default;
  };
  struct Terminals {
    std::vector<TerminalInfo> sessions;
    bool operator==(const Terminals&) const = default;
  };
  struct TerminalStarted {
    TerminalInfo session;
    bool operator==(const TerminalStarted&) const = default;
  };
  struct TerminalWrite {
    std::string session_id;
    uint64_t bytes_written = 0;
    bool operator==(const TerminalWrite&) const = default;
  };
  struct TerminalRead {
    protocol::TerminalRead read;
    bool operator==(const TerminalRead&) const = default;
  };
  struct TerminalInteracted {
    protocol::TerminalRead read;
    uint64_t bytes_written = 0;
    bool operator==(const TerminalInteracted&) const = default;
  };
  struct TerminalStopped {
    protocol::TerminalRead read;
    bool operator==(const TerminalStopped&) const = default;
  };
  struct SecurityBlocked {
    SecurityBlockKind category = SecurityBlockKind::protected_path;
    bool operator==(const SecurityBlocked&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Health, Metadata, FileStat, Directory, File, Files, FilePatched, FilesPatched,
                               PathCopied, PathRemoved, WorkContext, Search, Processes, Process, ProcessExecution,
                               ProcessStarted, ProcessBatchStarted, ProcessBatchStatus, ProcessBatchStopped,
                               ProcessStatus, ProcessRead, ProcessStopped, ManagedProcesses, SearchStarted, SearchRead,
                               SearchStopped, Searches, Terminals, TerminalStarted, TerminalWrite, TerminalRead,
                               TerminalInteracted, TerminalStopped, SecurityBlocked, Error>;

  /// The JSON names of the kinds, by wire index.
  static constexpr std::array<std::string_view, 35> kKindNames = {
      "health",
      "metadata",
      "file_stat",
      "directory",
      "file",
      "files",
      "file_patched",
      "files_patched",
      "path_copied",
      "path_removed",
      "work_context",
      "search",
      "processes",
      "process",
      "process_execution",
      "process_started",
      "process_batch_started",
      "process_batch_status",
      "process_batch_stopped",
      "process_status",
      "process_read",
      "process_stopped",
      "managed_processes",
      "search_started",
      "search_read",
      "search_stopped",
      "searches",
      "terminals",
      "terminal_started",
      "terminal_write",
      "terminal_read",
      "terminal_interacted",
      "terminal_stopped",
      "security_blocked",
      "error",
  };
  static_assert(std::variant_size_v<Variant> == kKindNames.size());

  Variant value;

  /// Built from any one kind: `JobResult r = JobResult::Error{"..."};`.
  template <class Kind>
  requires std::is_constructible_v<Variant, Kind&&> &&
      (!std::is_same_v<std::remove_cvref_t<Kind>, JobResult>)JobResult(Kind&& kind)
      : value(std::forward<Kind>(kind)) {}

  /// An `error` result with `message`.
  static JobResult error(std::string message) { return JobResult(Error{std::move(message)}); }
  /// A `security_blocked` result of `category`.
  static JobResult blocked(SecurityBlockKind category) { return JobResult(SecurityBlocked{category}); }

  /// The kind's wire index, 0 to 34.
  std::size_t kind_index() const { return value.index(); }
  /// The kind's JSON name, e.g. "terminal_write".
  std::string_view kind_name() const { return kKindNames[value.index()]; }

  template <class Kind>
  bool is() const {
    return std::holds_alternative<Kind>(value);
  }
  template <class Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&value);
  }
  template <class Kind>
  Kind* get_if() {
    return std::get_if<Kind>(&value);
  }

  bool operator==(const JobResult&) const = default;
};

// ---- JSON writing (found by `JsonWriter::value` and `to_json`) ----

void write_json(JsonWriter& w, const HealthReport& v);
void write_json(JsonWriter& w, const FileMetadata& v);
void write_json(JsonWriter& w, const FileStat& v);
void write_json(JsonWriter& w, const DirectoryListing& v);
void write_json(JsonWriter& w, const FileRead& v);
void write_json(JsonWriter& w, const FileBatchItem& v);
void write_json(JsonWriter& w, const FilePatchResult& v);
void write_json(JsonWriter& w, const PathMutationResult& v);
void write_json(JsonWriter& w, const VersionControlContext& v);
void write_json(JsonWriter& w, const WorkContext& v);
void write_json(JsonWriter& w, const ProcessInfo& v);
void write_json(JsonWriter& w, const ProcessListing& v);
void write_json(JsonWriter& w, const ProcessExecution& v);
void write_json(JsonWriter& w, const ManagedProcessInfo& v);
void write_json(JsonWriter& w, const ManagedProcessRead& v);
void write_json(JsonWriter& w, const ProcessBatchChild& v);
void write_json(JsonWriter& w, const ProcessBatchInfo& v);
void write_json(JsonWriter& w, const SearchInfo& v);
void write_json(JsonWriter& w, const SearchMatch& v);
void write_json(JsonWriter& w, const SearchRead& v);
void write_json(JsonWriter& w, const SearchResults& v);
void write_json(JsonWriter& w, const TerminalInfo& v);
void write_json(JsonWriter& w, const TerminalRead& v);
/// Writes {"kind":...,<fields>}. Reserves room for the whole result in the
/// writer's buffer first, so a large result is copied into it once.
void write_json(JsonWriter& w, const JobResult& v);

/// About how many bytes the compact JSON of `v` takes (exact for text without
/// escapes); used to size the output buffer once.
std::size_t json_size_estimate(const JobResult& v);

}  // namespace palix::protocol
