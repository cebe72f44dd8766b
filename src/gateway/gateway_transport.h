#pragma once
// The WebSocket connection to the gateway, plain (loopback) or over TLS with
// peer and host-name verification. Beast and OpenSSL stay behind this header:
// callers see whole messages, control-frame events and one write at a time.
//
//   TlsClientContext tls(trust);   // once, shared by every connection
//   auto transport = co_await connect_gateway(executor, url, std::chrono::seconds(10), tls, abort_hook);
//   if (!transport) co_return transport.error();
//   co_await (*transport)->write_text(R"({"type":"heartbeat"})");
//   auto [ec, message] = co_await (*transport)->read();

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "gateway/gateway_url.h"
#include "gateway/tls_trust.h"

namespace palix::gateway {

/// Largest incoming WebSocket message. A write_file job carries at most
/// 1 MiB of content, which JSON escaping can blow up to about 6 MiB; 8 MiB
/// leaves room for that while bounding what 16 waiting jobs can hold. A larger
/// message fails the read and so ends the session.
inline constexpr size_t kMaxIncomingMessageBytes = 8 * 1024 * 1024;

/// One complete data message. `data` views the transport's read buffer and is
/// valid until the next read. A text message is valid UTF-8: the read fails
/// otherwise ("The WebSocket frame payload was not valid utf8").
struct GatewayMessage {
  bool text = false;  ///< text frame (true) or binary frame (false)
  std::string_view data;
};

/// A control frame seen while reading. Pings are answered with a pong of the
/// same payload by the transport itself.
struct ControlFrame {
  enum class Kind { ping, pong, close };
  Kind kind = Kind::ping;
  std::string payload;
};

class GatewayTransport {
 public:
  virtual ~GatewayTransport() = default;

  /// Reads the next data message (its bytes valid until the next read).
  /// Control frames go to the control observer.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, GatewayMessage>> read() = 0;

  /// Sends one text message. At most one write may be in flight.
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) = 0;

  /// Observer of control frames (replacing the previous one; empty to remove).
  virtual void on_control(std::function<void(const ControlFrame&)> observer) = 0;

  /// Closes the connection at once, without a WebSocket close handshake; a
  /// pending read or write completes with an error.
  virtual void abort() = 0;
};

/// Connects to `url` (TCP, then TLS for wss://, then the WebSocket upgrade)
/// within `timeout`. A late attempt fails with "gateway connection attempt
/// timed out"; any other failure carries the transport's message. While the
/// attempt runs, `abort_hook` is set to a function that ends it at once
/// (failing with "gateway connection attempt aborted"); it is cleared before
/// the call returns. The caller keeps `abort_hook` alive until then.
boost::asio::awaitable<Result<std::unique_ptr<GatewayTransport>>> connect_gateway(
    boost::asio::any_io_executor executor, GatewayUrl url, std::chrono::steady_clock::duration timeout,
    TlsClientContext& tls, std::function<void()>& abort_hook);

/// The message of a transport error code, without category or source location.
std::string transport_error_text(const boost::system::error_code& ec);

/// True for the codes that mean the peer ended the stream without a close
/// frame (end of file, TLS stream truncated).
bool is_end_of_stream(const boost::system::error_code& ec);

/// True when the peer closed the WebSocket with a close frame.
bool is_closed_by_peer(const boost::system::error_code& ec);

}  // namespace palix::gateway
