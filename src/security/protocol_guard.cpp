/*
 * Decides whether a job request or a finished job result carries an authentication secret by
 * passing text fields through secrets::scan_authentication_secret and keeping only a yes or no.
 * Each entry point visits its variant with one lambda per alternative, and shared rules for
 * metadata, managed processes, batches, terminals and searches are reused across alternatives.
 * File contents and patch texts go through secret_at, which gives the detector the path as context
 * and can skip a rescan. The skip relies on a thread_local note that note_clean_scan sets and
 * forget_clean_scan clears. Command lines also get an option-value rule.
 */
#include "security/protocol_guard.h"

#include <algorithm>
#include <array>
#include <variant>

#include "common/text.h"
#include "security/secrets.h"

namespace palix::protocol_guard {

namespace {

using protocol::JobResult;

// Merges the lambdas into one visitor, so std::visit picks the lambda whose parameter matches the
// held alternative; an alternative that no lambda accepts makes the visit fail to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Scans with no path context; the found kind is discarded, so only presence counts.
bool secret(std::string_view text) { return secrets::scan_authentication_secret(text).has_value(); }
// An exact match for std::string, so a string argument need not choose between the string_view and
// optional conversions.
bool secret(const std::string& text) { return secret(std::string_view(text)); }
/// An absent optional field is not scanned.
bool secret(const std::optional<std::string>& text) { return text && secret(std::string_view(*text)); }
// The clean scan noted by a handler of the job running on this thread.
struct CleanScan {
  // Identifies the noted buffer by address and length; a null address means there is no note.
  const char* data = nullptr;
  size_t size = 0;
  // The detector context of the noted path, so the same bytes checked under a path of another
  // context are scanned again.
  secrets::PathContext context;
};
// One note per thread, so jobs on other threads never see it.
thread_local CleanScan clean_scan;

// Texts shorter than this are scanned again: cheap, and a buffer that large is
// never a string's inline storage, which a move would copy.
constexpr size_t kNotedScanMinBytes = 4096;

// Skips only when the address, length and path context all equal the note; a copy, truncation or
// other context falls through to a full scan.
bool secret_at(std::string_view text, std::optional<std::string_view> path) {
  if (clean_scan.data && text.data() == clean_scan.data && text.size() == clean_scan.size &&
      secrets::path_context(path) == clean_scan.context)
    return false;
  // Passes the path so the detector can judge the content by the file it belongs to.
  return secrets::scan_authentication_secret(text, path).has_value();
}
/// A credential given as the value of a named option, judged as an assignment.
bool secret_value(std::string_view key, std::string_view value) {
  // Joins key and value as an assignment, e.g. "password" and "s3cr3t" become "password=s3cr3t",
  // so the detector judges the value as what the option sets.
  std::string assignment(key);
  assignment += '=';
  assignment += value;
  return secret(assignment);
}

// Linear search, enough for these short constant lists.
template <size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

using namespace std::string_view_literals;
// Names as option_name returns them: lower case, no leading hyphens, "_" for "-". The value after
// any of these is read as "user:password".
constexpr std::array kUserOptions = {"u"sv, "user"sv, "proxy_user"sv};
// Values after these options are judged as "password=value".
constexpr std::array kPasswordOptions = {"pwd"sv, "passwd"sv, "password"sv};
// Values after these options are judged as "otp=value".
constexpr std::array kOneTimeCodeOptions = {"otp"sv, "otp_code"sv, "mfa_code"sv, "one_time_code"sv,
                                            "verification_code"sv};
// Values after these options are judged as "token=value".
constexpr std::array kTokenOptions = {
    "token"sv,         "apikey"sv,        "api_key"sv,        "auth_token"sv,        "secret_key"sv,
    "oauth_token"sv,   "signing_key"sv,   "access_token"sv,   "bearer_token"sv,      "client_secret"sv,
    "oauth2_bearer"sv, "refresh_token"sv, "webhook_secret"sv, "secret_access_key"sv,
};
// Only for these program names is a joined "-uUSER:PASS" read as credentials.
constexpr std::array kCurlPrograms = {"curl"sv, "curl.exe"sv};
// Only for these program names is a joined "-pPASS" read as a password.
constexpr std::array kMysqlPrograms = {"mysql"sv,     "mariadb"sv,     "mysql.exe"sv,
                                       "mysqldump"sv, "mariadb.exe"sv, "mysqldump.exe"sv};

/// "--Proxy-User" -> "proxy_user"; empty when nothing but hyphens.
std::string option_name(std::string_view option) {
  // min keeps remove_prefix in range when only hyphens remain, so "--" yields an empty name.
  option = text::trim(option);
  option.remove_prefix(std::min(option.find_first_not_of('-'), option.size()));
  std::string name = text::ascii_lower(option);
  // Makes "--api-key" and "--api_key" give the same name, "api_key".
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

/// The last non-empty piece of the program text split at "/" and "\", lower-cased.
std::string program_name(std::string_view program) {
  // Starts as the whole text, so a text made only of separators, such as "/", is returned
  // unchanged, lower-cased.
  std::string_view last = program;
  size_t start = 0;
  // Looping while start <= size takes the piece after the last separator; e.g. "C:\Tools\CURL.EXE"
  // yields "C:", "Tools", "CURL.EXE" and returns "curl.exe".
  while (start <= program.size()) {
    size_t end = program.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = program.size();
    if (end > start) last = program.substr(start, end - start);
    start = end + 1;
  }
  return text::ascii_lower(last);
}

bool metadata_rule(const protocol::FileMetadata& m) { return secret(m.path) || secret(m.name); }

bool managed_process_rule(const protocol::ManagedProcessInfo& p) { return secret(p.process_id) || secret(p.program); }

// A batch is flagged by its own id or by any child's id or program.
bool batch_rule(const protocol::ProcessBatchInfo& batch) {
  if (secret(batch.batch_id)) return true;
  return std::any_of(batch.children.begin(), batch.children.end(),
                     [](const auto& child) { return secret(child.process_id) || secret(child.program); });
}

bool terminal_rule(const protocol::TerminalInfo& t) { return secret(t.session_id) || secret(t.shell) || secret(t.cwd); }

// Adds the captured output to the process fields, scanned without path context.
bool managed_read_rule(const protocol::ManagedProcessRead& r) {
  return managed_process_rule(r.process) || secret(r.stdout_text) || secret(r.stderr_text);
}

bool terminal_read_rule(const protocol::TerminalRead& r) { return terminal_rule(r.session) || secret(r.output); }

// Passes the rule by value to std::any_of; a named function such as metadata_rule decays to a
// pointer.
template <class T, class Rule>
bool any(const std::vector<T>& items, Rule rule) {
  return std::any_of(items.begin(), items.end(), rule);
}

}  // namespace

bool process_contains_secret(const protocol::ProcessInfo& p) {
  return secret(p.name) || secret(p.executable) || secret(p.working_directory) || secret(p.status);
}

bool search_info_contains_secret(const protocol::SearchInfo& s) {
  return secret(s.search_id) || secret(s.root) || secret(s.query) || secret(s.error);
}

bool search_match_contains_secret(const protocol::SearchMatch& m) {
  // The preview goes through secret_at with the match's path, so it is judged in that file's
  // context.
  return secret(m.path) || (m.preview && secret_at(*m.preview, m.path));
}

bool search_read_contains_secret(const protocol::SearchRead& r) {
  return search_info_contains_secret(r.search) || any(r.matches, search_match_contains_secret);
}

bool metadata_contains_secret(const protocol::FileMetadata& metadata) { return metadata_rule(metadata); }

// Everything after the first colon is the password, e.g. "bob:pw:x" gives "pw:x"; no colon, or
// nothing after it as in "bob:", means no password.
bool userinfo_contains_password(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  return secret_value("password", text.substr(colon + 1));
}

bool command_arguments_contain_secret(std::string_view program, std::span<const std::string> args) {
  // An option and the argument after it.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string name = option_name(args[i]);
    // No leading hyphen is required: a bare word "token" followed by an argument is checked as an
    // option too. Only all-hyphen arguments are skipped.
    if (name.empty()) continue;
    const std::string& value = args[i + 1];
    if (is_one_of(std::string_view(name), kUserOptions)) {
      if (userinfo_contains_password(value)) return true;
    } else if (is_one_of(std::string_view(name), kPasswordOptions)) {
      if (secret_value("password", value)) return true;
    } else if (is_one_of(std::string_view(name), kOneTimeCodeOptions)) {
      if (secret_value("otp", value)) return true;
    } else if (is_one_of(std::string_view(name), kTokenOptions)) {
      if (secret_value("token", value)) return true;
    }
  }

  // Options written together with their value in one argument.
  const std::string name = program_name(program);
  const bool curl = is_one_of(std::string_view(name), kCurlPrograms);
  const bool mysql = is_one_of(std::string_view(name), kMysqlPrograms);
  for (const auto& raw : args) {
    std::string_view arg = text::trim(raw);
    // The substr offsets equal the prefix lengths: 7 for "--user=", 13 for "--proxy-user=", 16 for
    // "--oauth2-bearer=".
    if (arg.starts_with("--user=")) {
      if (userinfo_contains_password(arg.substr(7))) return true;
    } else if (arg.starts_with("--proxy-user=")) {
      if (userinfo_contains_password(arg.substr(13))) return true;
    } else if (arg.starts_with("--oauth2-bearer=")) {
      if (secret_value("token", arg.substr(16))) return true;
    } else if (curl && arg.size() > 2 && arg.starts_with("-u")) {
      if (userinfo_contains_password(arg.substr(2))) return true;
    } else if (mysql && arg.size() > 2 && arg.starts_with("-p")) {
      if (secret_value("password", arg.substr(2))) return true;
    }
  }
  return false;
}

// Empties the note; a null address never matches a view, so secret_at scans everything until the
// next note.
void forget_clean_scan() { clean_scan = {}; }

// Replaces any earlier note, so at most one buffer per thread is skipped.
void note_clean_scan(std::string_view text, std::optional<std::string_view> path) {
  if (text.size() < kNotedScanMinBytes) return;
  clean_scan = {text.data(), text.size(), secrets::path_context(path)};
}

bool request_contains_authentication_secret(const protocol::JobRequest& request) {
  using R = protocol::JobRequest;
  // Scans each string of a list without path context.
  auto any_of = [](const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return secret(t); });
  };
  // Scans both sides of each edit with the patched file's path as context.
  auto edits = [](const std::vector<protocol::TextPatchEdit>& list, std::string_view path) {
    return std::any_of(list.begin(), list.end(), [&](const protocol::TextPatchEdit& e) {
      return secret_at(e.old_text, path) || secret_at(e.new_text, path);
    });
  };
  // Every argument on its own, then the option-value rule over them all.
  auto arguments = [&](const std::string& program, const std::vector<std::string>& args) {
    return any_of(args) || command_arguments_contain_secret(program, args);
  };
  // Alternatives with no text fields answer false without scanning.
  return std::visit(
      Overloaded{
          [](const R::Health&) { return false; },
          [](const R::InspectProcess&) { return false; },
          [](const R::ListManagedProcesses&) { return false; },
          [](const R::ListSearches&) { return false; },
          [](const R::ListTerminals&) { return false; },
          [](const R::StatPath& r) { return secret(r.path); },
          [](const R::ListDirectory& r) { return secret(r.path); },
          [](const R::ReadFile& r) { return secret(r.path); },
          [](const R::CreateDirectory& r) { return secret(r.path); },
          [](const R::RemovePath& r) { return secret(r.path); },
          [](const R::WorkContext& r) { return secret(r.path); },
          [&](const R::ReadFiles& r) {
            // Checks both path lists of the request.
            return any_of(r.paths) ||
                   std::any_of(r.files.begin(), r.files.end(), [](const auto& f) { return secret(f.path); });
          },
          [&](const R::PatchFile& r) { return secret(r.path) || edits(r.edits, r.path); },
          [&](const R::PatchFiles& r) {
            return std::any_of(r.files.begin(), r.files.end(), [&](const protocol::FilePatchSpec& f) {
              return secret(f.path) || edits(f.edits, f.path);
            });
          },
          [](const R::SearchPaths& r) { return secret(r.root) || secret(r.query); },
          [](const R::WriteFile& r) { return secret(r.path) || secret_at(r.content, r.path); },
          [](const R::WriteFileChecked& r) { return secret(r.path) || secret_at(r.content, r.path); },
          [](const R::MovePath& r) { return secret(r.source) || secret(r.destination); },
          [](const R::MovePathChecked& r) { return secret(r.source) || secret(r.destination); },
          [](const R::CopyPath& r) { return secret(r.source) || secret(r.destination); },
          [](const R::ListProcesses& r) { return secret(r.query); },
          [&](const R::RunProcess& r) { return secret(r.program) || secret(r.cwd) || arguments(r.program, r.args); },
          [&](const R::StartProcess& r) {
            return secret(r.process_id) || secret(r.idempotency_key) || secret(r.program) || secret(r.cwd) ||
                   arguments(r.program, r.args);
          },
          [&](const R::StartProcessBatch& r) {
            // The batch's shared cwd is scanned once; each command adds its program and the
            // argument rules.
            return secret(r.batch_id) || secret(r.idempotency_key) || secret(r.cwd) ||
                   std::any_of(r.commands.begin(), r.commands.end(), [&](const protocol::ProcessBatchCommand& c) {
                     return secret(c.program) || arguments(c.program, c.args);
                   });
          },
          [](const R::StatusProcessBatch& r) { return secret(r.batch_id); },
          [](const R::WaitProcessBatch& r) { return secret(r.batch_id); },
          [](const R::StopProcessBatch& r) { return secret(r.batch_id); },
          [](const R::StatusProcess& r) { return secret(r.process_id); },
          [](const R::WaitProcess& r) { return secret(r.process_id); },
          [](const R::ReadProcess& r) { return secret(r.process_id); },
          [](const R::StopProcess& r) { return secret(r.process_id); },
          [&](const R::StartSearch& r) {
            // Each requested file glob is scanned like any other text.
            return secret(r.search_id) || secret(r.root) || secret(r.query) || any_of(r.file_globs);
          },
          [](const R::ReadSearch& r) { return secret(r.search_id); },
          [](const R::StopSearch& r) { return secret(r.search_id); },
          [](const R::StartTerminal& r) { return secret(r.session_id) || secret(r.cwd); },
          [](const R::WriteTerminal& r) { return secret(r.session_id) || secret(r.input); },
          [](const R::InteractTerminal& r) { return secret(r.session_id) || secret(r.input); },
          [](const R::ReadTerminal& r) { return secret(r.session_id); },
          [](const R::StopTerminal& r) { return secret(r.session_id); },
      },
      request.value);
}

// request_path is used by the File alternative only; other alternatives use the paths they hold or
// none.
bool result_contains_authentication_secret(const JobResult& result, std::optional<std::string_view> request_path) {
  return std::visit(
      Overloaded{
          [](const JobResult::SecurityBlocked&) { return false; },
          [](const JobResult::Error& r) { return secret(r.message); },
          [](const JobResult::Health& r) {
            // Every text of the health report is scanned.
            const auto& h = r.report;
            return secret(h.name) || secret(h.version) || secret(h.protocol) || secret(h.commit) ||
                   secret(h.security_contract) || secret(h.os) || secret(h.arch);
          },
          [](const JobResult::Metadata& r) { return metadata_rule(r.metadata); },
          [](const JobResult::FileStat& r) { return metadata_rule(r.stat.metadata); },
          [](const JobResult::FilePatched& r) { return metadata_rule(r.patch.metadata); },
          [](const JobResult::FilesPatched& r) {
            return any(r.patches, [](const auto& p) { return metadata_rule(p.metadata); });
          },
          [](const JobResult::Directory& r) { return secret(r.listing.path) || any(r.listing.entries, metadata_rule); },
          [&](const JobResult::File& r) { return secret_at(r.read.content, request_path) || secret(r.read.path); },
          [](const JobResult::Files& r) {
            return any(r.files, [](const protocol::FileBatchItem& item) {
              if (secret(item.path)) return true;
              // In a batch each item's content takes its own read path as context; an absent read
              // is skipped and the item's error is still scanned.
              if (item.read && (secret(item.read->path) || secret_at(item.read->content, item.read->path))) return true;
              return secret(item.error);
            });
          },
          [](const JobResult::PathCopied& r) { return secret(r.result.path); },
          [](const JobResult::PathRemoved& r) { return secret(r.result.path); },
          [](const JobResult::WorkContext& r) {
            const auto& c = r.context;
            if (secret(c.path)) return true;
            // Version-control fields are scanned only when that part is present.
            if (const auto& vc = c.version_control;
                vc && (secret(vc->system) || secret(vc->root) || secret(vc->branch) || secret(vc->revision)))
              return true;
            return any(c.managed_processes, managed_process_rule) || any(c.searches, search_info_contains_secret) ||
                   any(c.terminals, terminal_rule);
          },
          [](const JobResult::Search& r) {
            return secret(r.results.root) || secret(r.results.query) ||
                   any(r.results.matches, search_match_contains_secret);
          },
          [](const JobResult::Processes& r) { return any(r.listing.processes, process_contains_secret); },
          [](const JobResult::Process& r) { return process_contains_secret(r.process); },
          [](const JobResult::ProcessExecution& r) {
            // Command output is scanned without path context.
            return secret(r.execution.stdout_text) || secret(r.execution.stderr_text);
          },
          [](const JobResult::ProcessStarted& r) { return managed_process_rule(r.process); },
          [](const JobResult::ProcessStatus& r) { return managed_process_rule(r.process); },
          [](const JobResult::ManagedProcesses& r) { return any(r.processes, managed_process_rule); },
          [](const JobResult::ProcessBatchStarted& r) { return batch_rule(r.batch); },
          [](const JobResult::ProcessBatchStatus& r) { return batch_rule(r.batch); },
          [](const JobResult::ProcessBatchStopped& r) { return batch_rule(r.batch); },
          [](const JobResult::ProcessRead& r) { return managed_read_rule(r.read); },
          [](const JobResult::ProcessStopped& r) { return managed_read_rule(r.read); },
          [](const JobResult::SearchStarted& r) {
            // The first page is optional and checked only when present.
            return search_info_contains_secret(r.search) ||
                   (r.first_page && search_read_contains_secret(*r.first_page));
          },
          [](const JobResult::SearchRead& r) { return search_read_contains_secret(r.read); },
          [](const JobResult::SearchStopped& r) { return search_read_contains_secret(r.read); },
          [](const JobResult::Searches& r) { return any(r.searches, search_info_contains_secret); },
          [](const JobResult::Terminals& r) { return any(r.sessions, terminal_rule); },
          [](const JobResult::TerminalStarted& r) { return terminal_rule(r.session); },
          [](const JobResult::TerminalWrite& r) { return secret(r.session_id); },
          [](const JobResult::TerminalRead& r) { return terminal_read_rule(r.read); },
          [](const JobResult::TerminalInteracted& r) { return terminal_read_rule(r.read); },
          [](const JobResult::TerminalStopped& r) { return terminal_read_rule(r.read); },
      },
      result.value);
}

}  // namespace palix::protocol_guard
