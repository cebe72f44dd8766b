/*
 * Tests the guard that looks for authentication secrets in command lines, in every text field of
 * each request kind and in every text field of each result kind. Two factory tables build one
 * request or result per scanned field with a chosen value in that field. Each row is run with
 * "plain-value", which must pass, and with a token, which must be caught. Further tests cover
 * exempt fields, file content judged by the path it belongs to, and a per-job clean-scan note that
 * lets the result guard skip one buffer until forget_clean_scan clears it.
 */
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
using testing::fill;

// Both secrets are assembled at run time by helpers from secret_pieces.h. The tests rely only on
// kToken being caught wherever it appears, and on kPassword being caught where it follows an
// option or user name the guard knows.
const std::string kToken = testing::token("gh", "p_", 36);
const std::string kPassword = "Tr0ub4dor-" + fill(6);

// ---- Command lines ----

TEST(CommandLineGuard, CredentialsPassedAsOptionValues) {
  // A program, its arguments, and whether command_arguments_contain_secret must report a secret
  // for them.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool secret;
  };
  // The program is matched by its file name after dropping directories, a trailing slash, letter
  // case and ".exe", so the curl rule also fires for "C:\\tools\\CURL.EXE". The short forms belong
  // to their own programs: "-u" to curl, and "-p" with the value attached to the mysql tools,
  // never to wget or psql. Long options ignore case, treat "_" as "-", and allow extra leading
  // dashes and surrounding spaces. Their value may be the next argument or follow "=".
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
  // Across the table, a placeholder such as "xxxx", an environment reference such as "$API_KEY" or
  // "$TOKEN", and a user name with nothing after the colon are never secrets. An option left
  // without its value, as in a lone "-u" or "-p", is not a secret either.
  for (const auto& c : cases) {
    // Builds the command line for a failure message, each argument quoted by text::debug_quote so
    // padded or empty arguments stay visible.
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + text::debug_quote(a);
    EXPECT_EQ(command_arguments_contain_secret(c.program, c.args), c.secret) << shown;
  }
}

// A password counts after a colon whether or not a user stands before it, even past further
// colons. An empty password, an environment reference and an angle-bracketed placeholder do not
// count.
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
  // Builds a complete JobResult of one kind whose named field holds the given value; every other
  // field holds harmless text.
  std::function<JobResult(const std::string&)> make;
};

// Each row isolates one scanned field. Where the field sits in a list, the value usually goes into
// the second element after a harmless first one, so a guard that stops after the first element
// fails that row.
std::vector<FieldCase> scanned_result_fields() {
  using namespace protocol;
  // Small builders for nested parts; each sets only the members a row needs and leaves the rest at
  // their defaults.
  auto meta = [](const std::string& path, const std::string& name) { return FileMetadata{.path = path, .name = name}; };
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
  // The first child is fixed as "c0" running "ls", so the value under test always sits in the
  // second child.
  auto batch = [&](const std::string& id, const std::string& child_id, const std::string& program) {
    return ProcessBatchInfo{.batch_id = id,
                            .children = {ProcessBatchChild{.process_id = "c0", .program = "ls"},
                                         ProcessBatchChild{.process_id = child_id, .program = program}}};
  };
  auto mread = [&](const std::string& id, const std::string& program, const std::string& out, const std::string& err) {
    return ManagedProcessRead{.process = managed(id, program), .stdout_text = out, .stderr_text = err};
  };
  auto tread = [&](const std::string& id, const std::string& shell, const std::string& cwd, const std::string& out) {
    return TerminalRead{.session = terminal(id, shell, cwd), .output = out};
  };
  // A search page with a harmless first match, so the value under test lands in the second match's
  // path or preview.
  auto sread = [&](const std::string& query, const std::string& match_path, const std::string& preview) {
    return SearchRead{.search = sinfo("s1", "/w", query, std::nullopt),
                      .matches = {SearchMatch{.path = "/w/a"}, SearchMatch{.path = match_path, .preview = preview}}};
  };
  // A field of 0 to 5 replaces one of the six string members in the order listed, and any higher
  // number sets security_contract instead. The loop at the end of this function passes 0 to 6,
  // covering all seven.
  auto health = [](const std::string& v, int field) {
    HealthReport h{.name = "n", .version = "v", .protocol = "p", .commit = "c", .os = "o", .arch = "a"};
    std::string* fields[] = {&h.name, &h.version, &h.protocol, &h.commit, &h.os, &h.arch};
    if (field < 6)
      *fields[field] = v;
    else
      h.security_contract = v;
    return JobResult(JobResult::Health{h});
  };

  // "error.message" embeds the value in a longer message, so the guard must find a secret inside
  // text, not only when it fills a whole field.
  std::vector<FieldCase> rows = {
      {"error.message", [](auto& v) { return JobResult::error("failed: " + v); }},
      {"metadata.path", [&](auto& v) { return JobResult(JobResult::Metadata{meta(v, "n")}); }},
      {"metadata.name", [&](auto& v) { return JobResult(JobResult::Metadata{meta("/p", v)}); }},
      {"file_stat.metadata", [&](auto& v) { return JobResult(JobResult::FileStat{{.metadata = meta(v, "n")}}); }},
      {"file_patched.metadata",
       [&](auto& v) { return JobResult(JobResult::FilePatched{{.metadata = meta("/p", v)}}); }},
      {"files_patched.metadata",
       [&](auto& v) {
         return JobResult(JobResult::FilesPatched{
             {FilePatchResult{.metadata = meta("/a", "a")}, FilePatchResult{.metadata = meta(v, "b")}}});
       }},
      {"directory.path", [&](auto& v) { return JobResult(JobResult::Directory{{.path = v}}); }},
      {"directory.entry",
       [&](auto& v) {
         return JobResult(JobResult::Directory{{.path = "/d", .entries = {meta("/d/a", "a"), meta("/d/b", v)}}});
       }},
      {"file.content", [](auto& v) { return JobResult(JobResult::File{{.path = "/f", .content = "x\n" + v}}); }},
      {"file.path", [](auto& v) { return JobResult(JobResult::File{{.path = v, .content = "x"}}); }},
      {"files.path", [](auto& v) { return JobResult(JobResult::Files{{FileBatchItem{.path = v}}}); }},
      {"files.read.path",
       [](auto& v) { return JobResult(JobResult::Files{{FileBatchItem{.path = "/a", .read = FileRead{.path = v}}}}); }},
      {"files.read.content",
       [](auto& v) {
         // The first item has an error and no read, so the guard must pass over items without
         // content and still scan the next one.
         return JobResult(
             JobResult::Files{{FileBatchItem{.path = "/a", .error = "gone"},
                               FileBatchItem{.path = "/b", .read = FileRead{.path = "/b", .content = v}}}});
       }},
      {"files.error", [](auto& v) { return JobResult(JobResult::Files{{FileBatchItem{.path = "/a", .error = v}}}); }},
      {"path_copied.path", [](auto& v) { return JobResult(JobResult::PathCopied{{.path = v}}); }},
      {"path_removed.path", [](auto& v) { return JobResult(JobResult::PathRemoved{{.path = v}}); }},
      {"work_context.path", [](auto& v) { return JobResult(JobResult::WorkContext{{.path = v}}); }},
      {"work_context.vc.system",
       [](auto& v) {
         return JobResult(
             JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.system = v}}});
       }},
      {"work_context.vc.root",
       [](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.root = v}}});
       }},
      {"work_context.vc.branch",
       [](auto& v) {
         return JobResult(
             JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.branch = v}}});
       }},
      {"work_context.vc.revision",
       [](auto& v) {
         return JobResult(
             JobResult::WorkContext{{.path = "/w", .version_control = VersionControlContext{.revision = v}}});
       }},
      {"work_context.managed.id",
       [&](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .managed_processes = {managed(v, "p")}}});
       }},
      {"work_context.managed.program",
       [&](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .managed_processes = {managed("m", v)}}});
       }},
      {"work_context.search.error",
       [&](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .searches = {sinfo("s", "/w", "q", v)}}});
       }},
      {"work_context.terminal.cwd",
       [&](auto& v) {
         return JobResult(JobResult::WorkContext{{.path = "/w", .terminals = {terminal("t", "/bin/sh", v)}}});
       }},
      {"search.root", [](auto& v) { return JobResult(JobResult::Search{{.root = v}}); }},
      {"search.query", [](auto& v) { return JobResult(JobResult::Search{{.root = "/w", .query = v}}); }},
      {"search.match.path",
       [](auto& v) { return JobResult(JobResult::Search{{.root = "/w", .matches = {SearchMatch{.path = v}}}}); }},
      {"search.match.preview",
       [](auto& v) {
         return JobResult(JobResult::Search{{.root = "/w", .matches = {SearchMatch{.path = "/w/a", .preview = v}}}});
       }},
      {"processes.name",
       [&](auto& v) {
         return JobResult(JobResult::Processes{{.processes = {pinfo("sh", {}, {}, "R"), pinfo(v, {}, {}, "S")}}});
       }},
      {"process.name", [&](auto& v) { return JobResult(JobResult::Process{pinfo(v, {}, {}, "S")}); }},
      {"process.executable", [&](auto& v) { return JobResult(JobResult::Process{pinfo("sh", v, {}, "S")}); }},
      {"process.working_directory", [&](auto& v) { return JobResult(JobResult::Process{pinfo("sh", {}, v, "S")}); }},
      {"process.status", [&](auto& v) { return JobResult(JobResult::Process{pinfo("sh", {}, {}, v)}); }},
      {"process_execution.stdout", [](auto& v) { return JobResult(JobResult::ProcessExecution{{.stdout_text = v}}); }},
      {"process_execution.stderr", [](auto& v) { return JobResult(JobResult::ProcessExecution{{.stderr_text = v}}); }},
      {"process_started.id", [&](auto& v) { return JobResult(JobResult::ProcessStarted{managed(v, "p")}); }},
      {"process_status.program", [&](auto& v) { return JobResult(JobResult::ProcessStatus{managed("m", v)}); }},
      {"managed_processes.program",
       [&](auto& v) {
         return JobResult(JobResult::ManagedProcesses{{managed("a", "p"), managed("b", v)}});
       }},
      {"process_batch_started.id",
       [&](auto& v) { return JobResult(JobResult::ProcessBatchStarted{batch(v, "c1", "p")}); }},
      {"process_batch_status.child.id",
       [&](auto& v) { return JobResult(JobResult::ProcessBatchStatus{batch("b", v, "p")}); }},
      {"process_batch_stopped.child.program",
       [&](auto& v) { return JobResult(JobResult::ProcessBatchStopped{batch("b", "c1", v)}); }},
      {"process_read.program", [&](auto& v) { return JobResult(JobResult::ProcessRead{mread("m", v, "", "")}); }},
      {"process_read.stdout", [&](auto& v) { return JobResult(JobResult::ProcessRead{mread("m", "p", v, "")}); }},
      {"process_stopped.id", [&](auto& v) { return JobResult(JobResult::ProcessStopped{mread(v, "p", "", "")}); }},
      {"process_stopped.stderr", [&](auto& v) { return JobResult(JobResult::ProcessStopped{mread("m", "p", "", v)}); }},
      {"search_started.search", [&](auto& v) { return JobResult(JobResult::SearchStarted{sinfo(v, "/w", "q", {})}); }},
      {"search_started.first_page",
       [&](auto& v) {
         return JobResult(JobResult::SearchStarted{sinfo("s", "/w", "q", {}), sread("q", "/w/b", v)});
       }},
      {"search_read.query", [&](auto& v) { return JobResult(JobResult::SearchRead{sread(v, "/w/b", "")}); }},
      {"search_read.match.path", [&](auto& v) { return JobResult(JobResult::SearchRead{sread("q", v, "")}); }},
      {"search_stopped.preview", [&](auto& v) { return JobResult(JobResult::SearchStopped{sread("q", "/w/b", v)}); }},
      {"searches.root",
       [&](auto& v) {
         return JobResult(JobResult::Searches{{sinfo("a", "/w", "q", {}), sinfo("b", v, "q", {})}});
       }},
      {"terminals.shell", [&](auto& v) { return JobResult(JobResult::Terminals{{terminal("t", v, "/w")}}); }},
      {"terminal_started.id",
       [&](auto& v) { return JobResult(JobResult::TerminalStarted{terminal(v, "/bin/sh", "/w")}); }},
      {"terminal_write.id",
       [](auto& v) {
         // Only the session id is varied; the number beside it is not text.
         return JobResult(JobResult::TerminalWrite{v, 3});
       }},
      {"terminal_read.output", [&](auto& v) { return JobResult(JobResult::TerminalRead{tread("t", "sh", "/w", v)}); }},
      {"terminal_interacted.cwd",
       [&](auto& v) {
         return JobResult(JobResult::TerminalInteracted{tread("t", "sh", v, ""), 1});
       }},
      {"terminal_stopped.id", [&](auto& v) { return JobResult(JobResult::TerminalStopped{tread(v, "sh", "/w", "")}); }},
  };
  // Appended after the table: one row per health field, f from 0 to 6, captured by value so each
  // row keeps its own index.
  for (int f = 0; f < 7; ++f) rows.push_back({"health." + std::to_string(f), [=](auto& v) { return health(v, f); }});
  return rows;
}

// Passing "plain-value" while catching kToken shows both that the field is scanned and that the
// harmless text around it raises nothing.
TEST(ResultGuard, EveryScannedFieldOfEveryKindBlocksASecret) {
  for (const auto& row : scanned_result_fields()) {
    EXPECT_FALSE(result_contains_authentication_secret(row.make("plain-value"))) << row.field;
    EXPECT_TRUE(result_contains_authentication_secret(row.make(kToken))) << row.field;
  }
}

TEST(ResultGuard, DigestsFlagsAndBlockedResultsAreNotScanned) {
  using namespace protocol;
  // A blocked result carries no text from the job, and sha256 digest fields are not scanned, so
  // even a token-shaped value there passes.
  EXPECT_FALSE(result_contains_authentication_secret(JobResult::blocked(SecurityBlockKind::authentication_secret)));
  EXPECT_FALSE(result_contains_authentication_secret(
      JobResult(JobResult::FileStat{{.metadata = {.path = "/p", .name = "p"}, .sha256 = kToken}})));
  EXPECT_FALSE(result_contains_authentication_secret(JobResult(JobResult::FilePatched{
      {.metadata = {.path = "/p", .name = "p"}, .before_sha256 = kToken, .after_sha256 = kToken}})));
  EXPECT_FALSE(result_contains_authentication_secret(
      JobResult(JobResult::File{{.path = "/p", .content = "x", .sha256 = kToken}})));
}

// A handler's clean scan of the very buffer that becomes the result's content,
// with a path of the same detector context, stands for the guard's scan. To
// show that the guard relies on it, the note here is (wrongly) taken on a
// text that holds a secret.
TEST(ResultGuard, ATextNotedCleanForThisJobIsNotScannedAgain) {
  using protocol::FileRead;
  // 8192 bytes of filler make this text long enough for a clean-scan note to be honoured; the
  // 20-byte text further down is too short.
  const std::string text = std::string(8192, 'x') + "\npassword = hunter2x\n";
  const JobResult result(JobResult::File{FileRead{.path = "/w/notes.txt", .content = text}});
  // A reference into the result's own content buffer, so the note below names exactly the bytes
  // the guard will later see.
  const std::string& content = result.get_if<JobResult::File>()->read.content;

  EXPECT_TRUE(result_contains_authentication_secret(result, "/w/notes.txt"));
  // The first scan found the assignment, so only this note lets the next call pass.
  note_clean_scan(content, "/elsewhere/readme.md");  // the same context: no credential file, no source
  EXPECT_FALSE(result_contains_authentication_secret(result, "/w/notes.txt"));
  // Other bytes, another buffer with the same bytes, another context: scanned.
  const JobResult copy(JobResult::File{FileRead{.path = "/w/notes.txt", .content = text}});
  EXPECT_TRUE(result_contains_authentication_secret(copy, "/w/notes.txt"));
  EXPECT_TRUE(result_contains_authentication_secret(result, "/home/u/.netrc"));
  EXPECT_TRUE(result_contains_authentication_secret(result, std::nullopt));
  // Forgotten at the end of the job.
  forget_clean_scan();
  EXPECT_TRUE(result_contains_authentication_secret(result, "/w/notes.txt"));
  // Short texts are always scanned again.
  const JobResult small(JobResult::File{FileRead{.path = "/w/n.txt", .content = "password = hunter2x\n"}});
  note_clean_scan(small.get_if<JobResult::File>()->read.content, "/w/n.txt");
  EXPECT_TRUE(result_contains_authentication_secret(small, "/w/n.txt"));
  // The note was taken and the guard still reports the assignment, so skipping depends on length
  // as well as on buffer and context. Clearing the note here keeps it from reaching later tests.
  forget_clean_scan();
}

TEST(ResultGuard, FileContentIsJudgedInTheContextOfItsPath) {
  using protocol::FileRead;
  const std::string assignment = "password = hunter2x\n";
  // The same assignment read under different paths: it counts as a secret in a notes or .conf file
  // and is passed over in .py source.
  auto file = [&](std::string read_path) {
    return JobResult(JobResult::File{FileRead{.path = read_path, .content = assignment}});
  };
  // A `file` result takes the request path as context, not the canonical path it reports.
  EXPECT_TRUE(result_contains_authentication_secret(file("/w/settings.py"), "/w/notes.txt"));
  EXPECT_FALSE(result_contains_authentication_secret(file("/w/notes.txt"), "/w/settings.py"));
  // With no request path, the assignment is flagged even though the reported path is a .py file,
  // so the reported path does not act as a fallback context.
  EXPECT_TRUE(result_contains_authentication_secret(file("/w/settings.py")));

  // A .netrc line with machine, login and password is flagged only when its item's read path is a
  // .netrc file. Each batch item is judged by its own read path, not by the item path "x".
  const std::string netrc = "machine example.com login alice password " + fill(12) + "\n";
  auto item = [&](std::string path) {
    return JobResult(
        JobResult::Files{{protocol::FileBatchItem{.path = "x", .read = FileRead{.path = path, .content = netrc}}}});
  };
  EXPECT_TRUE(result_contains_authentication_secret(item("/home/u/.netrc")));
  EXPECT_FALSE(result_contains_authentication_secret(item("/home/u/notes.txt")));

  // Search previews are judged by their match path in the same way.
  auto preview = [&](std::string path) {
    return JobResult(
        JobResult::Search{{.root = "/w", .matches = {protocol::SearchMatch{.path = path, .preview = assignment}}}});
  };
  EXPECT_TRUE(result_contains_authentication_secret(preview("/w/a.conf")));
  EXPECT_FALSE(result_contains_authentication_secret(preview("/w/a.py")));
}

// ---- Requests ----

struct RequestCase {
  std::string field;
  // Builds one JobRequest of a kind whose named field holds the given value.
  std::function<protocol::JobRequest(const std::string&)> make;
};

// Mirrors the result table for requests. List fields again take the value after a harmless first
// entry. Ids, idempotency keys and file globs are rows too, so every text field must be scanned,
// not only paths and content.
std::vector<RequestCase> scanned_request_fields() {
  using R = protocol::JobRequest;
  using protocol::FilePatchSpec;
  using protocol::FileReadSpec;
  using protocol::ProcessBatchCommand;
  using protocol::TextPatchEdit;
  return {
      {"stat_path.path", [](auto& v) { return R(R::StatPath{v}); }},
      {"list_directory.path", [](auto& v) { return R(R::ListDirectory{.path = v}); }},
      {"read_file.path", [](auto& v) { return R(R::ReadFile{.path = v}); }},
      {"create_directory.path", [](auto& v) { return R(R::CreateDirectory{v}); }},
      {"remove_path.path", [](auto& v) { return R(R::RemovePath{.path = v}); }},
      {"work_context.path", [](auto& v) { return R(R::WorkContext{v}); }},
      {"read_files.paths",
       [](auto& v) {
         return R(R::ReadFiles{.paths = {"/a", v}});
       }},
      {"read_files.files.path",
       [](auto& v) {
         return R(R::ReadFiles{.paths = {"/a"}, .files = {FileReadSpec{.path = "/b"}, FileReadSpec{.path = v}}});
       }},
      {"patch_file.path", [](auto& v) { return R(R::PatchFile{.path = v}); }},
      {"patch_file.old",
       [](auto& v) {
         return R(R::PatchFile{.path = "/w/a.txt", .edits = {TextPatchEdit{.old_text = v, .new_text = "x"}}});
       }},
      {"patch_file.new",
       [](auto& v) {
         return R(
             R::PatchFile{.path = "/w/a.txt", .edits = {TextPatchEdit{.old_text = "x"}, TextPatchEdit{.new_text = v}}});
       }},
      {"patch_files.path",
       [](auto& v) {
         return R(R::PatchFiles{{FilePatchSpec{.path = "/a"}, FilePatchSpec{.path = v}}});
       }},
      {"patch_files.new",
       [](auto& v) {
         return R(R::PatchFiles{{FilePatchSpec{.path = "/a", .edits = {TextPatchEdit{.new_text = v}}}}});
       }},
      {"search_paths.root", [](auto& v) { return R(R::SearchPaths{.root = v}); }},
      {"search_paths.query", [](auto& v) { return R(R::SearchPaths{.root = "/w", .query = v}); }},
      {"write_file.path", [](auto& v) { return R(R::WriteFile{.path = v}); }},
      {"write_file.content", [](auto& v) { return R(R::WriteFile{.path = "/w/a.txt", .content = v}); }},
      {"write_file_checked.content", [](auto& v) { return R(R::WriteFileChecked{.path = "/w/a.txt", .content = v}); }},
      {"write_file_checked.path", [](auto& v) { return R(R::WriteFileChecked{.path = v}); }},
      {"move_path.source",
       [](auto& v) {
         // MovePath is built positionally: source first, then destination.
         return R(R::MovePath{v, "/b"});
       }},
      {"move_path.destination",
       [](auto& v) {
         return R(R::MovePath{"/a", v});
       }},
      {"move_path_checked.destination",
       [](auto& v) { return R(R::MovePathChecked{.source = "/a", .destination = v}); }},
      {"copy_path.source", [](auto& v) { return R(R::CopyPath{.source = v, .destination = "/b"}); }},
      {"list_processes.query", [](auto& v) { return R(R::ListProcesses{.query = v}); }},
      {"run_process.program", [](auto& v) { return R(R::RunProcess{.program = v}); }},
      {"run_process.cwd", [](auto& v) { return R(R::RunProcess{.program = "ls", .cwd = v}); }},
      {"run_process.args",
       [](auto& v) {
         return R(R::RunProcess{.program = "ls", .args = {"-l", v}});
       }},
      {"start_process.process_id", [](auto& v) { return R(R::StartProcess{.process_id = v, .program = "ls"}); }},
      {"start_process.idempotency_key",
       [](auto& v) { return R(R::StartProcess{.idempotency_key = v, .program = "ls"}); }},
      {"start_process.args", [](auto& v) { return R(R::StartProcess{.program = "ls", .args = {v}}); }},
      {"start_process.cwd", [](auto& v) { return R(R::StartProcess{.program = "ls", .cwd = v}); }},
      {"start_process_batch.batch_id", [](auto& v) { return R(R::StartProcessBatch{.batch_id = v}); }},
      {"start_process_batch.idempotency_key", [](auto& v) { return R(R::StartProcessBatch{.idempotency_key = v}); }},
      {"start_process_batch.cwd", [](auto& v) { return R(R::StartProcessBatch{.cwd = v}); }},
      {"start_process_batch.program",
       [](auto& v) {
         // ProcessBatchCommand takes the program first, then its arguments.
         return R(R::StartProcessBatch{.commands = {ProcessBatchCommand{"ls"}, ProcessBatchCommand{v}}});
       }},
      {"start_process_batch.args",
       [](auto& v) {
         return R(R::StartProcessBatch{.commands = {ProcessBatchCommand{"ls", {"-l", v}}}});
       }},
      {"status_process_batch.batch_id", [](auto& v) { return R(R::StatusProcessBatch{v}); }},
      {"wait_process_batch.batch_id", [](auto& v) { return R(R::WaitProcessBatch{.batch_id = v}); }},
      {"stop_process_batch.batch_id", [](auto& v) { return R(R::StopProcessBatch{v}); }},
      {"status_process.process_id", [](auto& v) { return R(R::StatusProcess{v}); }},
      {"wait_process.process_id", [](auto& v) { return R(R::WaitProcess{.process_id = v}); }},
      {"read_process.process_id", [](auto& v) { return R(R::ReadProcess{.process_id = v}); }},
      {"stop_process.process_id", [](auto& v) { return R(R::StopProcess{v}); }},
      {"start_search.search_id", [](auto& v) { return R(R::StartSearch{.search_id = v}); }},
      {"start_search.root", [](auto& v) { return R(R::StartSearch{.root = v}); }},
      {"start_search.query", [](auto& v) { return R(R::StartSearch{.root = "/w", .query = v}); }},
      {"start_search.file_globs",
       [](auto& v) {
         return R(R::StartSearch{.root = "/w", .file_globs = {"*.rs", v}});
       }},
      {"read_search.search_id", [](auto& v) { return R(R::ReadSearch{.search_id = v}); }},
      {"stop_search.search_id", [](auto& v) { return R(R::StopSearch{v}); }},
      {"start_terminal.session_id", [](auto& v) { return R(R::StartTerminal{.session_id = v}); }},
      {"start_terminal.cwd", [](auto& v) { return R(R::StartTerminal{.cwd = v}); }},
      {"write_terminal.session_id",
       [](auto& v) {
         // WriteTerminal takes the session id first and the input second.
         return R(R::WriteTerminal{v, "ls\n"});
       }},
      {"write_terminal.input",
       [](auto& v) {
         return R(R::WriteTerminal{"t1", v});
       }},
      {"interact_terminal.input", [](auto& v) { return R(R::InteractTerminal{.session_id = "t1", .input = v}); }},
      {"read_terminal.session_id", [](auto& v) { return R(R::ReadTerminal{.session_id = v}); }},
      {"stop_terminal.session_id", [](auto& v) { return R(R::StopTerminal{v}); }},
  };
}

// Same pairing as the result test: "plain-value" must pass and kToken must be caught in every row.
TEST(RequestGuard, EveryScannedFieldOfEveryKindBlocksASecret) {
  for (const auto& row : scanned_request_fields()) {
    EXPECT_FALSE(request_contains_authentication_secret(row.make("plain-value"))) << row.field;
    EXPECT_TRUE(request_contains_authentication_secret(row.make(kToken))) << row.field;
  }
}

TEST(RequestGuard, KindsWithoutTextAndDigestsAreNotScanned) {
  using R = protocol::JobRequest;
  // These kinds carry no text field, so there is nothing to scan; kind_name labels a failing kind.
  for (const R& r : {R(R::Health{}), R(R::InspectProcess{42}), R(R::ListManagedProcesses{}), R(R::ListSearches{}),
                     R(R::ListTerminals{})})
    EXPECT_FALSE(request_contains_authentication_secret(r)) << r.kind_name();
  // expected_sha256 is skipped like the result digests, even when it holds a token-shaped value.
  EXPECT_FALSE(request_contains_authentication_secret(R(R::PatchFile{.path = "/a", .expected_sha256 = kToken})));
  EXPECT_FALSE(request_contains_authentication_secret(
      R(R::WriteFileChecked{.path = "/a", .content = "x", .expected_sha256 = kToken})));
  EXPECT_FALSE(request_contains_authentication_secret(R(R::RemovePath{.path = "/a", .expected_sha256 = kToken})));
}

TEST(RequestGuard, ContentIsJudgedInTheContextOfItsPath) {
  using R = protocol::JobRequest;
  // The netrc line is caught only when it is written to a .netrc path.
  const std::string netrc = "machine example.com login alice password " + fill(12) + "\n";
  EXPECT_TRUE(request_contains_authentication_secret(R(R::WriteFile{.path = "/home/u/.netrc", .content = netrc})));
  EXPECT_FALSE(request_contains_authentication_secret(R(R::WriteFile{.path = "/home/u/notes.txt", .content = netrc})));

  const std::string assignment = "password = hunter2x";
  // Edits are judged by the target file's path, for both new_text and old_text, in PatchFile and
  // in each spec of PatchFiles.
  auto patch = [&](std::string path) {
    return R(R::PatchFile{.path = path, .edits = {protocol::TextPatchEdit{.old_text = "x", .new_text = assignment}}});
  };
  EXPECT_TRUE(request_contains_authentication_secret(patch("/w/app.conf")));
  EXPECT_FALSE(request_contains_authentication_secret(patch("/w/app.py")));
  auto patches = [&](std::string path) {
    return R(R::PatchFiles{
        {protocol::FilePatchSpec{.path = path, .edits = {protocol::TextPatchEdit{.old_text = assignment}}}}});
  };
  EXPECT_TRUE(request_contains_authentication_secret(patches("/w/app.conf")));
  EXPECT_FALSE(request_contains_authentication_secret(patches("/w/app.py")));
}

TEST(RequestGuard, CommandLinesOfEveryProcessKind) {
  using R = protocol::JobRequest;
  // curl's "-u" with a password must be caught in each process kind, including a later command of
  // a batch, so the command-line check reaches every command a request can start.
  const std::vector<std::string> curl_user = {"-u", "alice:" + kPassword, "https://example.com"};
  EXPECT_TRUE(request_contains_authentication_secret(R(R::RunProcess{.program = "curl", .args = curl_user})));
  EXPECT_TRUE(request_contains_authentication_secret(R(R::StartProcess{.program = "curl", .args = curl_user})));
  EXPECT_TRUE(request_contains_authentication_secret(R(R::StartProcessBatch{
      .commands = {protocol::ProcessBatchCommand{"ls"}, protocol::ProcessBatchCommand{"curl", curl_user}}})));
  // The request guard keeps the per-program rules. A user without a password, wget's "-u" and
  // psql's "-p" pass, while curl called by full path and mysql's "-p" are caught.
  EXPECT_FALSE(request_contains_authentication_secret(R(R::RunProcess{.program = "curl", .args = {"-u", "alice"}})));
  EXPECT_TRUE(request_contains_authentication_secret(
      R(R::RunProcess{.program = "/usr/bin/curl", .args = {"-ualice:" + kPassword}})));
  EXPECT_FALSE(
      request_contains_authentication_secret(R(R::RunProcess{.program = "wget", .args = {"-ualice:" + kPassword}})));
  EXPECT_TRUE(request_contains_authentication_secret(
      R(R::RunProcess{.program = "/usr/bin/mysql", .args = {"-p" + kPassword}})));
  EXPECT_FALSE(request_contains_authentication_secret(R(R::RunProcess{.program = "psql", .args = {"-p" + kPassword}})));
  // "--password=..." in one argument is caught by the scan of that argument.
  EXPECT_TRUE(
      request_contains_authentication_secret(R(R::RunProcess{.program = "tool", .args = {"--password=" + kPassword}})));
}

}  // namespace
}  // namespace palix::protocol_guard
