/*
 * Builds gateway WebSocket connections and wraps each one in a GatewayTransport, which reads whole
 * messages into one reused buffer and passes control frames to a single observer. connect_gateway
 * spawns run_attempt as a detached task that shares a ConnectAttempt with it. The caller then
 * waits on the attempt's timer, which ends when the task stores an outcome and cancels it, when
 * the abort hook cancels it, or when the deadline passes. On deadline or abort the caller marks
 * the attempt abandoned, cancels resolution and aborts the half-built transport. The task then
 * drops whatever it built. TLS connections share one ssl::context, built lazily per
 * TlsClientContext.
 */
#include "gateway/gateway_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <optional>

#include "gateway/tls_roots.h"

namespace palix::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Completion token that hands back the error code in a tuple instead of throwing, so every failure
// below is a value to test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaskedWriteBufferBytes = 64 * 1024;

// One Beast WebSocket over a plain socket or a TLS stream.
template <class Ws>
class Transport final : public GatewayTransport {
 public:
  // tls is held only to keep the context alive; args build the stream, an executor for the plain
  // case or an executor and an ssl::context for TLS.
  template <class... Args>
  explicit Transport(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(kMaxIncomingMessageBytes);
    // With auto-fragment off, each write_text goes out as a single frame.
    ws_.auto_fragment(false);
    // A client masks every frame it sends, through this buffer: at Beast's
    // default of 4 KiB a 1 MiB result leaves in 256 writes.
    ws_.write_buffer_bytes(kMaskedWriteBufferBytes);
    // Runs during a read for each control frame; any kind other than ping or pong maps to close,
    // and the payload is copied so the observer may keep it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!observer_) return;
      ControlFrame frame;
      frame.kind = kind == websocket::frame_type::ping   ? ControlFrame::Kind::ping
                   : kind == websocket::frame_type::pong ? ControlFrame::Kind::pong
                                                         : ControlFrame::Kind::close;
      frame.payload.assign(payload.data(), payload.size());
      observer_(frame);
    });
  }

  Ws& ws() { return ws_; }
  // The raw TCP socket under any TLS layer; connecting, shutdown and close act on it directly.
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  asio::awaitable<std::tuple<error_code, GatewayMessage>> read() override {
    // The previous message's bytes go now, not when it was read: its view was
    // valid until this call. The buffer keeps its capacity, so a message no
    // larger than one before it is read without growing it; once Beast knows
    // a frame's length it reads the rest of the frame straight into it.
    buffer_.consume(buffer_.size());
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    GatewayMessage message;
    if (!ec) {
      message.text = ws_.got_text();
      message.data = std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    }
    (void)n;
    co_return std::tuple{ec, message};
  }

  asio::awaitable<error_code> write_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    (void)n;
    co_return ec;
  }

  void on_control(std::function<void(const ControlFrame&)> observer) override { observer_ = std::move(observer); }

  // Errors are ignored because this can run before the socket is opened or after it is closed, for
  // example while connect_socket is between endpoints.
  void abort() override {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
  beast::flat_buffer buffer_;
  std::function<void(const ControlFrame&)> observer_;
};

using PlainTransport = Transport<websocket::stream<tcp::socket>>;
using TlsTransport = Transport<websocket::stream<ssl::stream<tcp::socket>>>;

// A connection attempt runs as its own task so that a deadline can end the
// wait at once even while a step (name resolution) cannot be interrupted; the
// abandoned task then winds down on its own and drops what it built.
struct ConnectAttempt {
  // The finished timer starts at time_point::max, so a wait on it ends only by cancellation until
  // connect_gateway sets the real deadline.
  explicit ConnectAttempt(asio::any_io_executor ex) : finished(ex), resolver(ex) {
    finished.expires_at(asio::steady_timer::time_point::max());
  }

  asio::steady_timer finished;  // cancelled when `outcome` is set
  tcp::resolver resolver;
  GatewayTransport* transport = nullptr;  // the connection being built, for abort()
  // Filled by run_attempt only when the attempt was not abandoned; still empty after the wait
  // means deadline or abort.
  std::optional<Result<std::unique_ptr<GatewayTransport>>> outcome;
  // Set by the waiting side; build_connection checks it after resolution and connect_socket checks
  // it before each endpoint.
  bool abandoned = false;

  // Cancelling the resolver ends a pending resolve, and aborting the transport fails a pending
  // connect, TLS handshake or upgrade.
  void abandon() {
    abandoned = true;
    resolver.cancel();
    if (transport != nullptr) transport->abort();
  }
};

// One message with the step and the transport's text, so that a log line
// showing only the outermost message still tells what went wrong.
Error step_error(std::string_view what, const error_code& ec) {
  return Error(std::string(what) + ": " + transport_error_text(ec));
}

// Opens the socket close-on-exec (Asio does not) and connects to the first
// endpoint that accepts.
asio::awaitable<error_code> connect_socket(tcp::socket& socket, const tcp::resolver::results_type& endpoints,
                                           const ConnectAttempt& attempt) {
  // If endpoints is empty, the loop never runs and this is the result.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (attempt.abandoned) co_return asio::error::operation_aborted;
    const tcp::endpoint endpoint = entry.endpoint();
    error_code ignored;
    // Releases the descriptor left by a failed earlier endpoint before a new one is assigned.
    socket.close(ignored);
    // SOCK_CLOEXEC sets close-on-exec atomically at creation, so a process started by another
    // thread cannot inherit the descriptor.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    // assign reports into last; on failure the socket has not adopted fd, so it is closed here.
    socket.assign(endpoint.protocol(), fd, last);
    if (last) {
      ::close(fd);
      continue;
    }
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (!ec) {
      // Disables Nagle so that small messages such as heartbeats are not held back waiting for an
      // acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      co_return error_code{};
    }
    // The last endpoint's error is what the caller reports when every address fails.
    last = ec;
  }
  co_return last;
}

template <class T>
asio::awaitable<Result<void>> upgrade(T& transport, const GatewayUrl& url) {
  transport.ws().set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  auto [ec] = co_await transport.ws().async_handshake(url.host_header, url.target, use_tuple);
  if (ec) co_return fail(step_error("WebSocket upgrade failed", ec));
  co_return Result<void>{};
}

asio::awaitable<Result<std::unique_ptr<GatewayTransport>>> build_connection(std::shared_ptr<ConnectAttempt> attempt,
                                                                            GatewayUrl url,
                                                                            std::shared_ptr<ssl::context> context) {
  auto ex = co_await asio::this_coro::executor;
  auto [rec, endpoints] = co_await attempt->resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  // Checked before rec, so a resolve cancelled by abandon() is not reported as a resolution
  // failure; run_attempt discards this result anyway.
  if (attempt->abandoned) co_return fail("abandoned");
  if (rec) co_return fail(step_error("failed to resolve gateway host " + url.host, rec));

  if (!url.tls) {
    auto transport = std::make_unique<PlainTransport>(nullptr, ex);
    // Published so that abandon() can abort a connect or upgrade that is in progress.
    attempt->transport = transport.get();
    error_code ec = co_await connect_socket(transport->socket(), endpoints, *attempt);
    if (ec) co_return fail(step_error("failed to connect to the gateway", ec));
    if (auto up = co_await upgrade(*transport, url); !up) co_return fail(std::move(up.error()));
    // Cleared before ownership passes to the caller, so a late abandon() cannot abort a returned
    // transport.
    attempt->transport = nullptr;
    co_return std::unique_ptr<GatewayTransport>(std::move(transport));
  }

  // The transport holds context, so the SSL stream built from *context never outlives it.
  auto transport = std::make_unique<TlsTransport>(context, ex, *context);
  attempt->transport = transport.get();
  auto& tls_stream = transport->ws().next_layer();
  // The peer certificate must match url.host, on top of the chain check that verify_peer requires.
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  if (!url.host_is_ip && SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()) != 1) {
    co_return fail("failed to set the TLS server name");
  }
  error_code ec = co_await connect_socket(transport->socket(), endpoints, *attempt);
  if (ec) co_return fail(step_error("failed to connect to the gateway", ec));
  // Comes after the TCP connect and before the upgrade; a certificate or host-name mismatch fails
  // here.
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return fail(step_error("TLS handshake with the gateway failed", hec));
  if (auto up = co_await upgrade(*transport, url); !up) co_return fail(std::move(up.error()));
  attempt->transport = nullptr;
  co_return std::unique_ptr<GatewayTransport>(std::move(transport));
}

asio::awaitable<void> run_attempt(std::shared_ptr<ConnectAttempt> attempt, GatewayUrl url,
                                  std::shared_ptr<ssl::context> context) {
  auto result = co_await build_connection(attempt, std::move(url), std::move(context));
  // Cleared on every path, including failures that left it set, so nothing can later abort a
  // transport destroyed along with result.
  attempt->transport = nullptr;
  // When abandoned, result is destroyed with this coroutine, closing any connection it holds.
  if (attempt->abandoned) co_return;  // the connection, if any, is dropped here
  attempt->outcome = std::move(result);
  // Ends connect_gateway's wait before its deadline.
  attempt->finished.cancel();
}

}  // namespace

TlsClientContext::TlsClientContext(TlsTrustOverride trust) : trust_(std::move(trust)) {}

TlsClientContext::~TlsClientContext() = default;

// Built once under the mutex and then shared; a failed trust load leaves context_ empty, so the
// next call tries again.
Result<std::shared_ptr<ssl::context>> TlsClientContext::get() {
  std::lock_guard lock(mutex_);
  if (context_) return context_;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  if (auto trust = load_tls_trust(context->native_handle(), trust_); !trust) return fail(std::move(trust.error()));
  context->set_verify_mode(ssl::verify_peer);
  context_ = std::move(context);
  return context_;
}

asio::awaitable<Result<std::unique_ptr<GatewayTransport>>> connect_gateway(asio::any_io_executor executor,
                                                                           GatewayUrl url,
                                                                           std::chrono::steady_clock::duration timeout,
                                                                           TlsClientContext& tls,
                                                                           std::function<void()>& abort_hook) {
  std::shared_ptr<ssl::context> context;
  if (url.tls) {
    auto shared = tls.get();
    if (!shared) co_return fail(std::move(shared.error()));
    context = std::move(*shared);
  }
  auto attempt = std::make_shared<ConnectAttempt>(executor);
  // Detached: the task holds its own share of attempt and can outlive this call.
  asio::co_spawn(executor, run_attempt(attempt, std::move(url), std::move(context)), asio::detached);
  attempt->finished.expires_after(timeout);
  bool aborted = false;
  // aborted lives in this coroutine's frame and is captured by reference, which is why the hook is
  // cleared before any return.
  abort_hook = [attempt, &aborted] {
    aborted = true;
    attempt->finished.cancel();
  };
  // The error code is ignored; whether outcome is set decides between success and deadline or
  // abort.
  co_await attempt->finished.async_wait(use_tuple);
  abort_hook = nullptr;
  if (attempt->outcome) co_return std::move(*attempt->outcome);
  // Reached on deadline or abort; stops the task so that it drops whatever it built.
  attempt->abandon();
  if (aborted) co_return fail("gateway connection attempt aborted");
  co_return fail(Error("deadline has elapsed").context("gateway connection attempt timed out"));
}

std::string transport_error_text(const error_code& ec) { return ec.message(); }

// stream_truncated is a TLS peer closing TCP without sending close_notify.
bool is_end_of_stream(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

bool is_closed_by_peer(const error_code& ec) { return ec == websocket::error::closed; }

}  // namespace palix::gateway
