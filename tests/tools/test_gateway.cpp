/*
 * A loopback WebSocket server for tests that runs the agent's handshake on one io thread and lets
 * test threads inspect and drive each connection. Gateway accepts sockets, takes a snapshot of the
 * current script, and pairs an io-side Connection (plain or TLS) with a test-side ConnectionState.
 * Connection reads frames and records them into the state, which parses each text message once and
 * files job results by job id; every change wakes the state's waiters. Test-side sends go through
 * the state's enqueue function, which posts to the io context, where Connection queues them and
 * writes them one at a time from a single write coroutine.
 */
#include "test_gateway.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON compiled here, header-only
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "common/build_target.h"
#include "common/crypto.h"
#include "common/notify.h"
#include "protocol/json_reader.h"

namespace palix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Completion token that hands back the error code as a tuple element instead of throwing, so every
// await below checks its own error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Marks the descriptor close-on-exec so a process started with exec does not inherit it; if the
// flags cannot be read the descriptor is left as it is.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Ed25519 check over `signed_text`. A bad base64url decode, a key that is not 32 bytes or a
// signature that is not 64 bytes returns false before OpenSSL is used. Ed25519 takes the one-shot
// EVP_DigestVerify with no digest, and both OpenSSL objects are freed on every path once the key
// exists.
bool verify_signature(const std::string& public_key_b64, const std::string& signature_b64,
                      const std::string& signed_text) {
  auto key = crypto::base64url_decode(public_key_b64);
  auto sig = crypto::base64url_decode(signature_b64);
  if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Returns payload[key] as a string, or empty when the message is not an object, has no object
// payload, or the key is missing or not a string, so callers cannot tell an absent field from an
// empty one.
std::string string_field(const json::value& message, std::string_view key) {
  const json::object* obj = message.if_object();
  if (obj == nullptr) return {};
  const json::value* payload = obj->if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return {};
  const json::value* v = payload->as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

// The top-level "type" string, empty when there is none or it is not a string.
std::string message_type(const json::value& message) {
  const json::object* obj = message.if_object();
  if (obj == nullptr) return {};
  const json::value* t = obj->if_contains("type");
  if (t == nullptr || !t->is_string()) return {};
  return std::string(t->as_string());
}

// Builds {"type":"challenge","payload":{"nonce":...}}; the two builders below follow the same
// type/payload shape.
std::string challenge_json(const std::string& nonce) {
  json::object payload{{"nonce", nonce}};
  return json::serialize(json::object{{"type", "challenge"}, {"payload", payload}});
}

std::string rejected_json(const std::string& code) {
  return json::serialize(json::object{{"type", "rejected"}, {"payload", json::object{{"code", code}}}});
}

std::string welcome_json(const std::string& device_id) {
  return json::serialize(json::object{
      {"type", "welcome"}, {"payload", json::object{{"device_id", device_id}, {"gateway_version", "test-gateway"}}}});
}

// What a connection sends, queued from any thread and written in order.
struct Outgoing {
  // `close` runs the WebSocket close handshake, while `drop` cuts the TCP connection with no close
  // frame; `data` is used only by text, binary and ping.
  enum class Kind { text, binary, ping, close, drop } kind;
  std::string data;
};

// What one message of the agent is, read in a single pass: its type, and for
// a job_result its job id and where its "result" value lies.
struct Scanned {
  std::string type;
  std::string job_id;
  // Byte range of the "result" value inside the message text; both stay 0 when the payload has no
  // "result" key.
  size_t result_offset = 0;
  size_t result_size = 0;
};

// Nullopt when the text is not a JSON object. A payload that is not an object
// or a job id that is not a string leave the fields empty.
std::optional<Scanned> scan_message(std::string_view text) {
  using protocol::Form;
  using protocol::JsonReader;
  using protocol::JsonResult;
  Scanned out;
  JsonReader reader(text);
  // Parses the payload object. A job_id that is not a string is skipped and leaves job_id empty;
  // when a key repeats, the later value wins.
  auto read_payload = [&](JsonReader& payload) -> JsonResult<void> {
    auto form = payload.begin_compound("a map", true);
    if (!form) return std::unexpected(std::move(form.error()));
    if (*form != Form::object) return std::unexpected(protocol::JsonError{"payload is not an object"});
    return payload.end_object(payload.members([&](std::string_view key, JsonReader& value) -> JsonResult<void> {
      if (key == "job_id") {
        auto id = value.read_string();
        if (id) out.job_id = std::move(*id);
        return id ? JsonResult<void>{} : value.skip();
      }
      if (key != "result") return value.skip();
      // Example: for `"result": {"ok":true}`, `from` sits before `: {`, the span is `:
      // {"ok":true}`, lead is 2, and the stored range covers the 11 bytes of `{"ok":true}`.
      const size_t from = value.offset();  // the colon and white space are still ahead
      if (auto skipped = value.skip(); !skipped) return skipped;
      std::string_view span = text.substr(from, value.offset() - from);
      const size_t lead = span.find_first_not_of(" \t\r\n:");
      out.result_offset = from + lead;
      out.result_size = span.size() - lead;
      return {};
    }));
  };
  auto form = reader.begin_compound("a map", true);
  // Text that is not a JSON object yields nullopt, so record() treats it as a plain event, neither
  // a result nor a heartbeat.
  if (!form || *form != Form::object) return std::nullopt;
  auto members = reader.members([&](std::string_view key, JsonReader& value) -> JsonResult<void> {
    if (key == "type") {
      auto type = value.read_string();
      if (type) out.type = std::move(*type);
      return type ? JsonResult<void>{} : value.skip();
    }
    if (key == "payload") return read_payload(value);
    return value.skip();
  });
  // Trailing text after the object also fails the scan, even if type and payload were read.
  if (!reader.end_object(std::move(members)) || !reader.end()) return std::nullopt;
  return out;
}

// An event as kept: the text is shared with the result it may also be.
struct StoredEvent {
  AgentEvent::Kind kind;
  // Shared pointer so that, with keep_history, the event and the JobResultFrame of the same
  // job_result point at one copy of the text.
  std::shared_ptr<const std::string> data;
  Clock::time_point at;
};

// The side of a connection that tests see; guarded by `mutex`.
class ConnectionState final : public AgentConnection {
 private:
  // Runs `f` under the mutex and returns its value by copy, so no reference into the guarded state
  // leaves the lock.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

  // The predicate runs under the mutex and may change state (next_event and take_result remove
  // what they take inside it). With a zero timeout it is checked exactly once. Otherwise the loop
  // waits on `changed_` from the value armed before the check and returns false only once the
  // deadline has passed with the predicate still false.
  template <class Pred>
  bool wait_for(milliseconds timeout, Pred&& ready) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      uint64_t armed = changed_.arm();
      {
        std::lock_guard lock(mutex_);
        if (ready()) return true;
      }
      if (Clock::now() >= deadline) return false;
      changed_.wait_until(armed, deadline);
    }
  }

 public:
  explicit ConnectionState(bool keep_history) : keep_history_(keep_history) {}

  std::function<void(Outgoing)> enqueue;  // set once, before the state is shared

  std::string request_target() const override {
    return locked([&] { return target_; });
  }
  std::string identify_text() const override {
    return locked([&] { return identify_; });
  }
  std::string challenge_response_text() const override {
    return locked([&] { return response_; });
  }
  std::string nonce() const override {
    return locked([&] { return nonce_; });
  }
  bool signature_valid() const override {
    return locked([&] { return signature_valid_; });
  }
  Clock::time_point welcomed_at() const override {
    return locked([&] { return welcomed_at_; });
  }

  bool wait_authenticated(milliseconds timeout) const override {
    // Also stops waiting on disconnect, so a rejected or dropped handshake ends the wait early;
    // the result is the authenticated flag re-read under the lock, and it is false on timeout.
    return wait_for(timeout, [&] { return authenticated_ || disconnected_; }) && locked([&] { return authenticated_; });
  }

  // An event is handed out once, so it is dropped as it is taken.
  std::optional<AgentEvent> next_event(milliseconds timeout) override {
    std::optional<StoredEvent> taken;
    wait_for(timeout, [&] {
      if (events_.empty()) return false;
      taken = std::move(events_.front());
      events_.pop_front();
      return true;
    });
    if (!taken) return std::nullopt;
    // The text is copied out of the shared string; an event with no data, such as disconnected,
    // gives an empty string.
    return AgentEvent{taken->kind, taken->data ? *taken->data : std::string(), taken->at};
  }

  std::string send_job(std::string_view request_json, std::string_view security_json, std::string job_id) override {
    // next_job_ is static, so generated ids count across all connections of the process: the first
    // is "job-1", then "job-2", and so on.
    if (job_id.empty()) job_id = "job-" + std::to_string(next_job_.fetch_add(1) + 1);
    // Serialised as a JSON string, with quotes and escapes; the request and security texts are
    // inserted as given, without any check.
    const std::string id = json::serialize(json::string(job_id));
    constexpr std::string_view kHead = R"({"type":"job","payload":{"job_id":)";
    constexpr std::string_view kSecurity = R"(,"security":)";
    constexpr std::string_view kRequest = R"(,"request":)";
    // Built in one buffer: a large request is copied once.
    std::string text;
    // The trailing 2 is for the closing "}}" of the payload and the message.
    text.reserve(kHead.size() + id.size() + kSecurity.size() + security_json.size() + kRequest.size() +
                 request_json.size() + 2);
    text.append(kHead).append(id);
    if (!security_json.empty()) text.append(kSecurity).append(security_json);
    text.append(kRequest).append(request_json).append("}}");
    send_text(std::move(text));
    return job_id;
  }

  // Copies the frame, which shares the message text, and leaves it stored, so the result can be
  // read again; a later job_result with the same id replaces it.
  std::optional<std::string> wait_result(const std::string& job_id, milliseconds timeout) override {
    std::optional<JobResultFrame> frame;
    wait_for(timeout, [&] {
      auto it = results_.find(job_id);
      if (it != results_.end()) frame = it->second;
      return frame.has_value();
    });
    if (!frame) return std::nullopt;
    return std::string(frame->result());
  }

  // Moves the frame out and erases it, so a later wait_result or take_result for the same id waits
  // until the timeout.
  std::optional<JobResultFrame> take_result(const std::string& job_id, milliseconds timeout) override {
    std::optional<JobResultFrame> frame;
    wait_for(timeout, [&] {
      auto it = results_.find(job_id);
      if (it == results_.end()) return false;
      frame = std::move(it->second);
      results_.erase(it);
      return true;
    });
    return frame;
  }

  std::optional<std::string> result_message(const std::string& job_id) const override {
    return locked([&]() -> std::optional<std::string> {
      auto it = results_.find(job_id);
      if (it == results_.end()) return std::nullopt;
      return *it->second.message;
    });
  }

  std::optional<Clock::time_point> result_time(const std::string& job_id) const override {
    return locked([&]() -> std::optional<Clock::time_point> {
      auto it = results_.find(job_id);
      if (it == results_.end()) return std::nullopt;
      return it->second.at;
    });
  }

  // Filled only with keep_history; an id whose result arrives twice appears twice.
  std::vector<std::string> result_order() const override {
    return locked([&] { return result_order_; });
  }
  size_t heartbeat_count() const override {
    return locked([&] { return heartbeats_; });
  }

  // Each raw send only hands the item to `enqueue`; the socket is written on the io thread.
  void send_text(std::string text) override { enqueue(Outgoing{Outgoing::Kind::text, std::move(text)}); }
  void send_binary(std::string data) override { enqueue(Outgoing{Outgoing::Kind::binary, std::move(data)}); }
  void send_ping(std::string payload) override { enqueue(Outgoing{Outgoing::Kind::ping, std::move(payload)}); }
  void close() override { enqueue(Outgoing{Outgoing::Kind::close, {}}); }
  void drop() override { enqueue(Outgoing{Outgoing::Kind::drop, {}}); }

  bool wait_disconnected(milliseconds timeout) const override {
    return wait_for(timeout, [&] { return disconnected_; });
  }

  // ---- io-thread side ----

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify();
  }

  void set_target(std::string t) {
    update([&] { target_ = std::move(t); });
  }
  void set_identify(std::string t) {
    update([&] { identify_ = std::move(t); });
  }
  void set_nonce(std::string n) {
    update([&] { nonce_ = std::move(n); });
  }
  void set_response(std::string t, bool valid) {
    update([&] {
      response_ = std::move(t);
      signature_valid_ = valid;
    });
  }
  void set_authenticated() {
    update([&] {
      authenticated_ = true;
      welcomed_at_ = Clock::now();
    });
  }

  // Runs on the io thread for every frame and for the disconnect. Only text messages are scanned;
  // binary and control payloads are stored as events unparsed.
  void record(AgentEvent::Kind kind, std::string data) {
    const auto at = Clock::now();
    auto text = std::make_shared<const std::string>(std::move(data));
    // Parsed here, once, outside the lock.
    std::optional<Scanned> scanned;
    if (kind == AgentEvent::Kind::text) scanned = scan_message(*text);
    const bool result = scanned && scanned->type == "job_result";
    update([&] {
      if (scanned && scanned->type == "heartbeat") ++heartbeats_;
      if (result) {
        // A job_result without a string job_id is filed under the empty id; a repeated id
        // overwrites the earlier frame. The pointer is copied here before the event below moves
        // it.
        results_[scanned->job_id] = JobResultFrame{text, scanned->result_offset, scanned->result_size, at};
        if (keep_history_) result_order_.push_back(scanned->job_id);
      }
      if (kind == AgentEvent::Kind::disconnected) disconnected_ = true;
      // Without keep_history, job results go only to results_, so next_event never sees them and
      // nothing stays once take_result has taken them.
      if (keep_history_ || !result) events_.push_back(StoredEvent{kind, std::move(text), at});
    });
  }

 private:
  const bool keep_history_;
  mutable std::mutex mutex_;
  mutable Notify changed_;
  std::string target_, identify_, response_, nonce_;
  bool signature_valid_ = false;
  bool authenticated_ = false;
  bool disconnected_ = false;
  Clock::time_point welcomed_at_{};
  std::deque<StoredEvent> events_;
  std::unordered_map<std::string, JobResultFrame> results_;
  std::vector<std::string> result_order_;
  size_t heartbeats_ = 0;
  // Shared by every ConnectionState, which is why generated job ids never repeat across
  // connections.
  static inline std::atomic<uint64_t> next_job_{0};
};

// The io-thread side of one connection over a plain or TLS WebSocket.
template <class Ws>
class Connection : public std::enable_shared_from_this<Connection<Ws>> {
 public:
  // Owned through shared_ptr: run, write_loop and the posted sends each hold or lock a reference,
  // which keeps the object alive while a coroutine still uses it.
  Connection(Ws ws, std::shared_ptr<ConnectionState> state, HandshakeScript script, std::string reject_code)
      : ws_(std::move(ws)), state_(std::move(state)), script_(script), reject_code_(std::move(reject_code)) {}

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Called only on the io thread, through posts or from the handshake. Items that arrive after
  // finish() are dropped. A write coroutine is started only when none is running, and items queued
  // while it writes are picked up by the same loop, which keeps them in order.
  void enqueue(Outgoing out) {
    if (finished_) return;
    queue_.push_back(std::move(out));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self, bool tls) { co_await self->serve(tls); }

 private:
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) { co_await self->drain(); }

  // On any write error the rest of the queue is discarded. writing_ is reset on every exit, so a
  // later enqueue starts a fresh loop.
  asio::awaitable<void> drain() {
    while (!queue_.empty() && !finished_) {
      Outgoing out = std::move(queue_.front());
      queue_.pop_front();
      error_code ec;
      switch (out.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          // The frame type is set per message, because text and binary items share one stream
          // setting.
          ws_.text(out.kind == Outgoing::Kind::text);
          auto [wec, n] = co_await ws_.async_write(asio::buffer(out.data), use_tuple);
          ec = wec;
          break;
        }
        case Outgoing::Kind::ping: {
          auto [pec] = co_await ws_.async_ping(websocket::ping_data(out.data.c_str()), use_tuple);
          ec = pec;
          break;
        }
        case Outgoing::Kind::close: {
          auto [cec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
          ec = cec;
          break;
        }
        case Outgoing::Kind::drop:
          socket().shutdown(tcp::socket::shutdown_both, ec);
          socket().close(ec);
          // The error is forced so that everything queued after a drop is discarded.
          ec = asio::error::operation_aborted;
          break;
      }
      if (ec) {
        queue_.clear();
        break;
      }
    }
    writing_ = false;
  }

  // Runs at most once per connection: it closes the socket and records the single disconnected
  // event that wait_disconnected and wait_authenticated react to.
  void finish() {
    if (finished_) return;
    finished_ = true;
    error_code ignored;
    socket().close(ignored);
    state_->record(AgentEvent::Kind::disconnected, {});
  }

  // Reads the next message; nullopt when the connection ended.
  asio::awaitable<std::optional<std::string>> read_text() {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
      if (ec) co_return std::nullopt;  // a close frame was recorded by the control callback
      std::string data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (ws_.got_text()) co_return data;
      state_->record(AgentEvent::Kind::binary, std::move(data));
    }
  }

  asio::awaitable<void> handshake_and_serve() {
    // Ping, pong and close frames that arrive during reads are recorded as events. The lambda
    // holds its own reference to the state.
    ws_.control_callback([state = state_](websocket::frame_type kind, beast::string_view payload) {
      state->record(kind == websocket::frame_type::ping   ? AgentEvent::Kind::ping
                    : kind == websocket::frame_type::pong ? AgentEvent::Kind::pong
                                                          : AgentEvent::Kind::close,
                    std::string(payload));
    });
    auto identify = co_await read_text();
    if (!identify) co_return;
    state_->set_identify(*identify);
    error_code ec;
    json::value ident = json::parse(*identify, ec);
    // An identify that is not valid JSON leaves device_id and public_key empty, which makes any
    // later signature check fail.
    const std::string device_id = ec ? std::string() : string_field(ident, "device_id");
    const std::string public_key = ec ? std::string() : string_field(ident, "public_key");

    // The scripts that send no challenge fall straight through to the read loop below, where
    // whatever the agent sends is recorded.
    switch (script_) {
      case HandshakeScript::silent_after_identify:
        break;
      case HandshakeScript::ping_before_challenge:
        enqueue(Outgoing{Outgoing::Kind::ping, "early"});
        break;
      case HandshakeScript::binary_before_challenge:
        enqueue(Outgoing{Outgoing::Kind::binary, "\x01\x02"});
        break;
      case HandshakeScript::reject_instead_of_challenge:
        enqueue(Outgoing{Outgoing::Kind::text, rejected_json(reject_code_)});
        break;
      case HandshakeScript::drop_before_challenge:
        enqueue(Outgoing{Outgoing::Kind::drop, {}});
        break;
      case HandshakeScript::normal:
      case HandshakeScript::reject_at_welcome:
      case HandshakeScript::silent_after_response:
      case HandshakeScript::job_before_welcome: {
        const std::string nonce = crypto::uuid_v4();
        state_->set_nonce(nonce);
        enqueue(Outgoing{Outgoing::Kind::text, challenge_json(nonce)});
        auto response = co_await read_text();
        if (!response) co_return;
        json::value resp = json::parse(*response, ec);
        const std::string signature = ec ? std::string() : string_field(resp, "signature");
        // The signed text is the build's challenge tag, the device id and the nonce, each on its
        // own line.
        const std::string signed_text = std::string(build::kChallengeTag) + "\n" + device_id + "\n" + nonce;
        const bool valid =
            message_type(resp) == "challenge_response" && verify_signature(public_key, signature, signed_text);
        state_->set_response(*response, valid);
        if (script_ == HandshakeScript::silent_after_response) break;
        if (script_ == HandshakeScript::job_before_welcome) {
          // The job goes through the state's enqueue, so it is posted and written only after this
          // coroutine next yields to the io context.
          state_->send_job(R"({"kind":"health"})", {}, {});
          break;
        }
        // A bad signature always gets "authorization_required", whatever reject code was set. The
        // connection stays open, and the loop below reads until the agent ends it.
        if (script_ == HandshakeScript::reject_at_welcome || !valid) {
          enqueue(Outgoing{Outgoing::Kind::text, rejected_json(script_ == HandshakeScript::reject_at_welcome
                                                                   ? reject_code_
                                                                   : std::string("authorization_required"))});
          break;
        }
        state_->set_authenticated();
        enqueue(Outgoing{Outgoing::Kind::text, welcome_json(device_id)});
        break;
      }
    }
    // Every text message after the handshake, including heartbeats and job results, becomes an
    // event, until a read fails.
    for (;;) {
      auto text = co_await read_text();
      if (!text) co_return;
      state_->record(AgentEvent::Kind::text, std::move(*text));
    }
  }

  // The `if constexpr` keeps the TLS handshake out of the plain-socket version, which has no
  // async_handshake. Every failure path ends in finish(), so each connection records exactly one
  // disconnect.
  asio::awaitable<void> serve(bool tls) {
    if constexpr (!std::is_same_v<Ws, websocket::stream<tcp::socket>>) {
      if (tls) {
        auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) {
          finish();
          co_return;
        }
      }
    }
    http::request<http::string_body> request;
    auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer_, request, use_tuple);
    if (rec) {
      finish();
      co_return;
    }
    // The target is recorded before the upgrade, so it is kept even when async_accept then fails.
    state_->set_target(std::string(request.target()));
    auto [aec] = co_await ws_.async_accept(request, use_tuple);
    if (aec) {
      finish();
      co_return;
    }
    ws_.read_message_max(64 * 1024 * 1024);
    // One frame per message, as the gateway protocol has it: Beast would
    // otherwise cut a 1 MiB job into 256 frames of 4 KiB.
    ws_.auto_fragment(false);
    co_await handshake_and_serve();
    finish();
  }

  Ws ws_;
  std::shared_ptr<ConnectionState> state_;
  HandshakeScript script_;
  std::string reject_code_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool finished_ = false;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

class Gateway final : public TestGateway {
 public:
  Gateway() : acceptor_(io_) {}

  // Stopping the io context first makes run() return, so the join cannot block on connections
  // still open.
  ~Gateway() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool listen(const TestGatewayOptions& options) {
    tls_ = !options.tls_cert_file.empty();
    keep_history_ = options.keep_history;
    if (tls_) {
      tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      error_code ec;
      tls_context_->use_certificate_chain_file(options.tls_cert_file, ec);
      if (!ec) tls_context_->use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
      if (ec) {
        std::cerr << "test gateway: cannot load the TLS certificate: " << ec.message() << "\n";
        return false;
      }
    }
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) set_cloexec(acceptor_.native_handle());
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::cerr << "test gateway: cannot listen on 127.0.0.1:" << options.port << ": " << ec.message() << "\n";
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return true;
  }

  uint16_t port() const override { return port_; }

  std::string url(std::string_view host) const override {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) +
           "/v1/agent/connect";
  }

  // Read only at accept time, so connections already open keep the script they started with.
  void set_script(HandshakeScript script, std::string reject_code) override {
    std::lock_guard lock(mutex_);
    script_ = script;
    reject_code_ = std::move(reject_code);
  }

  // `handed_out_` is a cursor over connections_: each connection is returned once, in accept
  // order, including ones accepted before this call. nullptr on timeout.
  std::shared_ptr<AgentConnection> wait_connection(milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      uint64_t armed = changed_.arm();
      {
        std::lock_guard lock(mutex_);
        if (handed_out_ < connections_.size()) return connections_[handed_out_++];
      }
      if (Clock::now() >= deadline) return nullptr;
      changed_.wait_until(armed, deadline);
    }
  }

  size_t connection_count() const override {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  std::vector<Clock::time_point> accept_times() const override {
    std::lock_guard lock(mutex_);
    return accept_times_;
  }

 private:
  // operation_aborted, as when the acceptor closes, ends the loop; any other accept error is
  // skipped and accepting continues. A failure to set no-delay is ignored.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      set_cloexec(socket.native_handle());
      socket.set_option(tcp::no_delay(true), ec);
      auto state = std::make_shared<ConnectionState>(keep_history_);
      HandshakeScript script;
      std::string reject_code;
      {
        std::lock_guard lock(mutex_);
        script = script_;
        reject_code = reject_code_;
      }
      if (tls_) {
        start(std::make_shared<Connection<TlsWs>>(TlsWs(std::move(socket), *tls_context_), state, script, reject_code),
              state);
      } else {
        start(std::make_shared<Connection<PlainWs>>(PlainWs(std::move(socket)), state, script, reject_code), state);
      }
    }
  }

  // The enqueue function captures only a weak pointer, so a ConnectionState held by a test does
  // not keep the Connection alive; sends posted after it is destroyed are dropped. The state is
  // published and waiters are notified before the connection starts running.
  template <class C>
  void start(std::shared_ptr<C> connection, std::shared_ptr<ConnectionState> state) {
    std::weak_ptr<C> weak = connection;
    state->enqueue = [this, weak](Outgoing out) {
      asio::post(io_, [weak, out = std::move(out)]() mutable {
        if (auto c = weak.lock()) c->enqueue(std::move(out));
      });
    };
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(state);
      accept_times_.push_back(Clock::now());
    }
    changed_.notify();
    asio::co_spawn(io_, C::run(connection, tls_), asio::detached);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_context_;
  bool tls_ = false;
  bool keep_history_ = true;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  Notify changed_;
  HandshakeScript script_ = HandshakeScript::normal;
  std::string reject_code_ = "authorization_required";
  std::vector<std::shared_ptr<ConnectionState>> connections_;
  std::vector<Clock::time_point> accept_times_;
  size_t handed_out_ = 0;
};

}  // namespace

// Returns nullptr when listen() fails; the gateway then drops, and no io thread was ever started.
std::unique_ptr<TestGateway> TestGateway::start(TestGatewayOptions options) {
  auto gateway = std::make_unique<Gateway>();
  if (!gateway->listen(options)) return nullptr;
  return gateway;
}

}  // namespace palix::testing
