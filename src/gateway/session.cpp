#include "gateway/session.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "common/build_target.h"
#include "gateway/gateway_transport.h"
#include "gateway/gateway_url.h"
#include "jobs/job_runner.h"
#include "logging/logging.h"

namespace palix::gateway {

namespace asio = boost::asio;
using boost::system::error_code;
using protocol::AgentToGateway;
using protocol::GatewayToAgent;
using protocol::JobEnvelope;
using protocol::JobResultEnvelope;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAdvancedFilesystemFeature = "feature:filesystem-advanced-v1";

Error rejection_error(protocol::AgentRejectionCode code) {
  return Error("agent authorization rejected; pairing required (" + std::string(protocol::display_name(code)) + ")");
}

}  // namespace

protocol::AgentIdentify identify_message(const SessionInputs& inputs) {
  protocol::AgentIdentify identify;
  identify.device_id = inputs.device_id;
  identify.name = inputs.device_name;
  identify.platform = std::string(build::kPlatform);
  identify.arch = std::string(build::kArchitecture);
  identify.agent_version = std::string(build::kVersion);
  identify.capabilities = inputs.capabilities;
  identify.capabilities.emplace_back(kAdvancedFilesystemFeature);
  identify.public_key = inputs.public_key;
  identify.security_contract = std::string(build::kSecurityContract);
  identify.pairing_code = inputs.pairing_code;
  return identify;
}

// Everything of one session lives here, on the io_context's single thread.
// Worker threads reach it only through the runner and `results_ready`, both
// made for use across threads; the runner joins them before either goes.
struct GatewaySession::Impl {
  Impl(const SessionInputs& inputs, Timing timing) : in(inputs), timing(timing) {}

  const SessionInputs& in;
  const Timing timing;
  asio::any_io_executor ex;

  std::unique_ptr<GatewayTransport> transport;
  std::function<void()> abort_connect;  // set while connecting
  bool aborted = false;

  // Handshake reads: a deadline and control frames end the read by closing
  // the connection; the generation keeps a late timer from hitting a later read.
  std::unique_ptr<asio::steady_timer> handshake_timer;
  uint64_t handshake_generation = 0;
  bool handshake_timed_out = false;
  bool handshake_control_frame = false;

  // Serving.
  bool ended = false;
  std::optional<SessionEnd> end;
  std::unique_ptr<asio::steady_timer> heartbeat_timer;
  // Capacity 1: a wake for the result loop, sent by a worker thread.
  std::unique_ptr<asio::experimental::concurrent_channel<void(error_code)>> results_ready;
  std::unique_ptr<asio::experimental::channel<void(error_code)>> write_lock;  // capacity 1: one write in flight
  // True while the result loop is awake or a wake is on its way to it: a
  // finished job sends a wake only when it flips this, so a burst of results
  // costs one wake and the loop sends them all.
  std::atomic<bool> results_awake{true};
  // The jobs run off this thread; a finished one wakes the result loop. Jobs
  // start only once serving has begun, so `results_ready` exists by then.
  jobs::JobRunner runner{in.executor, [this] {
                           if (!results_awake.exchange(true)) results_ready->try_send(error_code{});
                         }};

  // ---- ending ----

  void end_with(Error error, std::optional<protocol::AgentRejectionCode> rejected = std::nullopt) {
    if (ended) return;
    ended = true;
    end = SessionEnd{std::move(error), rejected};
    if (transport) transport->abort();
    if (heartbeat_timer) heartbeat_timer->cancel();
    if (results_ready) results_ready->cancel();
  }

  void abort() {
    if (aborted) return;
    aborted = true;
    if (abort_connect) abort_connect();
    if (transport) transport->abort();
    end_with(Error("agent session aborted"));
  }

  // Stops the running jobs and drops everything queued; their results are
  // never sent.
  void tear_down() {
    if (transport) transport->abort();
    runner.stop();
  }

  // ---- sending ----

  // Handshake messages: nothing else writes yet.
  asio::awaitable<Result<void>> send_direct(const AgentToGateway& message) {
    std::string text;
    text.reserve(128);
    message.serialize_into(text);
    error_code ec = co_await transport->write_text(text);
    if (ec) co_return fail(transport_error_text(ec));
    co_return Result<void>{};
  }

  // Serving messages: one write at a time, in the order the senders came.
  // False when the session has ended (a failed write ends it).
  asio::awaitable<bool> send(const AgentToGateway& message) {
    std::string text;
    text.reserve(128);
    message.serialize_into(text);
    // Mostly nobody else is writing: the lock is then taken at once, without
    // a round through the io_context.
    if (!write_lock->try_send(error_code{})) {
      auto [lock_ec] = co_await write_lock->async_send(error_code{}, use_tuple);
      if (lock_ec) co_return false;
    }
    bool ok = false;
    if (!ended) {
      error_code ec = co_await transport->write_text(text);
      if (ec) {
        end_with(Error(transport_error_text(ec)));
      } else {
        ok = true;
      }
    }
    write_lock->try_receive([](error_code) {});
    co_return ok;
  }

  // ---- handshake ----

  asio::awaitable<Result<GatewayToAgent>> receive_with_timeout(std::string_view label) {
    const uint64_t generation = ++handshake_generation;
    handshake_timed_out = false;
    handshake_control_frame = false;
    handshake_timer->expires_after(timing.handshake_timeout);
    handshake_timer->async_wait([this, generation](error_code ec) {
      if (ec || generation != handshake_generation) return;
      handshake_timed_out = true;
      if (transport) transport->abort();
    });
    auto [ec, message] = co_await transport->read();
    ++handshake_generation;
    handshake_timer->cancel();
    const std::string what(label);
    if (aborted) co_return fail("agent session aborted");
    if (handshake_timed_out) co_return fail(Error("deadline has elapsed").context(what + " timed out"));
    if (handshake_control_frame || (ec && is_closed_by_peer(ec)) || (!ec && !message.text)) {
      co_return fail("gateway sent a non-text message during " + what);
    }
    if (ec) {
      if (is_end_of_stream(ec)) co_return fail("gateway disconnected during " + what);
      co_return fail(transport_error_text(ec));
    }
    co_return GatewayToAgent::deserialize(message.data, protocol::Utf8::known_valid);
  }

  // Connects and authenticates; an error ends the session before serving.
  asio::awaitable<std::optional<SessionEnd>> connect_and_authenticate() {
    auto url = parse_gateway_url(in.gateway_url);
    if (!url) co_return SessionEnd{std::move(url.error()), std::nullopt};
    std::shared_ptr<TlsClientContext> tls = in.tls ? in.tls : std::make_shared<TlsClientContext>(TlsTrustOverride{});
    auto connected = co_await connect_gateway(ex, std::move(*url), timing.connect_timeout, *tls, abort_connect);
    if (aborted) co_return SessionEnd{Error("agent session aborted"), std::nullopt};
    if (!connected) co_return SessionEnd{std::move(connected.error()), std::nullopt};
    transport = std::move(*connected);

    // Pings and close frames are not seen by reads: watch for them while the
    // handshake waits, so that they end it.
    transport->on_control([this](const ControlFrame&) {
      handshake_control_frame = true;
      transport->abort();
    });
    handshake_timer = std::make_unique<asio::steady_timer>(ex);

    if (auto sent = co_await send_direct(identify_message(in)); !sent) {
      co_return SessionEnd{std::move(sent.error()), std::nullopt};
    }
    auto challenge_message = co_await receive_with_timeout("device challenge");
    if (!challenge_message) co_return SessionEnd{std::move(challenge_message.error()), std::nullopt};
    const auto* challenge = challenge_message->get_if<protocol::AgentChallenge>();
    if (challenge == nullptr) co_return SessionEnd{Error("gateway did not issue a device challenge"), std::nullopt};

    protocol::AgentChallengeResponse response{in.sign_challenge(in.device_id, challenge->nonce)};
    if (auto sent = co_await send_direct(response); !sent) co_return SessionEnd{std::move(sent.error()), std::nullopt};

    auto verdict = co_await receive_with_timeout("device welcome");
    if (!verdict) co_return SessionEnd{std::move(verdict.error()), std::nullopt};
    if (const auto* welcome = verdict->get_if<protocol::AgentWelcome>()) {
      logging::event(spdlog::level::info, "corvane_agent", "agent authenticated and registered",
                     {{"device_id", welcome->device_id},
                      {"gateway_version", welcome->gateway_version},
                      {"public_key", in.public_key}});
    } else if (const auto* rejection = verdict->get_if<protocol::AgentRejection>()) {
      co_return SessionEnd{rejection_error(rejection->code), rejection->code};
    } else {
      co_return SessionEnd{Error("gateway did not complete device authentication"), std::nullopt};
    }
    transport->on_control(nullptr);  // serving: pings are answered by the transport, the rest ignored
    co_return std::nullopt;
  }

  // ---- serving ----

  asio::awaitable<void> heartbeat_loop() {
    auto next = std::chrono::steady_clock::now();  // first tick at once
    while (!ended) {
      heartbeat_timer->expires_at(next);
      co_await heartbeat_timer->async_wait(use_tuple);
      if (ended) break;
      // A late tick is sent once and the following ones are timed from it.
      next = std::chrono::steady_clock::now() + timing.heartbeat_period;
      if (!co_await send(AgentToGateway(AgentToGateway::Heartbeat{}))) break;
    }
  }

  asio::awaitable<void> result_loop() {
    std::vector<JobResultEnvelope> results;
    while (!ended) {
      runner.take_all_finished(results);
      if (results.empty()) {
        // Asleep from here: a result added after this look sends a wake.
        results_awake.store(false);
        runner.take_all_finished(results);
        if (results.empty()) {
          co_await results_ready->async_receive(use_tuple);
          continue;
        }
        results_awake.store(true);
      }
      for (auto& result : results) {
        if (!co_await send(AgentToGateway(std::move(result)))) co_return;
      }
      results.clear();
    }
  }

  asio::awaitable<void> receive_loop() {
    while (!ended) {
      auto [ec, message] = co_await transport->read();
      if (ended) break;
      if (ec) {
        if (is_end_of_stream(ec)) {
          end_with(Error("gateway disconnected"));
        } else if (is_closed_by_peer(ec)) {
          end_with(Error("gateway closed the agent connection"));
        } else {
          end_with(Error(transport_error_text(ec)));
        }
        break;
      }
      if (!message.text) continue;  // binary messages are ignored
      auto decoded = GatewayToAgent::deserialize(message.data, protocol::Utf8::known_valid);
      if (!decoded) {
        end_with(std::move(decoded.error()));
        break;
      }
      auto* job = decoded->get_if<JobEnvelope>();
      if (job == nullptr) {
        end_with(Error("unexpected authentication message after registration"));
        break;
      }
      if (!runner.submit(*job)) {
        JobResultEnvelope busy{job->job_id, protocol::JobResult::error("device is busy; retry shortly")};
        if (!co_await send(AgentToGateway(std::move(busy)))) break;
      }
    }
  }

  asio::awaitable<void> serve() {
    using namespace asio::experimental::awaitable_operators;
    heartbeat_timer = std::make_unique<asio::steady_timer>(ex);
    results_ready = std::make_unique<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1);
    write_lock = std::make_unique<asio::experimental::channel<void(error_code)>>(ex, 1);
    co_await (receive_loop() && heartbeat_loop() && result_loop());
  }

  asio::awaitable<SessionEnd> run() {
    ex = co_await asio::this_coro::executor;
    if (aborted) co_return SessionEnd{Error("agent session aborted"), std::nullopt};
    auto failed = co_await connect_and_authenticate();
    if (failed) {
      tear_down();
      co_return std::move(*failed);
    }
    if (aborted) {
      tear_down();
      co_return SessionEnd{Error("agent session aborted"), std::nullopt};
    }
    co_await serve();
    tear_down();
    if (!end) end = SessionEnd{Error("gateway disconnected"), std::nullopt};
    co_return std::move(*end);
  }
};

GatewaySession::GatewaySession(const SessionInputs& inputs, Timing timing)
    : impl_(std::make_shared<Impl>(inputs, timing)) {}

GatewaySession::~GatewaySession() {
  if (impl_) impl_->tear_down();
}

asio::awaitable<SessionEnd> GatewaySession::run() {
  auto impl = impl_;  // keeps the state alive for the whole run
  co_return co_await impl->run();
}

void GatewaySession::abort() { impl_->abort(); }

}  // namespace palix::gateway
