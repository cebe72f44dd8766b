/*
 * Turns job results into compact JSON and predicts how long that JSON will be before it is
 * written. Each record type has a `fields` overload that passes every member and its key to a
 * visitor. `write_record` uses that visitor to drive a `JsonWriter`, and `SizeEstimate` uses it to
 * count bytes, so adding a member to a `fields` list changes the output and the estimate together.
 * The public `write_json` overloads only forward to `write_record`. The `JobResult` overload
 * reserves buffer space from `json_size_estimate` first, then writes "kind" and the active
 * alternative's members.
 */
#include "protocol/results.h"

#include <concepts>

namespace palix::protocol {

namespace {

// Each record lists its members once, in wire order; the same list drives the
// writer and the size estimate. `visit(key, value)` is called per member.

/// The one optional member that is left out rather than written as null.
struct OmitWhenAbsent {
  // Held by reference, so the wrapper is valid only during the visitor call that receives it. Each
  // `fields` call builds it on the spot, so it never outlives the record.
  const std::optional<std::string>& value;
};

template <class V>
void fields(const HealthReport& r, V&& visit) {
  visit("name", r.name);
  visit("version", r.version);
  visit("protocol", r.protocol);
  visit("commit", r.commit);
  // Wrapping the optional is what makes `write_record` call `field_or_omit` and `SizeEstimate`
  // skip both key and comma. A bare optional here would be written as null instead.
  visit("securityContract", OmitWhenAbsent{r.security_contract});
  visit("pid", r.pid);
  visit("os", r.os);
  visit("arch", r.arch);
}

template <class V>
void fields(const FileMetadata& r, V&& visit) {
  visit("path", r.path);
  visit("name", r.name);
  visit("kind", r.kind);
  visit("size", r.size);
  visit("readonly", r.readonly);
  visit("modified_unix_ms", r.modified_unix_ms);
}

template <class V>
void fields(const FileStat& r, V&& visit) {
  // A nested record: the writer emits it as an inner object, and `SizeEstimate` counts it through
  // its Record overload.
  visit("metadata", r.metadata);
  visit("created_unix_ms", r.created_unix_ms);
  visit("sha256", r.sha256);
  visit("line_count", r.line_count);
}

template <class V>
void fields(const DirectoryListing& r, V&& visit) {
  visit("path", r.path);
  visit("entries", r.entries);
  visit("truncated", r.truncated);
}

template <class V>
void fields(const FileRead& r, V&& visit) {
  visit("path", r.path);
  visit("content", r.content);
  visit("truncated", r.truncated);
  visit("start_line", r.start_line);
  visit("end_line", r.end_line);
  visit("total_lines", r.total_lines);
  visit("sha256", r.sha256);
}

template <class V>
void fields(const FileBatchItem& r, V&& visit) {
  visit("path", r.path);
  // All three optionals are visited on every item, so the two unset ones appear as null rather
  // than being left out.
  visit("read", r.read);
  visit("error", r.error);
  visit("blocked", r.blocked);
}

template <class V>
void fields(const FilePatchResult& r, V&& visit) {
  visit("metadata", r.metadata);
  visit("before_sha256", r.before_sha256);
  visit("after_sha256", r.after_sha256);
  visit("replacements", r.replacements);
}

template <class V>
void fields(const PathMutationResult& r, V&& visit) {
  visit("path", r.path);
  visit("kind", r.kind);
}

template <class V>
void fields(const VersionControlContext& r, V&& visit) {
  visit("system", r.system);
  visit("root", r.root);
  visit("branch", r.branch);
  visit("revision", r.revision);
}

template <class V>
void fields(const WorkContext& r, V&& visit) {
  visit("path", r.path);
  visit("kind", r.kind);
  visit("version_control", r.version_control);
  visit("managed_processes", r.managed_processes);
  visit("searches", r.searches);
  visit("terminals", r.terminals);
}

template <class V>
void fields(const ProcessInfo& r, V&& visit) {
  visit("pid", r.pid);
  visit("parent_pid", r.parent_pid);
  visit("name", r.name);
  visit("executable", r.executable);
  visit("working_directory", r.working_directory);
  visit("status", r.status);
  visit("memory_bytes", r.memory_bytes);
  visit("virtual_memory_bytes", r.virtual_memory_bytes);
  visit("start_time_unix_seconds", r.start_time_unix_seconds);
  visit("run_time_seconds", r.run_time_seconds);
}

template <class V>
void fields(const ProcessListing& r, V&& visit) {
  visit("processes", r.processes);
  visit("truncated", r.truncated);
}

template <class V>
void fields(const ProcessExecution& r, V&& visit) {
  visit("exit_code", r.exit_code);
  // The wire key differs from the member name; the same applies to "stderr" on the next line and
  // in `ManagedProcessRead`.
  visit("stdout", r.stdout_text);
  visit("stderr", r.stderr_text);
  visit("timed_out", r.timed_out);
  visit("stdout_truncated", r.stdout_truncated);
  visit("stderr_truncated", r.stderr_truncated);
}

template <class V>
void fields(const ManagedProcessInfo& r, V&& visit) {
  visit("process_id", r.process_id);
  visit("program", r.program);
  visit("status", r.status);
  visit("exit_code", r.exit_code);
  visit("created_unix_ms", r.created_unix_ms);
  visit("completed_unix_ms", r.completed_unix_ms);
}

template <class V>
void fields(const ManagedProcessRead& r, V&& visit) {
  visit("process", r.process);
  visit("stdout", r.stdout_text);
  visit("stderr", r.stderr_text);
  visit("stdout_truncated", r.stdout_truncated);
  visit("stderr_truncated", r.stderr_truncated);
  visit("stdout_cursor", r.stdout_cursor);
  visit("stderr_cursor", r.stderr_cursor);
  visit("stdout_available_from", r.stdout_available_from);
  visit("stderr_available_from", r.stderr_available_from);
  visit("has_more", r.has_more);
}

template <class V>
void fields(const ProcessBatchChild& r, V&& visit) {
  visit("process_id", r.process_id);
  visit("program", r.program);
  visit("status", r.status);
  visit("exit_code", r.exit_code);
}

template <class V>
void fields(const ProcessBatchInfo& r, V&& visit) {
  visit("batch_id", r.batch_id);
  visit("status", r.status);
  visit("concurrency", r.concurrency);
  visit("created_unix_ms", r.created_unix_ms);
  visit("completed_unix_ms", r.completed_unix_ms);
  visit("children", r.children);
}

template <class V>
void fields(const SearchInfo& r, V&& visit) {
  visit("search_id", r.search_id);
  visit("root", r.root);
  visit("search_type", r.search_type);
  visit("query", r.query);
  visit("status", r.status);
  visit("matched", r.matched);
  visit("scanned", r.scanned);
  visit("truncated", r.truncated);
  visit("created_unix_ms", r.created_unix_ms);
  visit("error", r.error);
}

template <class V>
void fields(const SearchMatch& r, V&& visit) {
  visit("path", r.path);
  visit("kind", r.kind);
  visit("line_number", r.line_number);
  visit("preview", r.preview);
}

template <class V>
void fields(const SearchRead& r, V&& visit) {
  visit("search", r.search);
  visit("matches", r.matches);
  visit("offset", r.offset);
  visit("has_more", r.has_more);
}

template <class V>
void fields(const SearchResults& r, V&& visit) {
  visit("root", r.root);
  visit("query", r.query);
  visit("matches", r.matches);
  visit("scanned", r.scanned);
  visit("truncated", r.truncated);
}

template <class V>
void fields(const TerminalInfo& r, V&& visit) {
  visit("session_id", r.session_id);
  visit("shell", r.shell);
  visit("cwd", r.cwd);
  visit("status", r.status);
  visit("exit_code", r.exit_code);
  visit("created_unix_ms", r.created_unix_ms);
}

template <class V>
void fields(const TerminalRead& r, V&& visit) {
  visit("session", r.session);
  visit("output", r.output);
  visit("truncated", r.truncated);
  visit("cursor", r.cursor);
  visit("available_from", r.available_from);
  visit("has_more", r.has_more);
}

// The fields of each result kind, written after "kind".
using K = JobResult;
template <class V>
void fields(const K::Health& k, V&& visit) {
  visit("report", k.report);
}
template <class V>
void fields(const K::Metadata& k, V&& visit) {
  visit("metadata", k.metadata);
}
template <class V>
void fields(const K::FileStat& k, V&& visit) {
  visit("stat", k.stat);
}
template <class V>
void fields(const K::Directory& k, V&& visit) {
  visit("listing", k.listing);
}
template <class V>
void fields(const K::File& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::Files& k, V&& visit) {
  visit("files", k.files);
}
template <class V>
void fields(const K::FilePatched& k, V&& visit) {
  visit("patch", k.patch);
}
template <class V>
void fields(const K::FilesPatched& k, V&& visit) {
  visit("patches", k.patches);
}
template <class V>
void fields(const K::PathCopied& k, V&& visit) {
  visit("result", k.result);
}
template <class V>
void fields(const K::PathRemoved& k, V&& visit) {
  visit("result", k.result);
}
template <class V>
void fields(const K::WorkContext& k, V&& visit) {
  visit("context", k.context);
}
template <class V>
void fields(const K::Search& k, V&& visit) {
  visit("results", k.results);
}
template <class V>
void fields(const K::Processes& k, V&& visit) {
  visit("listing", k.listing);
}
template <class V>
void fields(const K::Process& k, V&& visit) {
  visit("process", k.process);
}
template <class V>
void fields(const K::ProcessExecution& k, V&& visit) {
  visit("execution", k.execution);
}
template <class V>
void fields(const K::ProcessStarted& k, V&& visit) {
  visit("process", k.process);
  visit("reused", k.reused);
}
template <class V>
void fields(const K::ProcessBatchStarted& k, V&& visit) {
  visit("batch", k.batch);
  visit("reused", k.reused);
}
template <class V>
void fields(const K::ProcessBatchStatus& k, V&& visit) {
  visit("batch", k.batch);
}
template <class V>
void fields(const K::ProcessBatchStopped& k, V&& visit) {
  visit("batch", k.batch);
}
template <class V>
void fields(const K::ProcessStatus& k, V&& visit) {
  visit("process", k.process);
}
template <class V>
void fields(const K::ProcessRead& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::ProcessStopped& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::ManagedProcesses& k, V&& visit) {
  visit("processes", k.processes);
}
template <class V>
void fields(const K::SearchStarted& k, V&& visit) {
  visit("search", k.search);
  // An optional record, so an absent first page is written as null and costs 4 bytes in the
  // estimate.
  visit("first_page", k.first_page);
}
template <class V>
void fields(const K::SearchRead& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::SearchStopped& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::Searches& k, V&& visit) {
  visit("searches", k.searches);
}
template <class V>
void fields(const K::Terminals& k, V&& visit) {
  visit("sessions", k.sessions);
}
template <class V>
void fields(const K::TerminalStarted& k, V&& visit) {
  visit("session", k.session);
}
template <class V>
void fields(const K::TerminalWrite& k, V&& visit) {
  visit("session_id", k.session_id);
  visit("bytes_written", k.bytes_written);
}
template <class V>
void fields(const K::TerminalRead& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::TerminalInteracted& k, V&& visit) {
  visit("read", k.read);
  visit("bytes_written", k.bytes_written);
}
template <class V>
void fields(const K::TerminalStopped& k, V&& visit) {
  visit("read", k.read);
}
template <class V>
void fields(const K::SecurityBlocked& k, V&& visit) {
  visit("category", k.category);
}
template <class V>
void fields(const K::Error& k, V&& visit) {
  visit("message", k.message);
}

// True for every type that has a `fields` overload. Strings, optionals, vectors, numbers and enums
// have none, so `SizeEstimate` picks their own overloads instead of the Record one.
template <class T>
concept Record = requires(const T& r) {
  fields(r, [](std::string_view, const auto&) {});
};

/// Writes one record's members between braces.
template <class T>
void write_record(JsonWriter& w, const T& r) {
  w.begin_object();
  // A template lambda, so `F` is the member's exact type and `if constexpr` can pick out the
  // `OmitWhenAbsent` wrapper at compile time.
  fields(r, [&w]<class F>(std::string_view key, const F& value) {
    if constexpr (std::is_same_v<F, OmitWhenAbsent>) {
      w.field_or_omit(key, value.value);
    } else {
      // Plain members, including absent optionals and nested records, all go through `field`.
      w.field(key, value);
    }
  });
  w.end_object();
}

/// Compact JSON size of a value, assuming strings need no escapes.
struct SizeEstimate {
  // Adds two quotes to the raw byte count. Escapes would only add characters, so for text that
  // needs them the estimate comes out short.
  std::size_t operator()(const std::string& s) const { return s.size() + 2; }
  // Matches the lengths of the literals `true` and `false`.
  std::size_t operator()(bool b) const { return b ? 4 : 5; }
  template <std::unsigned_integral T>
  std::size_t operator()(T n) const {
    return decimal_digits(n);
  }
  template <std::signed_integral T>
  std::size_t operator()(T n) const {
    // Converting to unsigned before negating gives the magnitude without signed overflow, even for
    // the most negative value. Example: n = -5 gives 0 - 18446744073709551611, which wraps to 5,
    // plus 1 for the minus sign.
    return n < 0 ? 1 + decimal_digits(0 - static_cast<uint64_t>(n)) : decimal_digits(static_cast<uint64_t>(n));
  }
  template <class E>
  requires std::is_enum_v<E> std::size_t operator()(E e) const { return wire_name(e).size() + 2; }
  template <class T>
  std::size_t operator()(const std::optional<T>& v) const {
    // An absent value counts as `null`, 4 bytes. A present one is measured as its inner type, so a
    // nested optional record recurses into the Record overload.
    return v ? (*this)(*v) : 4;
  }
  template <class T>
  std::size_t operator()(const std::vector<T>& items) const {
    // Two brackets plus one comma between each pair of items. Example: ["a","bc"] gives 2 + 1 + 3
    // + 4 = 10, its exact length.
    std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
    for (const auto& item : items) n += (*this)(item);
    return n;
  }
  template <Record T>
  std::size_t operator()(const T& r) const {
    std::size_t n = 2;
    bool first = true;
    fields(r, [&]<class F>(std::string_view key, const F& value) {
      std::size_t member;
      if constexpr (std::is_same_v<F, OmitWhenAbsent>) {
        // Returns before `first` is cleared, so an omitted leading member does not leave a stray
        // comma counted for the next one.
        if (!value.value) return;
        member = (*this)(*value.value);
      } else {
        member = (*this)(value);
      }
      // Each member costs a comma (except the first), the key, 3 bytes for its two quotes and the
      // colon, and its value. Example: {"pid":7} gives 2 + 0 + 3 + 3 + 1 = 9.
      n += (first ? 0 : 1) + key.size() + 3 + member;
      first = false;
    });
    return n;
  }
};

}  // namespace

// Every overload here forwards to `write_record`, so the member order on the wire is exactly the
// order of the matching `fields` list.
void write_json(JsonWriter& w, const HealthReport& v) { write_record(w, v); }
void write_json(JsonWriter& w, const FileMetadata& v) { write_record(w, v); }
void write_json(JsonWriter& w, const FileStat& v) { write_record(w, v); }
void write_json(JsonWriter& w, const DirectoryListing& v) { write_record(w, v); }
void write_json(JsonWriter& w, const FileRead& v) { write_record(w, v); }
void write_json(JsonWriter& w, const FileBatchItem& v) { write_record(w, v); }
void write_json(JsonWriter& w, const FilePatchResult& v) { write_record(w, v); }
void write_json(JsonWriter& w, const PathMutationResult& v) { write_record(w, v); }
void write_json(JsonWriter& w, const VersionControlContext& v) { write_record(w, v); }
void write_json(JsonWriter& w, const WorkContext& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ProcessInfo& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ProcessListing& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ProcessExecution& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ManagedProcessInfo& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ManagedProcessRead& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ProcessBatchChild& v) { write_record(w, v); }
void write_json(JsonWriter& w, const ProcessBatchInfo& v) { write_record(w, v); }
void write_json(JsonWriter& w, const SearchInfo& v) { write_record(w, v); }
void write_json(JsonWriter& w, const SearchMatch& v) { write_record(w, v); }
void write_json(JsonWriter& w, const SearchRead& v) { write_record(w, v); }
void write_json(JsonWriter& w, const SearchResults& v) { write_record(w, v); }
void write_json(JsonWriter& w, const TerminalInfo& v) { write_record(w, v); }
void write_json(JsonWriter& w, const TerminalRead& v) { write_record(w, v); }

// Starts from the fixed prefix, two braces, the 7 bytes of "kind": and the quoted name. Example:
// {"kind":"health"} gives 2 + 7 + 6 + 2 = 17 before any members are added.
std::size_t json_size_estimate(const JobResult& v) {
  // {"kind":"<name>"  ...  }
  std::size_t n = 2 + 7 + v.kind_name().size() + 2;
  std::visit(
      [&](const auto& kind) {
        // Every member pays for a leading comma, because "kind" always comes before it. None of
        // the kind-level `fields` lists uses `OmitWhenAbsent`, so no skip branch is needed here.
        fields(kind,
               [&]<class F>(std::string_view key, const F& value) { n += 1 + key.size() + 3 + SizeEstimate{}(value); });
      },
      v.value);
  return n;
}

void write_json(JsonWriter& w, const JobResult& v) {
  // The reservation below has to target the same string that `begin_object` and `field` append to,
  // which is why the writer's own buffer is fetched.
  std::string& out = w.buffer();
  // One allocation up front instead of repeated growth: a large read result
  // then lands in the buffer with a single copy. Escapes may still grow it.
  out.reserve(out.size() + json_size_estimate(v) + 64);
  w.begin_object();
  w.field("kind", v.kind_name());
  // Calls `fields` directly rather than `write_record`, because the object was already opened for
  // the "kind" member. This visitor has no omit branch, which holds only while no kind-level
  // `fields` list uses `OmitWhenAbsent`.
  std::visit(
      [&w](const auto& kind) { fields(kind, [&w](std::string_view key, const auto& value) { w.field(key, value); }); },
      v.value);
  // Closes the object opened before "kind". Nested records opened and closed their own braces
  // inside `field`.
  w.end_object();
}

}  // namespace palix::protocol
