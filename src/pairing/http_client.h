#pragma once
// The HTTP client of `palix`'s service calls, over libcurl: one exchange at a
// time, with time-outs, a user agent, proxies from the environment in both
// letter cases, and no redirects followed (a call carrying a token header must
// not hand it to another origin).
//
//   auto client = HttpClient::create({.user_agent = "palix/0.1.21"});
//   auto response = client->send({.method = "GET", .url = url, .headers = {{"x-token", token}}});
//   if (response && response->status == 200) use(response->body);
//
// Errors read like the ones users know from other clients: "error sending
// request for url (URL)" with the transport's message as cause, "request or
// response body error for url (URL)", "builder error".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env_lookup.h"
#include "common/error.h"

namespace palix::cli {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  /// Sent with content type "application/json" when present.
  std::optional<std::string> json_body;
};

struct HttpResponse {
  /// The URL the request went to.
  std::string url;
  long status = 0;
  /// The header lines of the final response, values without surrounding blanks.
  HttpHeaders headers;
  /// The body as far as it was received.
  std::string body;
  /// Set when the status line and headers arrived but the body could not be
  /// read whole; `body` then holds what came before the failure.
  std::optional<Error> body_error;

  /// The first header named `name`, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  /// The whole exchange, from connecting until the body has been read.
  std::chrono::milliseconds timeout{20'000};
  /// A body beyond this many bytes is a body error.
  size_t max_body_bytes = 1 << 20;
};

/// The proxy settings for one request.
struct ProxyChoice {
  /// The proxy URL; empty for a direct connection.
  std::string proxy;
  /// The hosts that bypass the proxy (the NO_PROXY list as given).
  std::string no_proxy;

  bool operator==(const ProxyChoice&) const = default;
};

/// The proxy for a request with `scheme` ("http" or "https") from the
/// environment: HTTP_PROXY or HTTPS_PROXY by scheme, else ALL_PROXY, each in
/// upper case first and then lower case, and NO_PROXY (or no_proxy). An empty
/// value counts as unset. HTTP_PROXY is ignored in a CGI request
/// (REQUEST_METHOD set), where a client could have sent it as a header.
ProxyChoice proxy_from_environment(std::string_view scheme, const EnvLookup& env);
/// The same over the process environment.
ProxyChoice proxy_from_environment(std::string_view scheme);

class HttpClient {
 public:
  /// Fails with "builder error" when libcurl cannot be set up.
  static Result<HttpClient> create(HttpClientOptions options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  /// Performs one exchange. A transport failure before the response headers
  /// are complete fails with "error sending request for url (URL)"; a URL that
  /// does not parse fails with "builder error". Any status is a response.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace palix::cli
