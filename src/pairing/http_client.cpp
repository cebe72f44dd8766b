/*
 * Runs single HTTP exchanges over one reusable libcurl easy handle. create performs the
 * process-wide libcurl setup and allocates the handle. send validates the URL, builds the header
 * list, applies the proxy chosen by proxy_from_environment, and registers on_header and on_body,
 * which fill an Exchange that lives on send's stack. The handle is reset before and after each
 * exchange, so no option or pointer carries over to the next call.
 */
#include "pairing/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "common/text.h"
#include "config/url.h"

namespace palix::cli {

namespace {

// An unset variable and one set to the empty string both give nullopt, so an empty HTTPS_PROXY
// falls through to the next name.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The first of `names` that is set and not empty.
std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = non_empty(env, name)) return value;
  }
  return std::nullopt;
}

Result<void> global_init() {
  // The static initialiser runs curl_global_init once per process, even when several clients are
  // created or threads race to create them; a failure code is kept and reported again on every
  // later call.
  static CURLcode code = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
  if (code != CURLE_OK) return fail(Error(curl_easy_strerror(code)).context("builder error"));
  return {};
}

// Collects what libcurl hands over while one exchange runs.
struct Exchange {
  HttpResponse response;
  size_t max_body = 0;
  bool headers_done = false;
  bool body_too_large = false;
};

// libcurl calls this once per header line, including status lines and the blank line that ends
// each header block. Any return value other than total would make libcurl abort, so every branch
// returns it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): forget what came before.
    exchange->response.headers.clear();
    exchange->headers_done = false;
    return total;
  }
  // The blank line closes a header block; send uses headers_done to tell a failure inside the body
  // from one before any complete response.
  if (line == "\r\n" || line == "\n") {
    exchange->headers_done = true;
    return total;
  }
  // A line without a colon is skipped. For "Retry-After:  30\r\n" the name is "Retry-After" and
  // the value trims to "30".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  exchange->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return total;
}

// The limit covers all chunks together. With the default 1048576 bytes, 1048000 already held and a
// 1000-byte chunk arriving, the total of 1049000 is too large, so the chunk is dropped and the
// flag set.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t total = size * count;
  if (exchange->response.body.size() + total > exchange->max_body) {
    exchange->body_too_large = true;
    return 0;  // aborts the transfer
  }
  exchange->response.body.append(data, total);
  return total;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On allocation failure curl_slist_append returns nullptr and the existing list stays owned by
// `list`. On success the old pointer is released before reset, so the deleter never frees a head
// that is still part of the returned list.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

ProxyChoice proxy_from_environment(std::string_view scheme, const EnvLookup& env) {
  ProxyChoice choice;
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = first_set(env, {"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    // In a CGI request HTTP_PROXY may come from the client's "Proxy:" header.
    const bool cgi = env("REQUEST_METHOD").has_value();
    proxy = cgi ? first_set(env, {"http_proxy"}) : first_set(env, {"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy) proxy = first_set(env, {"ALL_PROXY", "all_proxy"});
  if (proxy) choice.proxy = std::move(*proxy);
  if (auto no_proxy = first_set(env, {"NO_PROXY", "no_proxy"})) choice.no_proxy = std::move(*no_proxy);
  return choice;
}

ProxyChoice proxy_from_environment(std::string_view scheme) { return proxy_from_environment(scheme, process_env()); }

struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* handle = nullptr;
  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto init = global_init(); !init) return fail(std::move(init.error()));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handle = curl_easy_init();
  if (impl->handle == nullptr) return fail(Error("cannot create a libcurl handle").context("builder error"));
  return HttpClient(std::move(impl));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  auto parsed = parse_url(request.url);
  if (!parsed) return fail(std::move(parsed.error()).context("builder error"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(Error(fmt::format("URL scheme is not allowed: {}", parsed->scheme)).context("builder error"));
  }
  const std::string sending_error = fmt::format("error sending request for url ({})", request.url);

  CURL* curl = impl_->handle;
  // Clears every option left by the previous exchange on this handle, such as POST fields or a
  // custom method, before the new ones are set.
  curl_easy_reset(curl);
  Exchange exchange;
  exchange.max_body = impl_->options.max_body_bytes;
  exchange.response.url = request.url;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Slist headers;
  bool ok = true;
  for (const auto& [name, value] : request.headers) ok = ok && append(headers, name + ": " + value);
  if (request.json_body) ok = ok && append(headers, "Content-Type: application/json");
  // The body is small: send it at once instead of waiting for "100 Continue".
  ok = ok && append(headers, "Expect:");
  ok = ok && append(headers, "Accept: */*");
  if (!ok) return fail(Error("cannot build the request headers").context("builder error"));

  const ProxyChoice proxy = proxy_from_environment(parsed->scheme);
  const long timeout_ms = static_cast<long>(impl_->options.timeout.count());
  const long connect_ms = static_cast<long>(impl_->options.connect_timeout.count());

  CURLcode set = CURLE_OK;
  // The first failing setopt is remembered and every later option is skipped, so one check after
  // the last option covers them all.
  const auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl, option, value);
  };
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  opt(CURLOPT_TIMEOUT_MS, timeout_ms);
  opt(CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  // Set explicitly, also when empty: an empty proxy turns off libcurl's own
  // reading of the (lower-case only) variables.
  opt(CURLOPT_PROXY, proxy.proxy.c_str());
  opt(CURLOPT_NOPROXY, proxy.no_proxy.empty() ? static_cast<const char*>(nullptr) : proxy.no_proxy.c_str());
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_HEADERFUNCTION, on_header);
  opt(CURLOPT_HEADERDATA, &exchange);
  opt(CURLOPT_WRITEFUNCTION, on_body);
  opt(CURLOPT_WRITEDATA, &exchange);
  opt(CURLOPT_ERRORBUFFER, error_buffer);
  if (request.method == "POST") {
    // Static because libcurl does not copy CURLOPT_POSTFIELDS, so the pointer must stay valid for
    // the whole transfer; a POST without json_body sends zero bytes.
    static const std::string kNoBody;
    const std::string& body = request.json_body ? *request.json_body : kNoBody;
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    opt(CURLOPT_POSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (set != CURLE_OK) return fail(Error(curl_easy_strerror(set)).context("builder error"));

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The code is read even after a failure. It stays 0 when no status line arrived, and that
  // decides below between a failed call and a response with a body error.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this exchange may stay reachable from the handle.
  curl_easy_reset(curl);
  if (rc == CURLE_OK) {
    exchange.response.status = status;
    return std::move(exchange.response);
  }
  // The detailed text libcurl wrote into error_buffer is preferred over the generic text for rc.
  // An exceeded body limit replaces both, because the abort from on_body otherwise shows only as a
  // write error.
  std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  if (exchange.body_too_large) cause = fmt::format("response body exceeds {} bytes", exchange.max_body);
  // When the headers are complete and a status is known, a time-out halfway through a 200 body
  // returns status 200 with the partial body and body_error set, instead of a failed call.
  if (exchange.headers_done && status != 0) {
    exchange.response.status = status;
    exchange.response.body_error =
        Error(std::move(cause)).context(fmt::format("request or response body error for url ({})", request.url));
    return std::move(exchange.response);
  }
  return fail(Error(std::move(cause)).context(sending_error));
}

}  // namespace palix::cli
