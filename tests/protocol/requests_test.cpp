/*
 * Tests decoding of job envelopes and the requests inside them, by wrapping each in a
 * GatewayToAgent "job" message. decode_envelope decodes every payload twice, once read directly
 * with "type" first and once buffered with "payload" first, and requires the two to agree in
 * outcome, value and error text; decode_request and outcome build on it for request-level cases.
 * Cases cover security policy defaults, envelope errors, the request "kind" tag by name or (only
 * when buffered) by index, the kind table's execution class and permission, and the field rules of
 * filesystem, process, search and terminal kinds in object and positional-array forms.
 */
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/messages.h"

namespace palix::protocol {
namespace {

using R = JobRequest;

// Strips the " at line {} column {}" suffix.
std::string strip(const std::string& full) {
  // rfind takes the last occurrence; if there is none, the expectation fails and the whole text is
  // returned.
  auto at = full.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << full;
  return full.substr(0, at);
}

// Decodes `payload` as a job message read directly ("type" first) and buffered
// ("payload" first); both must agree. Returns the envelope or the error text.
Result<JobEnvelope> decode_envelope(const std::string& payload) {
  // Direct read: "type" is seen first, so the payload is decoded as a job straight away.
  auto direct = GatewayToAgent::deserialize(R"({"type":"job","payload":)" + payload + "}");
  // Buffered read: the payload comes before "type" and must be held until the type is known.
  auto buffered = GatewayToAgent::deserialize(R"({"payload":)" + payload + R"(,"type":"job"})");
  // A mismatch is reported but the function still returns one of the two results below.
  EXPECT_EQ(direct.has_value(), buffered.has_value()) << payload;
  if (direct && buffered) {
    // Compares the whole decoded messages, not only the envelopes.
    EXPECT_EQ(*direct, *buffered) << payload;
    return *direct->get_if<JobEnvelope>();
  }
  if (!direct && !buffered) {
    // Positions differ between the two wrappings, so only the stripped texts are compared.
    EXPECT_EQ(strip(direct.error().message()), strip(buffered.error().message())) << payload;
  }
  // When only one read failed, its error is returned; when both failed they were checked equal
  // above, so the direct one is used.
  if (!direct) return fail(strip(direct.error().message()));
  return fail(strip(buffered.error().message()));
}

Result<JobRequest> decode_request(const std::string& request) {
  // Wraps the request in an envelope with job_id "j" and no security member.
  auto e = decode_envelope(R"({"job_id":"j","request":)" + request + "}");
  // Passes the envelope error on unchanged.
  if (!e) return fail(e.error());
  return e->request;
}

std::string outcome(const std::string& request) {
  auto r = decode_request(request);
  return r ? "ok" : r.error().message();
}

TEST(JobEnvelope, PolicyDefaults) {
  struct Case {
    // Includes its trailing comma so it can sit before "request".
    std::string security;  // the "security" member, or empty for none
    JobSecurityPolicy expected;
  };
  // A missing security member, an empty object and an empty array all give the default policy,
  // whose profile is public_enforced. Path lists keep duplicates and empty entries. The array form
  // is positional: profile, custom_blocked_paths, then the third list, with missing trailing
  // entries defaulted. A profile may also be a one-key map, and unknown members are ignored.
  const Case cases[] = {
      {"", {}},
      {R"("security":{},)", {}},
      {R"("security":[],)", {}},
      {R"("security":{"profile":"developer"},)", {SecurityProfile::developer, {}, {}}},
      {R"("security":{"custom_blocked_paths":["a","a",""]},)", {SecurityProfile::public_enforced, {"a", "a", ""}, {}}},
      {R"("security":["standard"],)", {SecurityProfile::standard, {}, {}}},
      {R"("security":["standard",["**/secret"]],)", {SecurityProfile::standard, {"**/secret"}, {}}},
      {R"("security":[{"developer":null},[],["/etc/hosts"]],)", {SecurityProfile::developer, {}, {"/etc/hosts"}}},
      {R"("security":{"profile":"standard","other":{"x":[1]}},)", {SecurityProfile::standard, {}, {}}},
  };
  for (const auto& c : cases) {
    // The health request has no fields, so only the policy varies.
    auto e = decode_envelope(R"({"job_id":"j1",)" + c.security + R"("request":{"kind":"health"}})");
    ASSERT_TRUE(e) << c.security << ": " << e.error().message();
    EXPECT_EQ(e->security, c.expected) << c.security;
    EXPECT_EQ(e->job_id, "j1");
    EXPECT_TRUE(e->request.is<R::Health>());
  }
}

TEST(JobEnvelope, Errors) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // security may be omitted but not null; the array form of the envelope and an over-long security
  // array are rejected as shown.
  const Case cases[] = {
      {R"({"job_id":"j1"})", "missing field `request`"},
      {R"({"request":{"kind":"health"}})", "missing field `job_id`"},
      {R"({})", "missing field `job_id`"},
      {R"({"job_id":"j1","job_id":"j2","request":{"kind":"health"}})", "duplicate field `job_id`"},
      {R"({"job_id":"j1","security":null,"request":{"kind":"health"}})",
       "invalid type: null, expected struct JobSecurityPolicy"},
      {R"({"job_id":"j1","security":{"custom_blocked_paths":null},"request":{"kind":"health"}})",
       "invalid type: null, expected a sequence"},
      {R"({"job_id":"j1","security":{"profile":"root"},"request":{"kind":"health"}})",
       "unknown variant `root`, expected one of `public_enforced`, `standard`, `developer`"},
      {R"({"job_id":"j1","security":["standard",[],[],1],"request":{"kind":"health"}})", "trailing characters"},
      {R"(["j1"])", "invalid length 2, expected struct JobEnvelope with 3 elements"},
      {R"([])", "invalid length 0, expected struct JobEnvelope with 3 elements"},
      {R"({"job_id":5,"request":{"kind":"health"}})", "invalid type: integer `5`, expected a string"},
  };
  // These cases are read directly only, because some of them word their error differently when
  // buffered, as the next three checks show.
  for (const auto& c : cases) {
    auto direct = GatewayToAgent::deserialize(R"({"type":"job","payload":)" + c.payload + "}");
    ASSERT_FALSE(direct) << c.payload;
    EXPECT_EQ(strip(direct.error().message()), c.error) << c.payload;
  }
  // Read buffered, the enumeration shapes differ and a long array is an invalid length.
  auto profile_null = GatewayToAgent::deserialize(
      R"({"payload":{"job_id":"j1","security":{"profile":null},"request":{"kind":"health"}},"type":"job"})");
  EXPECT_EQ(strip(profile_null.error().message()), "invalid type: null, expected string or map");
  auto direct_null = GatewayToAgent::deserialize(
      R"({"type":"job","payload":{"job_id":"j1","security":{"profile":null},"request":{"kind":"health"}}})");
  EXPECT_EQ(strip(direct_null.error().message()), "expected value");
  // Buffered, the four-element security array is an invalid length instead of trailing characters.
  auto long_policy = GatewayToAgent::deserialize(
      R"({"payload":{"job_id":"j1","security":["standard",[],[],1],"request":{"kind":"health"}},"type":"job"})");
  EXPECT_EQ(strip(long_policy.error().message()), "invalid length 4, expected 3 elements in sequence");
  // The array form of the envelope itself.
  auto array = decode_envelope(R"(["j1",{},["stat_path","/w/a"]])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->request, JobRequest(R::StatPath{"/w/a"}));
}

TEST(JobRequest, KindAndForms) {
  struct Case {
    std::string request;
    std::string result;
  };
  // The kinds in index order, 39 in all, so health is index 0 and read_file index 3.
  const std::string all_kinds =
      "one of `health`, `stat_path`, `list_directory`, `read_file`, `read_files`, `patch_file`, `patch_files`, "
      "`search_paths`, `write_file`, `write_file_checked`, `create_directory`, `move_path`, `move_path_checked`, "
      "`copy_path`, `remove_path`, `work_context`, `list_processes`, `inspect_process`, `run_process`, "
      "`start_process`, `start_process_batch`, `status_process_batch`, `wait_process_batch`, "
      "`stop_process_batch`, `status_process`, `wait_process`, `read_process`, `stop_process`, "
      "`list_managed_processes`, `start_search`, `read_search`, `stop_search`, `list_searches`, `list_terminals`, "
      "`start_terminal`, `write_terminal`, `read_terminal`, `interact_terminal`, `stop_terminal`";
  // Unknown members are ignored; a zero-field kind in array form takes no further elements; tag
  // names are case-sensitive; an empty array has no kind; a second kind member is a duplicate even
  // if it names another kind.
  const Case cases[] = {
      {R"({"kind":"health","verbose":true})", "ok"},
      {R"(["health"])", "ok"},
      {R"(["health",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["list_managed_processes",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"list_managed_processes","filter":"x"})", "ok"},
      {R"({"kind":"launch"})", "unknown variant `launch`, expected " + all_kinds},
      {R"({"kind":"Health"})", "unknown variant `Health`, expected " + all_kinds},
      {R"({"path":"/w/a"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"stat_path","kind":"stat_path","path":"/w"})", "duplicate field `kind`"},
      {R"("health")", "invalid type: string \"health\", expected internally tagged enum JobRequest"},
      {R"(null)", "invalid type: null, expected internally tagged enum JobRequest"},
      {R"({"kind":"stat_path","path":"/a","path":"/b"})", "duplicate field `path`"},
      {R"({"kind":"stat_path","path":"/a","note":{"x":[1]}})", "ok"},
      {R"(["stat_path"])", "invalid length 0, expected struct variant JobRequest::StatPath with 1 element"},
      {R"(["stat_path","/a","/b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"stat_path","path":null})", "invalid type: null, expected a string"},
      {R"({"kind":"stat_path","path":"/a","kind":"health"})", "duplicate field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.result) << c.request;

  // Object with kind first, object with kind last and array form must decode to the same request.
  auto a = decode_request(R"({"kind":"stat_path","path":"/w/a"})");
  auto b = decode_request(R"({"path":"/w/a","kind":"stat_path"})");
  auto c = decode_request(R"(["stat_path","/w/a"])");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, JobRequest(R::StatPath{"/w/a"}));
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
}

TEST(JobRequest, KindIndexOnlyWhenBuffered) {
  // Builds a read_file request whose kind is raw JSON text; payload_first picks the buffered form.
  auto message = [](const std::string& kind, bool payload_first) {
    std::string payload = R"({"job_id":"j","request":{"kind":)" + kind + R"(,"path":"/w/a","max_bytes":1}})";
    return GatewayToAgent::deserialize(payload_first ? R"({"payload":)" + payload + R"(,"type":"job"})"
                                                     : R"({"type":"job","payload":)" + payload + "}");
  };
  // Index 3 is read_file in the kind order above, so the path and max_bytes members fit it.
  auto indexed = message("3", true);
  ASSERT_TRUE(indexed) << indexed.error().message();
  EXPECT_TRUE(indexed->get_if<JobEnvelope>()->request.is<R::ReadFile>());
  // 39 is one past the last index of the 39 kinds.
  EXPECT_EQ(strip(message("39", true).error().message()),
            "invalid value: integer `39`, expected variant index 0 <= i < 39");
  // Negative numbers are never indexes, and read directly any integer or null fails as a variant
  // identifier.
  EXPECT_EQ(strip(message("-1", true).error().message()), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(strip(message("3", false).error().message()), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(strip(message("null", false).error().message()), "invalid type: null, expected variant identifier");
}

TEST(JobRequest, ExecutionClassAndPermission) {
  size_t shared = 0, file_changes = 0, processes = 0;
  // Each kRequestKinds entry has a name, an execution class and a permission. Kinds that only
  // read, classified here by name and prefix, must be shared and every other kind exclusive.
  for (const auto& kind : kRequestKinds) {
    std::string_view n = kind.name;
    bool reads = n == "health" || n.starts_with("list_") || n.starts_with("status_") || n.starts_with("wait_") ||
                 n.starts_with("read_") || n == "stat_path" || n == "search_paths" || n == "work_context" ||
                 n == "inspect_process";
    EXPECT_EQ(kind.execution_class, reads ? JobExecutionClass::shared : JobExecutionClass::exclusive) << n;
    shared += kind.execution_class == JobExecutionClass::shared;
    file_changes += kind.permission == RequiredPermission::file_changes;
    processes += kind.permission == RequiredPermission::processes;
  }
  // 19 shared kinds, 9 needing file_changes and 17 needing processes out of 39; the rest need
  // none.
  EXPECT_EQ(shared, 19u);
  EXPECT_EQ(file_changes, 9u);
  EXPECT_EQ(processes, 17u);
  // The per-request accessors must agree with the table, including that list_terminals needs
  // processes while list_processes and start_search need none.
  EXPECT_EQ(JobRequest(R::WriteFile{}).execution_class(), JobExecutionClass::exclusive);
  EXPECT_EQ(JobRequest(R::ReadFile{}).execution_class(), JobExecutionClass::shared);
  EXPECT_EQ(JobRequest(R::ListTerminals{}).permission(), RequiredPermission::processes);
  EXPECT_EQ(JobRequest(R::ListProcesses{}).permission(), RequiredPermission::none);
  EXPECT_EQ(JobRequest(R::StartSearch{}).permission(), RequiredPermission::none);
  EXPECT_EQ(display_name(JobExecutionClass::exclusive), "Exclusive");
}

TEST(JobRequest, FilesystemKinds) {
  struct Case {
    std::string request;
    std::string result;
  };
  // In array form every field takes a position: read_file needs all five elements, so its three
  // optional ones must be given as null. read_files requires paths even when files is given, and
  // files may be omitted but not null. A FileReadSpec array holds at most five elements. Sizes
  // reject negative and fractional numbers, booleans reject strings, and file kinds and write
  // modes accept only their listed names, a file kind also as a one-key map.
  const Case cases[] = {
      {R"({"kind":"read_file","path":"/w/a.txt"})", "missing field `max_bytes`"},
      {R"(["read_file","/w/a.txt",100])",
       "invalid length 2, expected struct variant JobRequest::ReadFile with 5 elements"},
      {R"(["read_file","/w/a.txt",100,null,null,null])", "ok"},
      {R"({"kind":"read_files","files":[{"path":"/w/a"}],"max_bytes_each":4096})", "missing field `paths`"},
      {R"({"kind":"read_files"})", "missing field `paths`"},
      {R"({"kind":"read_files","paths":[],"files":null,"max_bytes_each":1})",
       "invalid type: null, expected a sequence"},
      {R"(["read_files",[]])", "invalid length 2, expected struct variant JobRequest::ReadFiles with 3 elements"},
      {R"(["read_files",[],[["/w/a",10,1,5,null,7]],1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["read_files",[],["/w/a"],1])", "invalid type: string \"/w/a\", expected struct FileReadSpec"},
      {R"(["read_files",[],[[]],1])", "invalid length 0, expected struct FileReadSpec with 5 elements"},
      {R"({"kind":"search_paths","path":"/w","query":"x","max_results":10,"max_depth":2})", "missing field `root`"},
      {R"({"kind":"list_directory","path":"/w","max_entries":1,"max_depth":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"list_directory","path":"/w","max_entries":1,"max_depth":2.5})",
       "invalid type: floating point `2.5`, expected usize"},
      {R"({"kind":"copy_path","source":"a","destination":"b","recursive":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"move_path_checked","source":"a","destination":"b","expected_kind":"folder"})",
       "unknown variant `folder`, expected one of `file`, `directory`, `symlink`, `other`"},
      {R"({"kind":"write_file","path":"/w/a","content":"x","mode":"overwrite"})",
       "unknown variant `overwrite`, expected `rewrite` or `append`"},
      {R"({"kind":"write_file_checked","path":"/w/a","content":"x","mode":"rewrite","create_only":false})",
       "missing field `must_exist`"},
      {R"({"kind":"patch_files","files":[]})", "ok"},
      {R"({"kind":"patch_file","path":"p","expected_sha256":"h","edits":[{"old":"a","new":"b"}]})",
       "missing field `expected_occurrences`"},
      {R"({"kind":"patch_files","files":[{"path":"p","expected_sha256":"h","edits":[["a","b"]]}]})",
       "invalid length 2, expected struct TextPatchEdit with 3 elements"},
      {R"({"kind":"patch_files","files":[5]})", "invalid type: integer `5`, expected struct FilePatchSpec"},
      {R"({"kind":"patch_files","files":[["p","h"]]})",
       "invalid length 2, expected struct FilePatchSpec with 3 elements"},
      {R"({"kind":"remove_path","path":"p","recursive":true,"expected_kind":{"symlink":{}}})", "ok"},
      {R"({"kind":"work_context","path":"p","kind2":1})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.result) << c.request;
}

TEST(JobRequest, FilesystemValues) {
  // Optional fields left out of the object decode as nullopt.
  auto read = decode_request(R"({"kind":"read_file","path":"/w/a.txt","max_bytes":100})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, JobRequest(R::ReadFile{"/w/a.txt", 100, std::nullopt, std::nullopt, std::nullopt}));

  // A FileReadSpec may be an object with unknown members ignored, an array with just the path, the
  // path with null, the path with three numbers, or an object giving only tail_lines, its fifth
  // member.
  auto files =
      decode_request(R"({"kind":"read_files","paths":[],"files":[{"path":"/w/a","kind":"x"},["/w/b"],)"
                     R"(["/w/c",null],["/w/d",10,1,5],{"path":"/w/e","tail_lines":3}],"max_bytes_each":4096})");
  ASSERT_TRUE(files) << files.error().message();
  const auto& f = *files->get_if<R::ReadFiles>();
  ASSERT_EQ(f.files.size(), 5u);
  EXPECT_EQ(f.files[0], (FileReadSpec{"/w/a", {}, {}, {}, {}}));
  EXPECT_EQ(f.files[1], (FileReadSpec{"/w/b", {}, {}, {}, {}}));
  EXPECT_EQ(f.files[2], (FileReadSpec{"/w/c", {}, {}, {}, {}}));
  EXPECT_EQ(f.files[3], (FileReadSpec{"/w/d", 10, 1, 5, {}}));
  EXPECT_EQ(f.files[4], (FileReadSpec{"/w/e", {}, {}, {}, 3}));
  EXPECT_EQ(f.max_bytes_each, 4096u);

  // files may be left out when paths are given.
  auto paths = decode_request(R"({"kind":"read_files","paths":["/w/a"],"max_bytes_each":4096})");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, JobRequest(R::ReadFiles{{"/w/a"}, {}, 4096}));

  // An omitted or null expected_sha256 is nullopt, but an empty string is kept as an engaged
  // value; the mode here is given as a one-key map.
  for (auto [sha, expected] : {std::pair{std::string(), std::optional<std::string>()},
                               std::pair{std::string(R"("expected_sha256":null,)"), std::optional<std::string>()},
                               std::pair{std::string(R"("expected_sha256":"",)"), std::optional<std::string>("")}}) {
    auto w = decode_request(R"({"kind":"write_file_checked","path":"/w/a","content":"x\ny","mode":{"append":null},)" +
                            sha + R"("create_only":false,"must_exist":true})");
    ASSERT_TRUE(w) << sha << w.error().message();
    EXPECT_EQ(*w, JobRequest(R::WriteFileChecked{"/w/a", "x\ny", WriteMode::append, expected, false, true}));
  }

  // Array form throughout: a file spec is path, hash and edits, and each edit may be an object or
  // an array of old, new and expected_occurrences.
  auto patch =
      decode_request(R"(["patch_files",[["p","h",[{"old":"a","new":"b","expected_occurrences":2},["c","d",0]]]]])");
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_EQ(*patch, JobRequest(R::PatchFiles{{FilePatchSpec{"p", "h", {{"a", "b", 2}, {"c", "d", 0}}}}}));

  auto move =
      decode_request(R"({"kind":"move_path_checked","source":"a","destination":"b","expected_kind":"directory"})");
  ASSERT_TRUE(move);
  // The third member is left out and stays nullopt; expected_kind is decoded by name.
  EXPECT_EQ(*move, JobRequest(R::MovePathChecked{"a", "b", std::nullopt, FileKind::directory}));
}

TEST(JobRequest, ProcessKinds) {
  struct Case {
    std::string request;
    std::string result;
  };
  // In array form list_processes takes its optional query first, so a lone 50 lands in a string
  // field. pid accepts 4294967295 and rejects one more or a negative. start_process in array form
  // has two leading optional fields before program, args and cwd. A batch command may be an object
  // or an array of program and args, with args omitted but never null. wait_ms accepts the full
  // u64 range.
  const Case cases[] = {
      {R"({"kind":"list_processes","max_results":50})", "ok"},
      {R"({"kind":"list_processes","query":null,"max_results":50})", "ok"},
      {R"({"kind":"list_processes"})", "missing field `max_results`"},
      {R"(["list_processes",50])", "invalid type: integer `50`, expected a string"},
      {R"(["list_processes",null,50])", "ok"},
      {R"({"kind":"inspect_process","pid":4294967295})", "ok"},
      {R"({"kind":"inspect_process","pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"inspect_process","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"inspect_process","pid":"42"})", "invalid type: string \"42\", expected u32"},
      {R"({"kind":"run_process","program":"ls","cwd":"/w","timeout_ms":1000,"max_output_bytes":4096})",
       "missing field `args`"},
      {R"({"kind":"run_process"})", "missing field `program`"},
      {R"({"kind":"run_process","program":"ls","args":[],"cwd":"/w","timeout_ms":0,"max_output_bytes":0})", "ok"},
      {R"({"kind":"start_process","program":"sleep","args":["5"],"cwd":"/w"})", "ok"},
      {R"(["start_process","sleep",["5"],"/w"])", "invalid type: sequence, expected a string"},
      {R"(["start_process",null,null,"sleep",["5"],"/w"])", "ok"},
      {R"({"kind":"start_process","program":"sleep","cwd":"/w"})", "missing field `args`"},
      {R"({"kind":"start_process_batch","commands":[],"cwd":"/w","concurrency":0})", "ok"},
      {R"({"kind":"start_process_batch","commands":[{"program":"make","args":null}],"cwd":"/w","concurrency":1})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"start_process_batch","commands":["make"],"cwd":"/w","concurrency":1})",
       "invalid type: string \"make\", expected struct ProcessBatchCommand"},
      {R"({"kind":"start_process_batch","commands":[[]],"cwd":"/w","concurrency":1})",
       "invalid length 0, expected struct ProcessBatchCommand with 2 elements"},
      {R"({"kind":"start_process_batch","commands":[["make",["-j4"],1]],"cwd":"/w","concurrency":1})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"start_process_batch","commands":[{"args":["x"]}],"cwd":"/w","concurrency":1})",
       "missing field `program`"},
      {R"({"kind":"read_process","process_id":"p1","max_bytes":65536,"wait_ms":0})", "ok"},
      {R"(["read_process","p1",100,0])",
       "invalid length 3, expected struct variant JobRequest::ReadProcess with 6 elements"},
      {R"(["read_process","p1",100,0,null,null,null])", "ok"},
      {R"({"kind":"stop_process","process_id":"a","process_id":"b"})", "duplicate field `process_id`"},
      {R"({"kind":"status_process","process_id":"p1","batch_id":"b1"})", "ok"},
      {R"(["status_process_batch"])",
       "invalid length 0, expected struct variant JobRequest::StatusProcessBatch with 1 element"},
      {R"(["stop_process","p1","p2"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"wait_process","process_id":"p1","wait_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"read_process","process_id":"p1","max_bytes":-1,"wait_ms":0})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"wait_process_batch","batch_id":"b","wait_ms":18446744073709551615})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.result) << c.request;

  auto batch = decode_request(R"({"kind":"start_process_batch","commands":[{"program":"make"},["ls"],)"
                              R"({"program":"make","args":[],"note":1,"kind":"x"}],"cwd":"/w","concurrency":3})");
  ASSERT_TRUE(batch) << batch.error().message();
  // The first two members stay nullopt, and commands without args get an empty list; the unknown
  // note and kind members in a command are ignored.
  EXPECT_EQ(*batch, JobRequest(R::StartProcessBatch{
                        std::nullopt, std::nullopt, {{"make", {}}, {"ls", {}}, {"make", {}}}, "/w", 3}));
  auto read = decode_request(R"({"kind":"read_process","process_id":"p1","max_bytes":65536,"wait_ms":0})");
  EXPECT_EQ(*read, JobRequest(R::ReadProcess{"p1", 65536, 0, std::nullopt, std::nullopt, std::nullopt}));
  auto inspect = decode_request(R"({"kind":"inspect_process","pid":4294967295})");
  EXPECT_EQ(inspect->get_if<R::InspectProcess>()->pid, 4294967295u);
}

TEST(JobRequest, SearchAndTerminalKinds) {
  // The fields of start_search in declaration order; start_array gives the same eleven values
  // after the tag.
  const std::string start =
      R"("search_id":null,"root":"/w","search_type":"content","query":"q","literal":true,"ignore_case":false,)"
      R"("file_globs":["*.rs"],"include_hidden":false,"max_results":10,"max_depth":3,"context_lines":1)";
  const std::string start_array = R"("start_search",null,"/w","content","q",true,false,["*.rs"],false,10,3,1)";
  struct Case {
    std::string request;
    std::string result;
  };
  // The array form accepts 11, 12 or 13 values after the tag, the last two being first_page_length
  // and first_page_wait_ms; fewer or more fail. Those two may be omitted from the object but not
  // given as null.
  const Case cases[] = {
      {R"({"kind":"start_search",)" + start + "}", "ok"},
      {R"({"kind":"start_search",)" + start + R"(,"first_page_length":null})", "invalid type: null, expected usize"},
      {R"({"kind":"start_search","search_type":"files"})", "missing field `root`"},
      {R"({"kind":"start_search",)" + start + R"(,"search_type":"regex"})", "duplicate field `search_type`"},
      {"[" + start_array + "]", "ok"},
      {"[" + start_array + ",5]", "ok"},
      {"[" + start_array + ",5,6]", "ok"},
      {R"(["start_search",null,"/w","content","q",true,false,["*.rs"],false,10,3])",
       "invalid length 10, expected struct variant JobRequest::StartSearch with 13 elements"},
      {"[" + start_array + ",5,6,7]", "invalid length 14, expected 13 elements in sequence"},
      {R"({"kind":"read_search","search_id":"s","offset":-1,"length":1,"wait_ms":0})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"read_search","search_id":"s","offset":0,"length":1,"wait_ms":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"(["read_terminal","t",1,0,null])",
       "invalid length 4, expected struct variant JobRequest::ReadTerminal with 5 elements"},
      {R"(["read_terminal","t",1,0,null,null])", "ok"},
      {R"({"kind":"write_terminal","session_id":"t","input":"a","input":"b"})", "duplicate field `input`"},
      {R"({"kind":"stop_terminal","session_id":"t","force":true})", "ok"},
      {R"(["stop_search","s","t"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"start_terminal","cwd":"/w"})", "ok"},
      {R"({"kind":"list_searches","x":1})", "ok"},
      {R"(["list_terminals"])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.request), c.result) << c.request;

  auto s = decode_request(R"({"kind":"start_search",)" + start + "}");
  ASSERT_TRUE(s);
  const auto& search = *s->get_if<R::StartSearch>();
  EXPECT_EQ(search.search_id, std::nullopt);
  EXPECT_EQ(search.search_type, SearchType::content);
  EXPECT_EQ(search.file_globs, std::vector<std::string>{"*.rs"});
  // Omitted paging fields default to zero.
  EXPECT_EQ(search.first_page_length, 0u);
  EXPECT_EQ(search.first_page_wait_ms, 0u);
  auto paged = decode_request("[" + start_array + ",5,6]");
  EXPECT_EQ(paged->get_if<R::StartSearch>()->first_page_length, 5u);
  EXPECT_EQ(paged->get_if<R::StartSearch>()->first_page_wait_ms, 6u);

  // cursor and tail_bytes are accepted together.
  auto both = decode_request(
      R"({"kind":"read_terminal","session_id":"t","max_bytes":10,"wait_ms":5,"cursor":7,"tail_bytes":3})");
  EXPECT_EQ(*both, JobRequest(R::ReadTerminal{"t", 10, 5, 7, 3}));
  // interact_terminal in array form with its two trailing optional fields given as null.
  auto interact = decode_request(R"(["interact_terminal","t","ls\n",10,5,null,null])");
  EXPECT_EQ(*interact, JobRequest(R::InteractTerminal{"t", "ls\n", 10, 5, std::nullopt, std::nullopt}));
}

// A kind that a buffered payload names by index reads exactly as by name, for every kind.
TEST(JobRequest, EveryKindByNameAndIndex) {
  // For each kind a buffered request with only job_id and kind, by name and by its table index,
  // must decode the same way. Kinds with required fields fail, and both forms must then give the
  // same missing-field message.
  for (size_t i = 0; i < kRequestKinds.size(); ++i) {
    std::string by_name =
        R"({"payload":{"job_id":"j","request":{"kind":")" + std::string(kRequestKinds[i].name) + R"("}},"type":"job"})";
    std::string by_index = R"({"payload":{"job_id":"j","request":{"kind":)" + std::to_string(i) + R"(}},"type":"job"})";
    auto a = GatewayToAgent::deserialize(by_name);
    auto b = GatewayToAgent::deserialize(by_index);
    ASSERT_EQ(a.has_value(), b.has_value()) << i;
    if (a) {
      EXPECT_EQ(*a, *b);
      // kind_index returns the request's position in kRequestKinds.
      EXPECT_EQ(a->get_if<JobEnvelope>()->request.kind_index(), i);
    } else {
      EXPECT_EQ(strip(a.error().message()), strip(b.error().message()));
      EXPECT_TRUE(a.error().message().starts_with("missing field `")) << a.error().message();
    }
  }
}

}  // namespace
}  // namespace palix::protocol
