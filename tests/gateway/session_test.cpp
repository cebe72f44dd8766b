// The gateway session run in-process against the test gateway, with a fake
// executor whose jobs can be held, so that scheduling, the busy answer and
// the ends of a session can be watched exactly.

#include "gateway/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/notify.h"
#include "gateway/gateway_transport.h"
#include "identity/device_identity.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::gateway::GatewaySession;
using palix::gateway::SessionEnd;
using palix::gateway::SessionInputs;
using palix::gateway::SessionTiming;
using palix::testing::AgentConnection;
using palix::testing::AgentEvent;
using palix::testing::HandshakeScript;
using palix::testing::TestGateway;

namespace {

namespace asio = boost::asio;

// Requests as the gateway sends them: the tests treat health as Shared and create_directory as
// Exclusive, and kBusy is the exact result a refused job gets.
constexpr std::string_view kShared = R"({"kind":"health"})";
constexpr std::string_view kExclusive = R"({"kind":"create_directory","path":"/x"})";
constexpr std::string_view kBusy = R"({"kind":"error","message":"device is busy; retry shortly"})";

// A fake executor: records what runs when, and holds jobs while `held` is set.
class FakeJobs {
 public:
  // Each call records its start under mutex_ before blocking. overlap_ is set when an Exclusive
  // job starts beside any other job, or a Shared job starts while an Exclusive one runs. The job
  // then stays put while held_ is set, unless its stop token fires.
  palix::gateway::JobExecutor executor() {
    return [this](palix::protocol::JobEnvelope envelope, std::stop_token stop) {
      const bool exclusive = envelope.request.execution_class() == palix::protocol::JobExecutionClass::exclusive;
      {
        std::lock_guard lock(mutex_);
        started_.push_back(envelope.job_id);
        running_ += 1;
        if (exclusive) exclusive_running_ += 1;
        // running_ already counts this job, so 1 means it is alone.
        if (exclusive && running_ != 1) overlap_ = true;
        if (!exclusive && exclusive_running_ > 0) overlap_ = true;
        max_running_ = std::max(max_running_, running_);
      }
      // Wakes wait_started, which re-reads started_ after each change.
      changed_.notify();
      for (;;) {
        // Arming before reading held_ keeps a release() that lands between the check and the wait
        // from being lost. The 20 ms bound also caps how late a stop request is noticed.
        uint64_t armed = release_.arm();
        if (!held_ || stop.stop_requested()) break;
        release_.wait_for(armed, 20ms);
      }
      // Lets the ordering test keep jobs running long enough that all places fill.
      if (work_ > 0ms) std::this_thread::sleep_for(work_);
      {
        std::lock_guard lock(mutex_);
        running_ -= 1;
        if (exclusive) exclusive_running_ -= 1;
        // Only jobs that saw the stop are recorded; ServingEndsAndDropsItsJobs counts these.
        if (stop.stop_requested()) stopped_.insert(envelope.job_id);
      }
      changed_.notify();
      return palix::protocol::JobResultEnvelope{envelope.job_id, palix::protocol::JobResult::error("done")};
    };
  }

  // Holds jobs already looping as well as later ones, until release() clears the flag and wakes
  // them.
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    release_.notify();
  }
  void set_work(std::chrono::milliseconds work) { work_ = work; }

  // Same arm-then-check pattern as the executor, so a start between the read and the wait still
  // wakes it. A wake-up with too few starts loops until the deadline has passed.
  bool wait_started(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      uint64_t armed = changed_.arm();
      if (started().size() >= n) return true;
      if (!changed_.wait_until(armed, deadline) && std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::set<std::string> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  int max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }
  bool overlap() const {
    std::lock_guard lock(mutex_);
    return overlap_;
  }
  int running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  mutable std::mutex mutex_;
  palix::Notify changed_;
  palix::Notify release_;
  // Atomic because job threads read it without taking mutex_.
  std::atomic<bool> held_ = false;
  std::chrono::milliseconds work_{0};
  std::vector<std::string> started_;
  std::set<std::string> stopped_;
  int running_ = 0;
  int exclusive_running_ = 0;
  int max_running_ = 0;
  bool overlap_ = false;
};

// A device key for the handshake: the test gateway checks the signature.
const palix::identity::DeviceIdentity& test_identity() {
  // Built once from a fixed seed, so every session in the process presents the same public key and
  // signatures.
  static auto identity = palix::identity::DeviceIdentity::from_seed(std::string(32, '\x07'));
  return *identity;
}

// One session on its own io thread against a test gateway.
class SessionRun {
 public:
  // The session is spawned onto io_ before the thread runs it, so run() executes only on that
  // thread, and its SessionEnd arrives through the future.
  SessionRun(const std::string& url, palix::gateway::JobExecutor executor, SessionTiming timing = fast_timing()) {
    inputs_.gateway_url = url;
    inputs_.device_id = "device-1";
    inputs_.device_name = "Device One";
    inputs_.public_key = test_identity().public_key();
    inputs_.sign_challenge = [](std::string_view device_id, std::string_view nonce) {
      return test_identity().sign_challenge(device_id, nonce);
    };
    inputs_.executor = std::move(executor);
    session_ = std::make_unique<GatewaySession>(inputs_, timing);
    result_ = asio::co_spawn(io_, session_->run(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SessionRun() {
    // abort is posted so it runs on the io thread like the session. The join then waits for
    // io_.run() to return, which happens once the session coroutine has finished.
    asio::post(io_, [this] { session_->abort(); });
    if (thread_.joinable()) thread_.join();
  }

  // Short timeouts let handshake failures end well within end()'s default 5 s.
  static SessionTiming fast_timing() {
    SessionTiming t;
    t.handshake_timeout = 1s;
    t.connect_timeout = 2s;
    return t;
  }

  // The session's end, when it comes within `timeout`.
  std::optional<SessionEnd> end(std::chrono::milliseconds timeout = 5s) {
    // A ready future is consumed by get(), so end() can return a value only once per run.
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  SessionInputs inputs_;
  asio::io_context io_;
  std::unique_ptr<GatewaySession> session_;
  std::future<SessionEnd> result_;
  std::thread thread_;
};

// A session that got through the handshake, with its gateway side.
struct Served {
  // Members are destroyed in reverse order. So run, which aborts and joins the session, goes
  // before jobs, whose executor it holds by `this`, and before the gateway it talks to.
  std::unique_ptr<TestGateway> gateway;
  FakeJobs jobs;
  std::unique_ptr<SessionRun> run;
  std::shared_ptr<AgentConnection> agent;

  explicit Served(SessionTiming timing = SessionRun::fast_timing()) {
    gateway = TestGateway::start();
    run = std::make_unique<SessionRun>(gateway->url(), jobs.executor(), timing);
    agent = gateway->wait_connection(5s);
    // ASSERT macros cannot be used in a constructor, so a failed handshake is only recorded here.
    if (!agent || !agent->wait_authenticated(5s)) ADD_FAILURE() << "no authenticated session";
  }
};

TEST(GatewaySession, HandshakeFailuresEndTheSession) {
  struct Case {
    HandshakeScript script;
    std::string reject_code;
    std::string error;
    bool rejected;
  };
  // rejected is set only for rejections at welcome. A reject sent instead of a challenge is a
  // plain error whose message does not mention pairing.
  const std::vector<Case> cases = {
      {HandshakeScript::silent_after_identify, "", "device challenge timed out", false},
      {HandshakeScript::ping_before_challenge, "", "gateway sent a non-text message during device challenge", false},
      {HandshakeScript::binary_before_challenge, "", "gateway sent a non-text message during device challenge", false},
      {HandshakeScript::drop_before_challenge, "", "gateway disconnected during device challenge", false},
      {HandshakeScript::reject_instead_of_challenge, "authorization_required",
       "gateway did not issue a device challenge", false},
      {HandshakeScript::silent_after_response, "", "device welcome timed out", false},
      {HandshakeScript::job_before_welcome, "", "gateway did not complete device authentication", false},
      {HandshakeScript::reject_at_welcome, "pairing_code_invalid",
       "agent authorization rejected; pairing required (PairingCodeInvalid)", true},
      {HandshakeScript::reject_at_welcome, "authorization_required",
       "agent authorization rejected; pairing required (AuthorizationRequired)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto gateway = TestGateway::start();
    // Scripts that do not reject are still given a code; authorization_required is used when the
    // case has none.
    gateway->set_script(c.script, c.reject_code.empty() ? "authorization_required" : c.reject_code);
    FakeJobs jobs;
    SessionRun run(gateway->url(), jobs.executor());
    auto end = run.end();
    ASSERT_TRUE(end.has_value()) << "the session did not end";
    EXPECT_EQ(end->error.message(), c.error);
    EXPECT_EQ(end->rejected.has_value(), c.rejected);
    // No handshake failure may let a job reach the executor.
    EXPECT_TRUE(jobs.started().empty());
  }
}

TEST(GatewaySession, UnusableAddressesEndTheSession) {
  FakeJobs jobs;
  // The port is present but the host is empty, so the session ends before any connection is made.
  SessionRun bad("ws://:80/", jobs.executor());
  auto end = bad.end();
  ASSERT_TRUE(end);
  EXPECT_NE(end->error.message().find("empty host"), std::string::npos) << end->error.message();
}

TEST(GatewaySession, HeartbeatAtOnceAfterWelcomeThenEveryPeriod) {
  SessionTiming timing = SessionRun::fast_timing();
  timing.heartbeat_period = 1500ms;
  Served s(timing);
  auto first = s.agent->next_event(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, AgentEvent::Kind::text);
  EXPECT_EQ(first->data, R"({"type":"heartbeat"})");
  // The first heartbeat must follow welcome within a second, not one 1.5 s period later.
  EXPECT_LT(first->at - s.agent->welcomed_at(), 1s) << "at once, not a period later";
  auto second = s.agent->next_event(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, R"({"type":"heartbeat"})");
  // Arrival times jitter with the load; the gap is about a period, not zero.
  EXPECT_GE(second->at - first->at, 1s);
  EXPECT_LT(second->at - first->at, 5s);
}

TEST(GatewaySession, PingsArePongedAndBinaryIsIgnored) {
  Served s;
  // The binary frame is sent first; the job at the end shows the session kept serving after it.
  s.agent->send_binary("\x00\x01");
  for (std::string payload : {"a", "", "payload with spaces"}) {
    s.agent->send_ping(payload);
    std::optional<AgentEvent> event;
    // Heartbeats are text events, so they are skipped until the pong arrives.
    do {
      event = s.agent->next_event(5s);
    } while (event && event->kind == AgentEvent::Kind::text);  // heartbeats
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, AgentEvent::Kind::pong);
    EXPECT_EQ(event->data, payload);
  }
  auto id = s.agent->send_job(kShared);
  EXPECT_EQ(s.agent->wait_result(id, 5s), R"({"kind":"error","message":"done"})");
}

// Whatever ends a served session, jobs that wait or run get no result and
// running ones are asked to stop.
TEST(GatewaySession, ServingEndsAndDropsItsJobs) {
  struct Case {
    std::string name;
    std::function<void(AgentConnection&)> misbehave;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad JSON", [](AgentConnection& a) { a.send_text("not json"); }, "expected ident at line 1 column 2"},
      {"unknown kind", [](AgentConnection& a) { a.send_job(R"({"kind":"launch"})"); },
       "unknown variant `launch`, expected one of"},
      {"missing field",
       [](AgentConnection& a) { a.send_text(R"({"type":"job","payload":{"request":{"kind":"health"}}})"); },
       "missing field `job_id`"},
      {"second welcome",
       [](AgentConnection& a) {
         a.send_text(R"({"type":"welcome","payload":{"device_id":"d","gateway_version":"v"}})");
       },
       "unexpected authentication message after registration"},
      {"challenge", [](AgentConnection& a) { a.send_text(R"({"type":"challenge","payload":{"nonce":"n"}})"); },
       "unexpected authentication message after registration"},
      {"message over the size limit",
       [](AgentConnection& a) { a.send_text(std::string(palix::gateway::kMaxIncomingMessageBytes + 1, ' ')); },
       "The WebSocket message exceeded the locally configured limit"},
      {"close frame", [](AgentConnection& a) { a.close(); }, "gateway closed the agent connection"},
      {"dropped connection", [](AgentConnection& a) { a.drop(); }, "gateway disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    // Held jobs keep all three Shared jobs running when the session ends.
    s.jobs.hold();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(s.agent->send_job(kShared));
    ids.push_back(s.agent->send_job(kExclusive));  // waits behind the Shared ones
    // Only three starts are awaited, because the Exclusive job cannot start while Shared jobs run.
    ASSERT_TRUE(s.jobs.wait_started(3));
    c.misbehave(*s.agent);
    auto end = s.run->end();
    ASSERT_TRUE(end.has_value());
    // Only the prefix is compared, since parser messages may add detail after it.
    EXPECT_EQ(end->error.message().substr(0, c.error.size()), c.error) << end->error.message();
    EXPECT_FALSE(end->rejected);
    // run() returns only after the running jobs were stopped and joined.
    EXPECT_EQ(s.jobs.running(), 0);
    EXPECT_EQ(s.jobs.stopped().size(), 3u);
    EXPECT_EQ(s.jobs.started().size(), 3u);  // the Exclusive job never started
    // The stopped jobs have already left their loop; release only clears the flag before the
    // connection check.
    s.jobs.release();
    EXPECT_TRUE(s.agent->wait_disconnected(5s));
    // No job, stopped or never started, may have sent a result.
    for (const auto& id : ids) EXPECT_FALSE(s.agent->result_message(id)) << id;
  }
}

TEST(GatewaySession, SeventeenthWaitingJobIsAnsweredBusyAtOnce) {
  Served s;
  s.jobs.hold();
  std::vector<std::string> ids;
  // 8 running plus 16 waiting fill the session, so the 25th job sent is the one refused.
  for (int i = 0; i < 8 + 16; ++i) ids.push_back(s.agent->send_job(kShared));
  const std::string refused = s.agent->send_job(kShared);
  ASSERT_TRUE(s.jobs.wait_started(8));
  // Answered while all 24 others are still running or waiting.
  EXPECT_EQ(s.agent->wait_result(refused, 5s), std::string(kBusy));
  EXPECT_EQ(s.agent->result_message(refused),
            R"({"type":"job_result","payload":{"job_id":")" + refused + R"(","result":)" + std::string(kBusy) + "}}");
  auto first = s.jobs.started();
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), std::set<std::string>(ids.begin(), ids.begin() + 8))
      << "the first 8 run, the next 16 wait";
  s.jobs.release();
  // After release, the 16 waiting jobs run in turn, and every accepted job gets the executor's
  // result.
  for (const auto& id : ids) EXPECT_EQ(s.agent->wait_result(id, 5s), R"({"kind":"error","message":"done"})") << id;
  auto started = s.jobs.started();
  EXPECT_EQ(std::count(started.begin(), started.end(), refused), 0) << "the refused job must never run";
  EXPECT_EQ(std::set<std::string>(started.begin(), started.end()), std::set<std::string>(ids.begin(), ids.end()));
}

TEST(GatewaySession, ExclusiveJobsRunAloneAndNothingOvertakes) {
  Served s;
  s.jobs.set_work(3ms);
  // A mix in which Shared runs are long enough to fill all 8 places.
  std::vector<std::string> ids;
  // Exclusive jobs sit at indices 12, 15, 16, 25 and 37 of the 40. Of the first 16 sent, 0 to 7
  // start, 8 to 11 wait for a place, and 13 and 14 stay behind the Exclusive job at 12.
  const std::string pattern = "SSSSSSSSSSSSXSSXXSSSSSSSSXSSSSSSSSSSSXSS";
  s.jobs.hold();
  // The first 16 are sent while jobs are held, so the 8-place limit can be seen before anything
  // finishes.
  for (size_t i = 0; i < 16; ++i) ids.push_back(s.agent->send_job(pattern[i] == 'X' ? kExclusive : kShared));
  ASSERT_TRUE(s.jobs.wait_started(8));
  EXPECT_EQ(s.jobs.started().size(), 8u) << "at most 8 Shared jobs together";
  s.jobs.release();
  // Job i is sent only after job i-16 has answered, which keeps the number of unanswered jobs at
  // 16 or fewer.
  for (size_t i = 16; i < pattern.size(); ++i) {
    // At most 16 unanswered jobs, so that none is refused as busy.
    ASSERT_TRUE(s.agent->wait_result(ids[i - 16], 5s));
    ids.push_back(s.agent->send_job(pattern[i] == 'X' ? kExclusive : kShared));
  }
  for (const auto& id : ids) {
    ASSERT_EQ(s.agent->wait_result(id, 5s), R"({"kind":"error","message":"done"})") << id;
  }
  EXPECT_FALSE(s.jobs.overlap()) << "an Exclusive job ran beside another job";
  // Exactly 8 shows the Shared limit was both reached and kept.
  EXPECT_EQ(s.jobs.max_running(), 8);
  // Every job before an Exclusive one has finished when it starts, and none
  // after it has started: its place in the start order is its arrival place.
  auto started = s.jobs.started();
  ASSERT_EQ(started.size(), ids.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'X') {
      EXPECT_EQ(started[i], ids[i]) << "Exclusive job " << i << " was overtaken or overtook";
    }
  }
  auto order = s.agent->result_order();
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), std::set<std::string>(ids.begin(), ids.end()));
}

// Quick jobs kept 16 in flight: results finish in bursts, often while the
// session is still sending earlier ones, and every one of them is sent.
TEST(GatewaySession, EveryResultOfQuickJobsInFlightIsSent) {
  Served s;
  std::deque<std::string> outstanding;
  size_t sent = 0;
  // 3000 jobs with a window of 16. The oldest result is awaited before topping up, so results and
  // new jobs overlap all the time.
  while (sent < 3000 || !outstanding.empty()) {
    for (; sent < 3000 && outstanding.size() < 16; ++sent) outstanding.push_back(s.agent->send_job(kShared));
    const std::string id = outstanding.front();
    outstanding.pop_front();
    // take_result removes the stored result, so the gateway does not hold all 3000 results.
    auto frame = s.agent->take_result(id, 5s);
    ASSERT_TRUE(frame) << "no result for " << id << " after " << sent << " jobs";
    EXPECT_EQ(frame->result(), R"({"kind":"error","message":"done"})");
  }
}

// The test gateway hands a result over as the agent wrote it (brackets and
// quotes inside strings do not end it early) and, without history, keeps
// nothing of a result once taken and no result among the events.
TEST(GatewaySession, TestGatewayKeepsResultsAsSentAndForgetsTakenOnes) {
  // Quotes, brackets, braces, a line feed, a backslash and non-ASCII bytes. A result reader that
  // scans for delimiters without tracking strings would cut this short.
  const std::string message = "a \"quoted\" } ] {\n\"result\":[ tail \\ \xC3\xA9";
  // The expected JSON escapes the quotes, line feed and backslash and leaves the non-ASCII bytes
  // as they are.
  const std::string expected = R"({"kind":"error","message":"a \"quoted\" } ] {\n\"result\":[ tail \\ )"
                               "\xC3\xA9"
                               R"("})";
  auto executor = [&](palix::protocol::JobEnvelope envelope, std::stop_token) {
    return palix::protocol::JobResultEnvelope{envelope.job_id, palix::protocol::JobResult::error(message)};
  };
  for (bool keep_history : {true, false}) {
    SCOPED_TRACE(keep_history ? "with history" : "without history");
    palix::testing::TestGatewayOptions options;
    options.keep_history = keep_history;
    auto gateway = TestGateway::start(options);
    SessionRun run(gateway->url(), executor);
    auto agent = gateway->wait_connection(5s);
    ASSERT_TRUE(agent && agent->wait_authenticated(5s));
    const std::string kept = agent->send_job(kShared);
    EXPECT_EQ(agent->wait_result(kept, 5s), expected);
    EXPECT_EQ(agent->result_message(kept),
              R"({"type":"job_result","payload":{"job_id":")" + kept + R"(","result":)" + expected + "}}");
    // wait_result only looks at a result; take_result hands it over and removes it.
    auto taken = agent->take_result(kept, 5s);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->result(), expected);
    EXPECT_EQ(*taken->message,
              R"({"type":"job_result","payload":{"job_id":")" + kept + R"(","result":)" + expected + "}}");
    // Once taken, the result is gone; the 0 ms take returns at once instead of waiting.
    EXPECT_FALSE(agent->result_message(kept));
    EXPECT_FALSE(agent->take_result(kept, 0ms));

    // The heartbeat comes first; the job_result is an event only with history.
    auto heartbeat = agent->next_event(5s);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->data, R"({"type":"heartbeat"})");
    // Without history no job_result event can come, so a short 200 ms wait is enough to show there
    // is none.
    auto next = agent->next_event(keep_history ? 5s : 200ms);
    EXPECT_EQ(next.has_value(), keep_history);
    if (next) {
      EXPECT_EQ(next->data, *taken->message);
    }
    // result_order records arrivals only when history is kept.
    EXPECT_EQ(agent->result_order().size(), keep_history ? 1u : 0u);
  }
}

}  // namespace
