// The real palix-agent program against the test gateway: the handshake as
// the gateway sees it, heartbeats and pongs, the busy answer and scheduling,
// reconnects after every kind of gateway misbehaviour, exit on rejection and
// on signals, and TLS trust.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "capabilities/capabilities.h"
#include "identity/device_identity.h"
#include "test_gateway.h"
#include "test_pki.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::AgentEvent;
using palix::testing::AgentProcess;
using palix::testing::HandshakeScript;
using palix::testing::TestGateway;
using palix::testing::TestGatewayOptions;

namespace {

constexpr std::string_view kHeartbeat = R"({"type":"heartbeat"})";
// The complete answer the agent sends for a job it turns away; the busy test compares whole
// results against it, so any change to the wording must be made here too.
constexpr std::string_view kBusy = R"({"kind":"error","message":"device is busy; retry shortly"})";
// Logged once for each clean shutdown; the tests count it, so a second cleanup pass or a missing
// one both fail.
constexpr std::string_view kShutdownLine = "INFO corvane_agent: agent shutdown requested; cleaning up managed work";
// Only a prefix: each test appends the quoted error it expects, so the match also checks which
// error ended the session.
constexpr std::string_view kReconnectLine =
    "WARN corvane_agent: agent transport session ended; preserving jobs and reconnecting error=";

// A test gateway with one agent connected to it.
struct Pair {
  // Null when the gateway fails to start; the constructor then returns early and `agent` stays
  // null too.
  std::unique_ptr<TestGateway> gateway;
  std::unique_ptr<AgentProcess> agent;
  // Set by `authenticated()`, or directly by tests whose handshake script fails before
  // authentication.
  std::shared_ptr<AgentConnection> connection;

  // The defaults give a normal handshake on loopback; `host` only changes the URL the agent dials,
  // which matters for the TLS tests' host-name checks.
  explicit Pair(std::map<std::string, std::string> env = {}, HandshakeScript script = HandshakeScript::normal,
                std::string reject_code = "authorization_required", TestGatewayOptions options = {},
                std::string host = "127.0.0.1") {
    gateway = TestGateway::start(options);
    if (!gateway) return;
    // Done before the agent is launched, because the agent connects at once and its first
    // connection must already follow the script.
    gateway->set_script(script, reject_code);
    agent = std::make_unique<AgentProcess>(gateway->url(host), std::move(env));
  }

  // Waits for the first connection and its welcome.
  bool authenticated(std::chrono::milliseconds timeout = 10s) {
    // A failed start leaves null members or a dead process; returning false here keeps the tests'
    // `ASSERT_TRUE` from dereferencing them.
    if (!gateway || !agent || !agent->started()) return false;
    connection = gateway->wait_connection(timeout);
    return connection && connection->wait_authenticated(timeout);
  }

  // The next event that is not a heartbeat.
  std::optional<AgentEvent> next_non_heartbeat(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a stream of heartbeats cannot stretch the total wait beyond
    // `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Past the deadline, `left` goes negative and is clamped to zero, turning the last call into
      // a poll.
      auto event = connection->next_event(std::max(left, 0ms));
      // Returns on timeout (nullopt), on any non-text event such as a pong, or on text other than
      // the exact heartbeat string.
      if (!event || event->kind != AgentEvent::Kind::text || event->data != kHeartbeat) return event;
    }
  }

  // SIGTERM, then the exit status.
  std::optional<int> terminate(int signo = SIGTERM) {
    // Sends any signal; the default is SIGTERM.
    agent->signal(signo);
    // Returns nullopt if the agent has not exited within 10 s, so the callers' `EXPECT_EQ(..., 0)`
    // fails then as well.
    return agent->wait_exit(10s);
  }
};

// Adds quotes without escaping anything; it is used only for capability ids.
std::string json_string(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Counts directory entries whose names do not start with '.', which skips "." and ".."; an
// unopenable directory counts as 0.
size_t count_entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The identify text is compared byte for byte, so field order and escaping are part of the
// contract. The cases cover the defaults, a name with quotes (escaped as \" in the expected JSON),
// "YES" taken as a true flag, and an empty pairing code sent as "" rather than null.
TEST(AgentSessionE2E, IdentifyMessageIsExact) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string device_name;
    bool mutations, execution;
    // Raw JSON pasted into the expected text: `null`, or a quoted string.
    std::string pairing_code;  // JSON value
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "test-device", false, false, "null"},
      {"named, both permissions, pairing code",
       {{"CORVANE_DEVICE_NAME", "Test \"Mac\""},
        {"CORVANE_ALLOW_MUTATIONS", "true"},
        {"CORVANE_ALLOW_EXECUTION", "YES"},
        {"CORVANE_PAIRING_CODE", "plx_e2e"}},
       R"(Test \"Mac\")",
       true,
       true,
       R"("plx_e2e")"},
      {"empty pairing code is a code", {{"CORVANE_PAIRING_CODE", ""}}, "test-device", false, false, R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.env);
    ASSERT_TRUE(p.authenticated()) << p.agent->log();
    // The agent's own key file supplies the public key and the challenge signature the expected
    // messages must contain.
    auto identity = palix::identity::DeviceIdentity::load(p.agent->identity_file());
    ASSERT_TRUE(identity);
    std::string capabilities;
    // Each id is followed by a comma, and the feature is appended last, so the list never ends
    // with a trailing comma.
    for (const auto& id : palix::capabilities::device_ids(c.mutations, c.execution)) {
      capabilities += json_string(id) + ",";
    }
    capabilities += R"("feature:filesystem-advanced-v1")";
    const std::string expected = R"({"type":"identify","payload":{"device_id":"test-device","name":")" + c.device_name +
                                 R"(","platform":"macos","arch":"aarch64","agent_version":"0.1.33","capabilities":[)" +
                                 capabilities + R"(],"public_key":")" + identity->public_key() +
                                 R"(","security_contract":"secret-firewall-v1","pairing_code":)" + c.pairing_code +
                                 "}}";
    EXPECT_EQ(p.connection->identify_text(), expected);
    EXPECT_EQ(p.connection->request_target(), "/v1/agent/connect");
    EXPECT_TRUE(p.connection->signature_valid());
    // The expected response is rebuilt by signing the same device id and nonce with the loaded
    // identity, so it only matches if the agent signed exactly those.
    EXPECT_EQ(p.connection->challenge_response_text(),
              R"({"type":"challenge_response","payload":{"signature":")" +
                  identity->sign_challenge("test-device", p.connection->nonce()) + R"("}})");
    EXPECT_TRUE(
        p.agent->wait_for_log("INFO corvane_agent: agent authenticated and registered device_id=\"test-device\" "
                              "gateway_version=\"test-gateway\" public_key=\"" +
                                  identity->public_key() + "\"",
                              10s))
        << p.agent->log();
    EXPECT_EQ(p.terminate(), 0);
  }
}

// The agent must heartbeat right after the welcome and answer each ping with a pong carrying the
// same payload.
TEST(AgentSessionE2E, HeartbeatAtOnceAndPongsWithTheSamePayload) {
  Pair p;
  ASSERT_TRUE(p.authenticated()) << p.agent->log();
  auto first = p.connection->next_event(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, kHeartbeat);
  // The period between heartbeats is 20 s, so anything under 10 s after the welcome shows the
  // first one was sent immediately.
  EXPECT_LT(first->at - p.connection->welcomed_at(), 10s) << "at once, not a period (20 s) later";
  // Payloads: a short one, an empty one, and 125 bytes, the largest payload a WebSocket control
  // frame may carry.
  for (std::string payload : {std::string("p1"), std::string(), std::string(125, 'x')}) {
    p.connection->send_ping(payload);
    // A heartbeat may arrive between the ping and its pong; skipping heartbeats keeps the check on
    // the pong.
    auto event = p.next_non_heartbeat(10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, AgentEvent::Kind::pong);
    EXPECT_EQ(event->data, payload);
  }
  // A binary message changes nothing: jobs are still served.
  p.connection->send_binary("\x01\x02\x03");
  auto id = p.connection->send_job(R"({"kind":"health"})");
  auto result = p.connection->wait_result(id, 10s);
  ASSERT_TRUE(result);
  // `rfind(prefix, 0) == 0` is a starts-with check.
  EXPECT_EQ(result->rfind(R"({"kind":"health","report":{"name":"PALIX Remote Control")", 0), 0u) << *result;
  // The test finishes well inside 20 s, so only the first heartbeat can have been counted.
  EXPECT_EQ(p.connection->heartbeat_count(), 1u) << "one heartbeat at once, the next only after 20 s";
  EXPECT_EQ(p.terminate(), 0);
}

// Every kind of misbehaviour ends the session with its error; the agent logs
// it, waits about a second and connects again, and still exits cleanly.
TEST(AgentSessionE2E, MisbehavingGatewayEndsTheSessionAndTheAgentReconnects) {
  // `misbehave` is null for scripts that fail during the handshake; those cases skip the
  // authentication wait.
  struct Case {
    std::string name;
    HandshakeScript script;
    std::function<void(AgentConnection&)> misbehave;
    std::string error;  // start of the logged error
  };
  const std::vector<Case> cases = {
      {"bad JSON", HandshakeScript::normal, [](AgentConnection& a) { a.send_text("{nope"); },
       R"("key must be a string at line 1 column 2")"},
      {"unknown job kind", HandshakeScript::normal, [](AgentConnection& a) { a.send_job(R"({"kind":"launch"})"); },
       R"("unknown variant `launch`, expected one of `health`, )"},
      {"job without a required field", HandshakeScript::normal,
       [](AgentConnection& a) { a.send_job(R"({"kind":"read_file"})"); }, R"("missing field `path`)"},
      {"invalid UTF-8 text", HandshakeScript::normal, [](AgentConnection& a) { a.send_text("\xff\xfe"); },
       R"("The WebSocket frame payload was not valid utf8")"},
      // The transport refuses the message before the decoder, which takes a
      // text message's strings as valid UTF-8, sees it.
      {"invalid UTF-8 in a job's string", HandshakeScript::normal,
       [](AgentConnection& a) { a.send_job("{\"kind\":\"stat_path\",\"path\":\"/tmp/\xC3\x28\"}"); },
       R"("The WebSocket frame payload was not valid utf8")"},
      {"second welcome", HandshakeScript::normal,
       [](AgentConnection& a) {
         a.send_text(R"({"type":"welcome","payload":{"device_id":"d","gateway_version":"v"}})");
       },
       R"("unexpected authentication message after registration")"},
      {"close frame", HandshakeScript::normal, [](AgentConnection& a) { a.close(); },
       R"("gateway closed the agent connection")"},
      {"dropped connection", HandshakeScript::normal, [](AgentConnection& a) { a.drop(); },
       R"("gateway disconnected")"},
      {"rejected instead of a challenge", HandshakeScript::reject_instead_of_challenge, nullptr,
       R"("gateway did not issue a device challenge")"},
      {"ping before the challenge", HandshakeScript::ping_before_challenge, nullptr,
       R"("gateway sent a non-text message during device challenge")"},
  };
  // Every pair is started before any is checked, so the cases run side by side and the test pays
  // for one reconnect delay rather than one per case.
  std::vector<std::unique_ptr<Pair>> pairs;
  for (const auto& c : cases) {
    pairs.push_back(std::make_unique<Pair>(std::map<std::string, std::string>{}, c.script));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& p = *pairs[i];
    // Assigned directly rather than through `authenticated()`, because the handshake-failure
    // scripts never reach the welcome.
    p.connection = p.gateway->wait_connection(10s);
    ASSERT_TRUE(p.connection);
    if (cases[i].misbehave) {
      ASSERT_TRUE(p.connection->wait_authenticated(10s)) << p.agent->log();
      cases[i].misbehave(*p.connection);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& p = *pairs[i];
    EXPECT_TRUE(p.connection->wait_disconnected(10s));
    EXPECT_TRUE(p.agent->wait_for_log(std::string(kReconnectLine) + cases[i].error, 10s)) << p.agent->log();
    EXPECT_TRUE(p.agent->wait_for_log(
        "INFO corvane_agent: waiting before gateway reconnect reconnect_base_ms=1000 reconnect_in_ms=", 10s));
    // The second accepted connection is the reconnect.
    auto again = p.gateway->wait_connection(15s);
    ASSERT_TRUE(again) << "no reconnect: " << p.agent->log();
    auto times = p.gateway->accept_times();
    ASSERT_GE(times.size(), 2u);
    // The agent logs a 1000 ms base delay; the bound of 790 ms allows the actual wait to fall
    // somewhat below that base.
    EXPECT_GE(times[1] - times[0], 790ms);
    EXPECT_EQ(p.terminate(), 0) << p.agent->log();
    EXPECT_TRUE(p.agent->log().find(kShutdownLine) != std::string::npos) << p.agent->log();
  }
}

// Frames cut off right after a reverse solidus inside a string, at the last
// byte of a block of the string scan, or inside a "u" escape: the decoder
// fails with its own error, found without a read past the frame, the session
// ends with it, and the next session serves jobs.
TEST(AgentSessionE2E, FramesCutInsideAnEscapeEndTheSessionAndTheNextServes) {
  // An empty `error` stands for the end-of-input error computed below from the frame's length.
  struct Case {
    std::string name;
    std::string frame;
    std::string error;  // empty: the end of the text, at its end
  };
  // The path string is opened here and never closed, so each frame built from it ends inside a
  // string.
  const std::string job = R"({"type":"job","payload":{"job_id":"j-1","request":{"kind":"read_file","path":"/tmp/)";
  const std::vector<Case> cases = {
      {"a string alone, with an invalid escape first", "\"\\aaaaaaaaaaaaaa\\", "invalid escape at line 1 column 3"},
      {"a job's path", job + "\\t" + std::string(13, 'a') + "\\", ""},
      {"a job's path, a block further on", job + "\\t" + std::string(29, 'a') + "\\", ""},
      {"a key after a \\u escape", R"({"type":"job","payload":{"\u00e9)" + std::string(9, 'a') + "\\", ""},
      {"the message type", R"({"type":"\/)" + std::string(13, 'a') + "\\", ""},
      {"a skipped member", R"({"extra":"\")" + std::string(13, 'a') + "\\", ""},
      {"a job's path inside a \\u escape", job + "\\t" + std::string(10, 'a') + "\\u12", ""},
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  // All pairs are created first so the agents connect in parallel.
  for (size_t i = 0; i < cases.size(); ++i) pairs.push_back(std::make_unique<Pair>());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto& p = *pairs[i];
    ASSERT_TRUE(p.authenticated()) << p.agent->log();
    p.connection->send_text(cases[i].frame);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name + ": " + c.frame);
    auto& p = *pairs[i];
    // The reported column is the frame's length: a 60-byte frame gives "column 60". This shows the
    // decoder stopped at the frame's end.
    const std::string error =
        c.error.empty() ? "EOF while parsing a string at line 1 column " + std::to_string(c.frame.size()) : c.error;
    EXPECT_TRUE(p.connection->wait_disconnected(10s));
    // The quote and newline after the error make the log match the whole message, not a prefix of
    // it.
    EXPECT_TRUE(p.agent->wait_for_log(std::string(kReconnectLine) + "\"" + error + "\"\n", 10s)) << p.agent->log();
    auto again = p.gateway->wait_connection(15s);
    ASSERT_TRUE(again) << "no reconnect: " << p.agent->log();
    // A fresh session must authenticate and serve a job, which shows no decoder state carried over
    // from the failed frame.
    ASSERT_TRUE(again->wait_authenticated(10s)) << p.agent->log();
    auto id = again->send_job(R"({"kind":"health"})");
    auto result = again->wait_result(id, 10s);
    ASSERT_TRUE(result) << p.agent->log();
    EXPECT_EQ(result->rfind(R"({"kind":"health","report":{)", 0), 0u) << *result;
    EXPECT_EQ(p.terminate(), 0) << p.agent->log();
  }
}

TEST(AgentSessionE2E, RejectionAtTheWelcomeExitsZeroWithoutReconnecting) {
  for (std::string code : {"pairing_code_invalid", "authorization_required"}) {
    SCOPED_TRACE(code);
    // The pairing code is wrong, and the script rejects at the welcome with `code`.
    Pair p({{"CORVANE_PAIRING_CODE", "plx_wrong"}}, HandshakeScript::reject_at_welcome, code);
    ASSERT_TRUE(p.agent && p.agent->started());
    EXPECT_EQ(p.agent->wait_exit(10s), 0) << p.agent->log();
    // The log names the rejection code in its CamelCase form.
    const std::string display = code == "pairing_code_invalid" ? "PairingCodeInvalid" : "AuthorizationRequired";
    EXPECT_EQ(p.agent->log_count("ERROR corvane_agent: agent authorization rejected; pairing required code=" + display +
                                 "\n"),
              1u)
        << p.agent->log();
    // A rejection must not take the transport-failure path, since that path reconnects.
    EXPECT_EQ(p.agent->log_count("agent transport session ended"), 0u) << p.agent->log();
    std::this_thread::sleep_for(300ms);
    // After 300 ms the gateway has still seen only the first connection, so no retry followed.
    EXPECT_EQ(p.gateway->connection_count(), 1u);
  }
}

TEST(AgentSessionE2E, ShutdownSignalsExitZero) {
  // During a served session, by either signal.
  for (int signo : {SIGTERM, SIGINT}) {
    Pair p;
    ASSERT_TRUE(p.authenticated()) << p.agent->log();
    EXPECT_EQ(p.terminate(signo), 0) << p.agent->log();
    EXPECT_EQ(p.agent->log_count(kShutdownLine), 1u) << p.agent->log();
    EXPECT_TRUE(p.connection->wait_disconnected(10s));
  }
  // During a backoff wait: the gateway is gone, the wait is cut short.
  {
    Pair p;
    ASSERT_TRUE(p.authenticated()) << p.agent->log();
    // Destroying the gateway makes every reconnect fail, so the backoff doubles from 1 s to 2 s
    // and then 4 s.
    p.gateway.reset();
    // Refused connections: waits of about 1 s, 2 s, then 4 s (3200 to 4800 ms).
    ASSERT_TRUE(p.agent->wait_for_log("waiting before gateway reconnect reconnect_base_ms=4000", 20s))
        << p.agent->log();
    // A wait cut short is never followed by another attempt and its longer
    // wait. (Told from the log, not the clock: a slow machine may take long to
    // exit. Only a signal sent within the shortest 4 s wait can show it.)
    const auto seen = std::chrono::steady_clock::now();
    p.agent->signal(SIGTERM);
    // The log line was seen before the signal. A signal sent within 3 s of it lands inside a 4 s
    // wait, whose shortest form is 3200 ms, so only then is the absence of an 8000 ms wait
    // meaningful.
    const bool sent_within_the_wait = std::chrono::steady_clock::now() - seen < 3s;
    EXPECT_EQ(p.agent->wait_exit(30s), 0) << p.agent->log();
    if (sent_within_the_wait) {
      EXPECT_EQ(p.agent->log_count("reconnect_base_ms=8000"), 0u) << "the backoff wait is cut short\n"
                                                                  << p.agent->log();
    }
    EXPECT_EQ(p.agent->log_count(kShutdownLine), 1u) << p.agent->log();
  }
  // While connecting to a gateway that never answers the upgrade.
  {
    auto silent = TestGateway::start();
    silent->set_script(HandshakeScript::silent_after_identify);
    AgentProcess agent(silent->url());
    // Waiting for the connection makes the signal arrive while the agent is waiting on a gateway
    // that stays silent.
    ASSERT_TRUE(silent->wait_connection(10s));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(10s), 0) << agent.log();
  }
}

// Jobs slow enough to keep the scheduler's places filled for a while: each
// reads the last lines of a 4 MiB file 32 times.
class SlowJobs {
 public:
  // Writes 4 MiB / 17 = 246,723 lines of 17 bytes each, just under 4 MiB.
  explicit SlowJobs(const std::string& root) : path_(root + "/lines.txt") {
    std::ofstream out(path_);
    std::string line = "0123456789abcdef\n";
    for (int i = 0; i < 4 * 1024 * 1024 / 17; ++i) out << line;
  }
  std::string request() const {
    std::string files;
    // 32 tail reads of the same file, joined with a comma before every entry except the first.
    for (int i = 0; i < 32; ++i) files += std::string(i ? "," : "") + R"({"path":")" + path_ + R"(","tail_lines":10})";
    return R"({"kind":"read_files","paths":[],"files":[)" + files + R"(],"max_bytes_each":1024})";
  }

 private:
  std::string path_;
};

TEST(AgentSessionE2E, SeventeenthWaitingJobIsAnsweredBusyAtOnce) {
  Pair p;
  ASSERT_TRUE(p.authenticated()) << p.agent->log();
  SlowJobs slow(p.agent->root());
  std::vector<std::string> ids;
  // Eight slow jobs fill the running places, and 16 health jobs fill the waiting places; the next
  // job finds no room.
  for (int i = 0; i < 8; ++i) ids.push_back(p.connection->send_job(slow.request()));           // running
  for (int i = 0; i < 16; ++i) ids.push_back(p.connection->send_job(R"({"kind":"health"})"));  // waiting
  const std::string refused = p.connection->send_job(R"({"kind":"health"})");
  // The refused job gets exactly the busy text, and it comes back within 10 s even though the slow
  // jobs are still running.
  ASSERT_EQ(p.connection->wait_result(refused, 10s), std::string(kBusy));
  for (const auto& id : ids) {
    auto result = p.connection->wait_result(id, 30s);
    ASSERT_TRUE(result) << id;
    EXPECT_NE(*result, kBusy) << id;
  }
  auto order = p.connection->result_order();
  ASSERT_FALSE(order.empty());
  // The busy answer is first in result order, so it was sent without waiting for any place to free
  // up.
  EXPECT_EQ(order.front(), refused) << "the busy answer comes before any job finished";
  EXPECT_EQ(p.terminate(), 0);
}

// With debug logging each job's run shows as a started and a completed line;
// an Exclusive job's run must not overlap any other job's.
TEST(AgentSessionE2E, ExclusiveJobsNeverOverlapAnything) {
  // Debug logging is needed for the started and completed lines; mutations are needed for
  // `create_directory`.
  Pair p({{"CORVANE_LOG", "corvane_agent=debug"}, {"CORVANE_ALLOW_MUTATIONS", "true"}});
  ASSERT_TRUE(p.authenticated()) << p.agent->log();
  SlowJobs slow(p.agent->root());
  // Left open: each use appends the job's index and closes the JSON, so each exclusive job creates
  // its own directory (d3, d5, ...).
  const std::string exclusive = R"({"kind":"create_directory","path":")" + p.agent->root() + "/d";
  // 'S' is a slow shared read and 'X' is an exclusive directory creation; the pattern mixes runs
  // of each.
  const std::string pattern = "SSSXSXXSSSSXS";
  std::vector<std::string> ids;
  std::set<std::string> exclusive_ids;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool x = pattern[i] == 'X';
    ids.push_back(p.connection->send_job(x ? exclusive + std::to_string(i) + R"("})" : slow.request()));
    if (x) exclusive_ids.insert(ids.back());
  }
  for (const auto& id : ids) ASSERT_TRUE(p.connection->wait_result(id, 60s)) << id;
  EXPECT_EQ(p.terminate(), 0);

  struct Run {
    std::string start, end;
  };
  // Lines look like: 2026-01-02T03:04:05.123456Z DEBUG corvane_agent: agent job execution started
  // correlation_id="job-3" execution_class=Shared (the time stamps compare as text).
  std::map<std::string, Run> runs;
  const std::string log = p.agent->log();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (std::string what : {"started", "completed"}) {
      const std::string marker = "agent job execution " + what + " correlation_id=\"";
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const size_t id_start = at + marker.size();
      // The id runs from after the marker to the next quote; it is the job id the gateway
      // assigned.
      const std::string id = line.substr(id_start, line.find('"', id_start) - id_start);
      (what == "started" ? runs[id].start : runs[id].end) = line.substr(0, line.find(' '));
    }
  }
  // Every job must have left a start or a completion line under its own id.
  ASSERT_EQ(runs.size(), ids.size()) << log;
  for (const auto& x : exclusive_ids) {
    for (const auto& [id, run] : runs) {
      if (id == x) continue;
      // The time stamps are fixed-width text, so they compare in time order. The comparisons are
      // strict, so equal stamps count as an overlap.
      const bool apart = run.end < runs[x].start || run.start > runs[x].end;
      EXPECT_TRUE(apart) << id << " overlaps Exclusive " << x << "\n" << log;
    }
  }
  // Nothing overtakes: results of the jobs before an Exclusive one, the
  // Exclusive one, then the jobs after it.
  auto order = p.connection->result_order();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != 'X') continue;
    // An exclusive job's result appearing exactly at its submission index means every earlier job
    // finished before it, and no later one finished before it.
    auto pos = std::find(order.begin(), order.end(), ids[i]) - order.begin();
    EXPECT_EQ(static_cast<size_t>(pos), i) << "Exclusive job " << i;
  }
}

// A gateway that drops the connection while jobs run, again and again: the
// agent keeps serving and holds no more descriptors or threads than before.
TEST(AgentSessionE2E, DroppedConnectionsMidJobLeakNothing) {
  Pair p;
  ASSERT_TRUE(p.authenticated()) << p.agent->log();
  SlowJobs slow(p.agent->root());
  auto served = [&](AgentConnection& c) {
    auto id = c.send_job(R"({"kind":"health"})");
    return c.wait_result(id, 10s).has_value();
  };
  ASSERT_TRUE(served(*p.connection));
  // Counts come from /proc, which is Linux-specific.
  const std::string proc = "/proc/" + std::to_string(p.agent->pid());
  const size_t fds = count_entries(proc + "/fd");
  // The baseline is taken after one job has been served, so workers started on first use are
  // already counted.
  const size_t threads = count_entries(proc + "/task");
  auto connection = p.connection;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) connection->send_job(slow.request());
    // The short sleep lets some of the slow jobs start before the connection drops mid-job.
    std::this_thread::sleep_for(20ms);
    connection->drop();
    connection = p.gateway->wait_connection(20s);
    ASSERT_TRUE(connection) << p.agent->log();
    ASSERT_TRUE(connection->wait_authenticated(10s));
    ASSERT_TRUE(served(*connection));
  }
  EXPECT_EQ(count_entries(proc + "/fd"), fds);
  // The thread count may rise by up to eight, the allowance the assertion message calls one
  // session's workers; descriptors must match exactly.
  EXPECT_LE(count_entries(proc + "/task"), threads + 8) << "at most one session's workers";
  EXPECT_EQ(p.terminate(), 0);
}

TEST(AgentSessionE2E, SilentGatewayTimesOutAndTheAgentRetries) {
  Pair p({}, HandshakeScript::silent_after_identify);
  ASSERT_TRUE(p.gateway->wait_connection(10s));
  // After the identify, the gateway's silence must end the session with the challenge timeout.
  EXPECT_TRUE(p.agent->wait_for_log(std::string(kReconnectLine) + R"("device challenge timed out")", 15s))
      << p.agent->log();
  EXPECT_TRUE(p.gateway->wait_connection(15s)) << "no retry";
  EXPECT_EQ(p.terminate(), 0);
}

TEST(AgentSessionE2E, TlsNeedsTheTrustedCaAndTheRightHostName) {
  std::string templ = (std::filesystem::temp_directory_path() / "palix-e2e-tls-XXXXXX").string();
  // `mkdtemp` rewrites the X's in `templ` in place to name the directory it created.
  ASSERT_TRUE(::mkdtemp(templ.data()));
  const std::string dir = templ;
  std::filesystem::create_directories(dir + "/good");
  std::filesystem::create_directories(dir + "/other");
  auto good = palix::testing::make_test_pki(dir + "/good", {"DNS:localhost", "IP:127.0.0.1"});
  // This certificate names only gateway.invalid, so dialing localhost fails the name check even
  // though its CA is trusted.
  auto other = palix::testing::make_test_pki(dir + "/other", {"DNS:gateway.invalid"});
  ASSERT_TRUE(good && other);

  struct Case {
    std::string name;
    const palix::testing::TestPki* served;
    std::string host;
    std::map<std::string, std::string> env;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"trusted test CA", &*good, "localhost", {{"SSL_CERT_FILE", good->ca_cert}}, true},
      {"trusted test CA, IP address", &*good, "127.0.0.1", {{"SSL_CERT_FILE", good->ca_cert}}, true},
      {"system roots only", &*good, "localhost", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, false},
      {"wrong host name", &*other, "localhost", {{"SSL_CERT_FILE", other->ca_cert}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGatewayOptions options;
    options.tls_cert_file = c.served->server_cert;
    options.tls_key_file = c.served->server_key;
    Pair p(c.env, HandshakeScript::normal, "authorization_required", options, c.host);
    ASSERT_TRUE(p.gateway);
    if (c.accepted) {
      EXPECT_TRUE(p.authenticated()) << p.agent->log();
    } else {
      EXPECT_TRUE(p.agent->wait_for_log("TLS handshake with the gateway failed: certificate verify failed", 10s))
          << p.agent->log();
      // The TCP connection still reaches the gateway, but no identify text follows it.
      auto connection = p.gateway->wait_connection(10s);
      ASSERT_TRUE(connection);
      EXPECT_TRUE(connection->wait_disconnected(10s));
      EXPECT_EQ(connection->identify_text(), "");
    }
    EXPECT_EQ(p.terminate(), 0);
  }
  // Removes the PKI files of all the cases.
  std::filesystem::remove_all(dir);
}

}  // namespace
