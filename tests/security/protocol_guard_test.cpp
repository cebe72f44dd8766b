#include "security/protocol_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "secret_pieces.h"

namespace palix::protocol_guard {
namespace {

using protocol::JobResult;
using test::fill;

const std::string kToken = test::token("gh", "p_", 36);
const std::string kPassword = "Tr0ub4dor-" + fill(6);

// ---- Command lines ----

TEST(CommandLineGuard, CredentialsPassedAsOptionValues) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"curl", {"-u", "alice:" + kPassword, "https://example.com"}, true},
      {"curl", {"-u", "alice", "https://example.com"}, false},
      {"curl", {"-u", "alice:", "https://example.com"}, false},
      {"curl", {"-u", "alice:xxxx"}, false},
      {"curl", {"-ualice:" + kPassword}, true},
      {"/usr/bin/curl", {"-ualice:" + kPassword}, true},
      {"C:\\tools\\CURL.EXE", {"-ualice:" + kPassword}, true},
      {"/usr/bin/curl/", {"-ualice:" + kPassword}, true},
      {"wget", {"-ualice:" + kPassword}, false},
      {"curl", {"-u"}, false},
      {"git", {"--user", "alice:" + kPassword}, true},
      {"git", {"--Proxy-User", "bob:" + kPassword}, true},
      {"/usr/bin/mysql", {"-p" + kPassword, "app"}, true},
      {"mysqldump.exe", {"-p" + kPassword}, true},
      {"psql", {"-p" + kPassword}, false},
      {"mysql", {"-p"}, false},
      {"tool", {"--api-key", kPassword}, true},
      {"tool", {"--API_KEY", kPassword}, true},
      {"tool", {" ---client-secret ", kPassword}, true},
      {"tool", {"--api-key", "$API_KEY"}, false},
      {"tool", {"--password", "xxxx"}, false},
      {"tool", {"--password", kPassword}, true},
      {"tool", {"--pwd", kPassword}, true},
      {"tool", {"--otp", "123456"}, true},
      {"tool", {"--mfa-code", "12345"}, false},
      {"tool", {"--secret", kPassword}, false},  // not an option the guard knows
      {"tool", {"-", kPassword}, false},
      {"tool", {"--user=alice:" + kPassword}, true},
      {"tool", {" --proxy-user=bob:" + kPassword + " "}, true},
      {"tool", {"--user=alice"}, false},
      {"tool", {"--oauth2-bearer=" + kPassword}, true},
      {"tool", {"--oauth2-bearer=$TOKEN"}, false},
      {"tool", {"--name", "value", "plain"}, false},
      {"tool", {}, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + text::debug_quote(a);
    EXPECT_EQ(command_arguments_contain_secret(c.program, c.args), c.secret) << shown;
  }
}

TEST(CommandLineGuard, UserinfoPassword) {
  EXPECT_TRUE(userinfo_contains_password("alice:" + kPassword));
  EXPECT_TRUE(userinfo_contains_password(":" + kPassword));
  EXPECT_TRUE(userinfo_contains_password("a:b:" + kPassword));
  EXPECT_FALSE(userinfo_contains_password("alice"));
  EXPECT_FALSE(userinfo_contains_password("alice:"));
  EXPECT_FALSE(userinfo_contains_password("alice:$PASSWORD"));
  EXPECT_FALSE(userinfo_contains_password("alice:<password>"));
}

// ---- Results ----

// One row per scanned field: the kind's result with that field set to a value.
struct FieldCase {
  std::string field;
  std::function<JobResult(const std::string&)> make;
};

std::vector<FieldCase> scanned_result_fields() {
  using namespace protocol;
  auto meta = [](const std::string& path, const std::string& name) {
    return FileMetadata{.path = path, .name = name};
  };
  auto pinfo = [](const std::string& name, std::optional<std::string> exe, std::optional<std::string> cwd,
                  const std::string& status) {
    return ProcessInfo{.name = name, .executable = exe, .working_directory = cwd, .status = status};
  };
  auto sinfo = [](const std::string& id, const std::string& root, const std::string& query,
                  std::optional<std::string> error) {
    return SearchInfo{.search_id = id, .root = root, .query = query, .error = error};
  };
  auto managed = [](const std::string& id, const std::string& program) {
    return ManagedProcessInfo{.process_id = id, .program = program};
  };
  auto terminal = [](const std::string& id, const std::string& shell, const std::string& cwd) {
    return TerminalInfo{.session_id = id, .shell = shell, .cwd = cwd};
  };
  auto batch = [&](const std::string& id, const std::string& child_id, const std::string& program) {
    return ProcessBatchInfo{.batch_id = id, .children = {ProcessBatchChild{.process_id = "c0", .program = "ls"},
                                                         ProcessBatchChild{.process_id = child_id, .program = program}}};
  };
  auto mread = [&](const std::string& id, const std::string& program, const std::string& out, const std::string& err) {
    return ManagedProcessRead{.process = managed(id, program), .stdout_text = out, .stderr_text = err};
  };
  auto tread = [&](const std::string& id, const std::string& shell, const std::string& cwd, const std::string& out) {
    return TerminalRead{.session = terminal(id, shell, cwd), .output = out};
  };
  auto sread = [&](const std::string& query, const std::string& match_path, const std::string& preview) {
    return SearchRead{.search = sinfo("s1", "/w", query, std::nullopt),
                      .matches = {SearchMatch{.path = "/w/a"}, SearchMatch{.path = match_path, .preview = preview}}};
  };
  auto health = [](const std::string& v, int field) {
    HealthReport h{.name = "n", .version = "v", .protocol = "p", .commit = "c", .os = "o", .arch = "a"};
    std::string* fields[] = {&h.name, &h.version, &h.protocol, &h.commit, &h.os, &h.arch};
    if (field < 6) *fields[field] = v;
    else h.security_contract = v;
    return JobResult(JobResult::Health{h});
  };

  std::vector<FieldCase> rows = {
      {"error.message", [](auto& v) { return JobResult::error("failed: " + v); }},
      {"metadata.path", [&](auto& v) { return JobResult(JobResult::Metadata{meta(v, "n")}); }},
      {"metadata.name", [&](auto& v) { return JobResult(JobResult::Metadata{meta("/p", v)}); }},
      {"file_stat.metadata", [&](auto& v) { return JobResult(JobResult::FileStat{{.metadata = meta(v, "n")}}); }},
      {"file_patched.metadata",
       [&](auto& v) { return JobResult(JobResult::FilePatched{{.metadata = meta("/p", v)}}); }},
      {"files_patched.metadata", [&](auto& v) {
         return JobResult(JobResult::FilesPatched{{FilePatchResult{.metadata = meta("/a", "a")},
                                                   FilePatchResult{.metadata = meta(v, "b")}}});
       }},
      {"directory.path", [&](auto& v) { return JobResult(JobResult::Directory{{.path = v}}); }},
      {"directory.entry",
       [&](auto& v) { return JobResult(JobResult::Directory{{.path = "/d", .entries = {meta("/d/a", "a"), meta("/d/b", v)}}}); }},
      {"file.content", [](auto& v) { return JobResult(JobResult::File{{.path = "/f", .content = "x\n" + v}}); }},
      {"file.path", [](auto& v) { return JobResult(JobResult::File{{.path = v, .content = "x"}}); }},
      {"files.path", [](auto& v) { return JobResult(JobResult::Files{{FileBatchItem{.path = v}}}); }},
      {"files.read.path",
       [](auto& v) { return JobResult(JobResult::Files{{FileBatchItem{.path = "/a", .read = FileRead{.path = v}}}}); }},
      {"files.read.content", [](auto& v) {
         return JobResult(JobResult::Files{
             {FileBatchItem{.path = "/a", .error = "gone"},
              FileBatchItem{.path = "/b", .read = FileRead{.path = "/b", .content = v}}}});
       }},
      {"files.error", [](auto& v) { return JobResult(JobResult::Files{{FileBatchItem{.path = "/a", .error = v}}}); }},
      {"path_copied.path", [](auto& v) { return JobResult(JobResult::PathCopied{{.path = v}}); }},
      {"path_removed.path", [](auto& v) { return JobResult(JobResult::PathRemoved{{.path = v}}); }},
      {"work_context.path", [](auto& v) { return JobResult(JobResult::WorkContext{{.path = v}}); }},
      {"work_context.vc.system", [](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.system = v}}});
       }},
      {"work_context.vc.root", [](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.root = v}}});
       }},
      {"work_context.vc.branch", [](auto& v) {
         return JobResult(
             JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.branch = v}}});
       }},
      {"work_context.vc.revision", [](auto& v) {
         return JobResult(
             JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.revision = v}}});
       }},
      {"work_context.managed.id",
       [&](auto& v) { return JobResult(JobResult::WorkContext{{.path = "/w", .managed_processes = {managed(v, "p")}}}); }},
      {"work_context.managed.program",
       [&](auto& v) { return JobResult(JobResult::WorkContext{{.path = "/w", .managed_processes = {managed("m", v)}}}); }},
      {"work_context.search.error", [&](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .searches = {sinfo("s", "/w", "q", v)}}});
       }},
      {"work_context.terminal.cwd", [&](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .terminals = {terminal("t", "/bin/sh", v)}}});
       }},
      {"search.root", [](auto& v) { return JobResult(JobResult::Search{{.root = v}}); }},
      {"search.query", [](auto& v) { return JobResult(JobResult::Search{{.root = "/w", .query = v}}); }},
      {"search.match.path",
       [](auto& v) { return JobResult(JobResult::Search{{.root = "/w", .matches = {SearchMatch{.path = v}}}}); }},
      {"search.match.preview", [](auto& v) {
         return JobResult(JobResult::Search{{.root = "/w", .matches = {SearchMatch{.path = "/w/a", .preview = v}}}});
       }},
      {"processes.name",
       [&](auto& v) { return JobResult(JobResult::Processes{{.processes = {pinfo("sh", {}, {}, "R"), pinfo(v, {}, {}, "S")}}}); }},
      {"process.name", [&](auto& v) { return JobResult(JobResult::Process{pinfo(v, {}, {}, "S")}); }},
      {"process.executable", [&](auto& v) { return JobResult(JobResult::Process{pinfo("sh", v, {}, "S")}); }},
      {"process.working_directory", [&](auto& v) { return JobResult(JobResult::Process{pinfo("sh", {}, v, "S")}); }},
      {"process.status", [&](auto& v) { return JobResult(JobResult::Process{pinfo("sh", {}, {}, v)}); }},
      {"process_execution.stdout", [](auto& v) { return JobResult(JobResult::ProcessExecution{{.stdout_text = v}}); }},
      {"process_execution.stderr", [](auto& v) { return JobResult(JobResult::ProcessExecution{{.stderr_text = v}}); }},
      {"process_started.id", [&](auto& v) { return JobResult(JobResult::ProcessStarted{managed(v, "p")}); }},
      {"process_status.program", [&](auto& v) { return JobResult(JobResult::ProcessStatus{managed("m", v)}); }},
      {"managed_processes.program",
       [&](auto& v) { return JobResult(JobResult::ManagedProcesses{{managed("a", "p"), managed("b", v)}}); }},
      {"process_batch_started.id", [&](auto& v) { return JobResult(JobResult::ProcessBatchStarted{batch(v, "c1", "p")}); }},
      {"process_batch_status.child.id", [&](auto& v) { return JobResult(JobResult::ProcessBatchStatus{batch("b", v, "p")}); }},
      {"process_batch_stopped.child.program",
       [&](auto& v) { return JobResult(JobResult::ProcessBatchStopped{batch("b", "c1", v)}); }},
      {"process_read.program", [&](auto& v) { return JobResult(JobResult::ProcessRead{mread("m", v, "", "")}); }},
      {"process_read.stdout", [&](auto& v) { return JobResult(JobResult::ProcessRead{mread("m", "p", v, "")}); }},
      {"process_stopped.id", [&](auto& v) { return JobResult(JobResult::ProcessStopped{mread(v, "p", "", "")}); }},
      {"process_stopped.stderr", [&](auto& v) { return JobResult(JobResult::ProcessStopped{mread("m", "p", "", v)}); }},
      {"search_started.search", [&](auto& v) { return JobResult(JobResult::SearchStarted{sinfo(v, "/w", "q", {})}); }},
      {"search_started.first_page", [&](auto& v) {
         return JobResult(JobResult::SearchStarted{sinfo("s", "/w", "q", {}), sread("q", "/w/b", v)});
       }},
      {"search_read.query", [&](auto& v) { return JobResult(JobResult::SearchRead{sread(v, "/w/b", "")}); }},
      {"search_read.match.path", [&](auto& v) { return JobResult(JobResult::SearchRead{sread("q", v, "")}); }},
      {"search_stopped.preview", [&](auto& v) { return JobResult(JobResult::SearchStopped{sread("q", "/w/b", v)}); }},
      {"searches.root",
       [&](auto& v) { return JobResult(JobResult::Searches{{sinfo("a", "/w", "q", {}), sinfo("b", v, "q", {})}}); }},
      {"terminals.shell", [&](auto& v) { return JobResult(JobResult::Terminals{{terminal("t", v, "/w")}}); }},
      {"terminal_started.id", [&](auto& v) { return JobResult(JobResult::TerminalStarted{terminal(v, "/bin/sh", "/w")}); }},
      {"terminal_write.id", [](auto& v) { return JobResult(JobResult::TerminalWrite{v, 3}); }},
      {"terminal_read.output", [&](auto& v) { return JobResult(JobResult::TerminalRead{tread("t", "sh", "/w", v)}); }},
      {"terminal_interacted.cwd",
       [&](auto& v) { return JobResult(JobResult::TerminalInteracted{tread("t", "sh", v, ""), 1}); }},
      {"terminal_stopped.id", [&](auto& v) { return JobResult(JobResult::TerminalStopped{tread(v, "sh", "/w", "")}); }},
  };
  for (int f = 0; f < 7; ++f)
    rows.push_back({"health." + std::to_string(f), [=](auto& v) { return health(v, f); }});
  return rows;
}

TEST(ResultGuard, EveryScannedFieldOfEveryKindBlocksASecret) {
  for (const auto& row : scanned_result_fields()) {
    EXPECT_FALSE(result_contains_authentication_secret(row.make("plain-value"))) << row.field;
    EXPECT_TRUE(result_contains_authentication_secret(row.make(kToken))) << row.field;
  }
}

TEST(ResultGuard, DigestsFlagsAndBlockedResultsAreNotScanned) {
  using namespace protocol;
  EXPECT_FALSE(result_contains_authentication_secret(JobResult::blocked(SecurityBlockKind::authentication_secret)));
  EXPECT_FALSE(result_contains_authentication_secret(
      JobResult(JobResult::FileStat{{.metadata = {.path = "/p", .name = "p"}, .sha256 = kToken}})));
  EXPECT_FALSE(result_contains_authentication_secret(JobResult(
      JobResult::FilePatched{{.metadata = {.path = "/p", .name = "p"}, .before_sha256 = kToken, .after_sha256 = kToken}})));
  EXPECT_FALSE(result_contains_authentication_secret(
      JobResult(JobResult::File{{.path = "/p", .content = "x", .sha256 = kToken}})));
}

TEST(ResultGuard, FileContentIsJudgedInTheContextOfItsPath) {
  using protocol::FileRead;
  const std::string assignment = "password = hunter2x\n";
  auto file = [&](std::string read_path) { return JobResult(JobResult::File{FileRead{.path = read_path, .content = assignment}}); };
  // A `file` result takes the request path as context, not the canonical path it reports.
  EXPECT_TRUE(result_contains_authentication_secret(file("/w/settings.py"), "/w/notes.txt"));
  EXPECT_FALSE(result_contains_authentication_secret(file("/w/notes.txt"), "/w/settings.py"));
  EXPECT_TRUE(result_contains_authentication_secret(file("/w/settings.py")));

  const std::string netrc = "machine example.com login alice password " + fill(12) + "\n";
  auto item = [&](std::string path) {
    return JobResult(JobResult::Files{{protocol::FileBatchItem{.path = "x", .read = FileRead{.path = path, .content = netrc}}}});
  };
  EXPECT_TRUE(result_contains_authentication_secret(item("/home/u/.netrc")));
  EXPECT_FALSE(result_contains_authentication_secret(item("/home/u/notes.txt")));

  auto preview = [&](std::string path) {
    return JobResult(JobResult::Search{{.root = "/w", .matches = {protocol::SearchMatch{.path = path, .preview = assignment}}}});
  };
  EXPECT_TRUE(result_contains_authentication_secret(preview("/w/a.conf")));
  EXPECT_FALSE(result_contains_authentication_secret(preview("/w/a.py")));
}

}  // namespace
}  // namespace palix::protocol_guard
