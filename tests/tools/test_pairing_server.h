#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that plays the pairing service (or an
// HTTP proxy) for tests: each route, matched by the longest prefix of the
// request target, answers from a script; the last answer of a script repeats.
// Every request is recorded with its method, target, headers and body.
//
//   auto server = TestPairingServer::start();
//   server->on("/v1/native/pairing/start", {pairing_start_answer("s1", "tok", url, "ABCD", 60)});
//   server->on("/v1/native/pairing/s1", {status_answer("pending"), status_answer("approved")});
//   // ... api_origin = server->origin()
//   EXPECT_EQ(server->requests_to("/v1/native/pairing/s1").size(), 2u);
//
// One connection is served at a time, each answer closes its connection.
// Every method is thread-safe; the server runs on its own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One scripted answer.
struct HttpAnswer {
  enum class Action {
    respond,       ///< status line, headers, body
    close_silent,  ///< close the connection without answering
    raw,           ///< send `body` as it stands (a hand-made response), then close
    truncated,     ///< announce `body` with a larger Content-Length, send it, then close
  };
  Action action = Action::respond;
  int status = 200;
  HeaderList headers;
  std::string body;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  /// The first header named `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

/// A JSON answer with the given status.
HttpAnswer json_answer(int status, std::string body);
/// A successful start answer with the five keys.
HttpAnswer pairing_start_answer(std::string_view session_id, std::string_view poll_token, std::string_view browser_url,
                                std::string_view verification_code, uint64_t expires_in_seconds);
/// A successful poll answer {"status": status}.
HttpAnswer status_answer(std::string_view status);

class TestPairingServer {
 public:
  /// Listens on 127.0.0.1 on a free port; nullptr on failure.
  static std::unique_ptr<TestPairingServer> start();
  virtual ~TestPairingServer() = default;

  virtual uint16_t port() const = 0;
  /// "http://127.0.0.1:PORT".
  virtual std::string origin() const = 0;

  /// Answers requests whose target begins with `prefix` from `answers`, in
  /// order, the last repeating. Replaces an earlier script of the same prefix.
  /// A request that matches no route gets 404 with an empty body.
  virtual void on(std::string prefix, std::vector<HttpAnswer> answers) = 0;

  /// Every request so far, in arrival order.
  virtual std::vector<RecordedRequest> requests() const = 0;
  /// The requests whose target begins with `prefix`.
  virtual std::vector<RecordedRequest> requests_to(std::string_view prefix) const = 0;
};

}  // namespace palix::testing
