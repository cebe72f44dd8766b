#pragma once
// A small gateway for tests: a WebSocket server on 127.0.0.1 (plain, or TLS
// with a certificate given by the test) that runs the device handshake,
// checks the agent's signature, sends jobs and collects what the agent sends
// back. It can also misbehave on purpose, to test how the agent copes.
//
//   auto gateway = TestGateway::start();
//   // start the agent with CORVANE_GATEWAY_WS = gateway->url()
//   auto agent = gateway->wait_connection(5s);
//   ASSERT_TRUE(agent && agent->wait_authenticated(5s));
//   std::string id = agent->send_job(R"({"kind":"health"})");
//   std::optional<std::string> result = agent->wait_result(id, 5s);  // the "result" object
//
// Each message the agent sends is parsed once, as it arrives; a result is kept
// as the message text with the place of its "result" object in it, never
// re-serialised. A benchmark sets `keep_history` to false and takes each result
// with `take_result`, so that nothing grows from job to job.
//
// Every method is thread-safe; the server runs on its own thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palix::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// What the gateway does with the handshake of the next connections.
enum class HandshakeScript {
  normal,                       ///< challenge, check the signature, welcome
  silent_after_identify,        ///< read identify, then say nothing
  ping_before_challenge,        ///< a ping where the challenge should come
  binary_before_challenge,      ///< a binary message where the challenge should come
  reject_instead_of_challenge,  ///< `rejected` in place of the challenge
  drop_before_challenge,        ///< close the TCP connection after identify
  reject_at_welcome,            ///< challenge, then `rejected` with the script's code
  silent_after_response,        ///< challenge, then nothing
  job_before_welcome,           ///< challenge, then a job in place of the welcome
};

struct TestGatewayOptions {
  /// Serve TLS with this certificate chain and key (PEM files); plain when empty.
  std::string tls_cert_file;
  std::string tls_key_file;
  /// Port to listen on; 0 picks a free one.
  uint16_t port = 0;
  /// Keep every message for `next_event` and the arrival order of results.
  /// When false, next_event sees only what is not a job result and the
  /// connection keeps nothing of a result once it has been taken.
  bool keep_history = true;
};

/// One thing the agent did on a connection, in arrival order.
struct AgentEvent {
  enum class Kind { text, binary, ping, pong, close, disconnected };
  Kind kind = Kind::text;
  std::string data;  ///< message text, or control-frame payload
  Clock::time_point at;
};

/// One job_result as it arrived: the whole message and where its "result"
/// object lies in it.
struct JobResultFrame {
  std::shared_ptr<const std::string> message;
  size_t result_offset = 0;
  size_t result_size = 0;
  Clock::time_point at;

  std::string_view result() const { return std::string_view(*message).substr(result_offset, result_size); }
};

class AgentConnection {
 public:
  virtual ~AgentConnection() = default;

  /// The request target of the WebSocket upgrade ("/v1/agent/connect").
  virtual std::string request_target() const = 0;
  /// The identify message exactly as received (empty until it came).
  virtual std::string identify_text() const = 0;
  /// The challenge_response message exactly as received.
  virtual std::string challenge_response_text() const = 0;
  /// The nonce sent in the challenge.
  virtual std::string nonce() const = 0;
  /// True once the handshake ended with a welcome (the signature checked out).
  virtual bool wait_authenticated(milliseconds timeout) const = 0;
  /// True when the signature over the challenge was valid.
  virtual bool signature_valid() const = 0;
  /// When the welcome was sent.
  virtual Clock::time_point welcomed_at() const = 0;

  /// The next event after the handshake (heartbeats, results, pongs, close,
  /// disconnect), in order; nullopt when none comes in time.
  virtual std::optional<AgentEvent> next_event(milliseconds timeout) = 0;

  /// Sends a job whose "request" is `request_json`, with `security_json` as
  /// "security" when not empty; returns the job id used (`job_id` or a fresh one).
  virtual std::string send_job(std::string_view request_json, std::string_view security_json = {},
                               std::string job_id = {}) = 0;
  /// The "result" object of the job_result for `job_id`, as sent.
  virtual std::optional<std::string> wait_result(const std::string& job_id, milliseconds timeout) = 0;
  /// Waits for the job_result of `job_id` and hands it over: the connection
  /// keeps nothing of it afterwards (except its event, with `keep_history`).
  virtual std::optional<JobResultFrame> take_result(const std::string& job_id, milliseconds timeout) = 0;
  /// The whole job_result message for `job_id`, as sent.
  virtual std::optional<std::string> result_message(const std::string& job_id) const = 0;
  /// When the job_result for `job_id` arrived.
  virtual std::optional<Clock::time_point> result_time(const std::string& job_id) const = 0;
  /// Job ids in the order their results arrived.
  virtual std::vector<std::string> result_order() const = 0;
  /// Number of heartbeats received so far.
  virtual size_t heartbeat_count() const = 0;

  /// Raw sends, for misbehaving on purpose.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping(std::string payload) = 0;
  /// WebSocket close handshake with status 1000.
  virtual void close() = 0;
  /// Ends the TCP connection without a close frame.
  virtual void drop() = 0;

  /// True once the connection has ended (either side).
  virtual bool wait_disconnected(milliseconds timeout) const = 0;
};

class TestGateway {
 public:
  /// Starts listening on 127.0.0.1; nullptr (and a message on stderr) on failure.
  static std::unique_ptr<TestGateway> start(TestGatewayOptions options = {});
  virtual ~TestGateway() = default;

  virtual uint16_t port() const = 0;
  /// "ws://HOST:PORT/v1/agent/connect", or wss:// when serving TLS.
  virtual std::string url(std::string_view host = "127.0.0.1") const = 0;

  /// Handshake behaviour of connections accepted from now on; `reject_code`
  /// is the code sent by the rejecting scripts.
  virtual void set_script(HandshakeScript script, std::string reject_code = "authorization_required") = 0;

  /// The next connection in accept order (one that has not been returned
  /// before); nullopt when none arrives in time.
  virtual std::shared_ptr<AgentConnection> wait_connection(milliseconds timeout) = 0;
  /// Connections accepted so far (TCP level, handshake or not).
  virtual size_t connection_count() const = 0;
  /// When each connection was accepted.
  virtual std::vector<Clock::time_point> accept_times() const = 0;
};

}  // namespace palix::testing
