/*
 * Runs browser pairing against the service over HttpClient and turns its HTTP and JSON answers
 * into errors. The RecordInfo specialisations tell the JSON reader which fields the start and
 * status answers carry, and call chains send, ensure_success and decode_body for each request.
 * pair_browser_inner posts the start request, checks the returned browser URL, shows it with the
 * verification code, opens it, and polls the session until it reaches a final status or its
 * deadline. pair_browser fills in default hooks and scrubs the poll token from any error, which is
 * why the inner run hands the token out as soon as it is known.
 */
#include "pairing/pairing.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <thread>

#include "common/build_target.h"
#include "common/text.h"
#include "config/output.h"
#include "config/url.h"
#include "pairing/browser_opener.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace palix::protocol {

// Each listed field is marked required and pairs a JSON name with the member it fills, so an
// answer that lacks any of the five fails to decode.
template <>
struct RecordInfo<cli::PairingStart> {
  using P = cli::PairingStart;
  static constexpr std::string_view type_text = "struct PairingStart";
  static constexpr auto fields = std::tuple{
      required<Str>("sessionId", &P::session_id),
      required<Str>("pollToken", &P::poll_token),
      required<Str>("browserUrl", &P::browser_url),
      required<Str>("verificationCode", &P::verification_code),
      required<U64>("expiresInSeconds", &P::expires_in_seconds),
  };
};

template <>
struct RecordInfo<cli::PairingStatus> {
  using P = cli::PairingStatus;
  static constexpr std::string_view type_text = "struct PairingStatus";
  static constexpr auto fields = std::tuple{required<Str>("status", &P::status)};
};

}  // namespace palix::protocol

namespace palix::cli {

namespace {

/// The pairing client's own version text, not the release version.
constexpr std::string_view kUserAgent = "palix/0.1.21";
constexpr std::string_view kTokenHeader = "x-palix-pairing-token";
constexpr std::string_view kTokenMarker = "[pairing token]";

// Gives the reason phrase used in error texts. A code without one, such as 299, gives "<unknown
// status code>", so http_status_text(299) is "299 <unknown status code>".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// Visible ASCII, spaces and tabs only: a header value that can be shown as text.
bool is_header_text(std::string_view value) {
  // Applied to Retry-After before its value goes into an error text: a value holding a control
  // byte such as a line break, or any byte at or above 0x7F, is dropped instead of printed.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  return true;
}

// A shorter token is not looked for: it would match ordinary words.
constexpr size_t kMinRedactedToken = 8;

// `text` with every occurrence of `secret` replaced by a marker.
std::string without_secret(std::string_view text, std::string_view secret) {
  // The length check also covers the empty token of a run that failed before the start answer
  // arrived: an empty secret would be found at every position without pos ever advancing.
  if (secret.size() < kMinRedactedToken) return std::string(text);
  std::string out;
  size_t pos = 0;
  // Each hit copies the text before it and then the marker, and the search resumes after the
  // secret. With secret "abcdefgh", "id=abcdefgh;" becomes "id=[pairing token];".
  for (size_t hit = text.find(secret); hit != std::string_view::npos; hit = text.find(secret, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(kTokenMarker);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The same error with the poll token taken out of every message: a service
// that echoes the token in an error body or a malformed answer must not make
// palix print it.
Error without_secret(const Error& error, std::string_view secret) {
  const auto causes = error.causes();
  // The chain is rebuilt only when some message holds the token; otherwise the error is returned
  // untouched.
  if (secret.size() < kMinRedactedToken || error.chain("\n").find(secret) == std::string::npos) return error;
  // The chain is rebuilt innermost first, keeping its order. For causes c0, c1, c2 the new error
  // starts from c2, then gains c1, c0 and finally the message as context, each one scrubbed.
  Error out(without_secret(causes.empty() ? error.message() : causes.back(), secret));
  for (size_t i = causes.size(); i-- > 0;) {
    out.context(without_secret(i == 0 ? error.message() : causes[i - 1], secret));
  }
  return out;
}

template <class T>
Result<T> decode_body(const HttpResponse& response) {
  // A body that failed mid-transfer is reported as that failure instead of being parsed in part.
  if (response.body_error) return fail(*response.body_error);
  auto decoded = protocol::decode_json<protocol::Rec<T>>(response.body);
  if (decoded) return decoded;
  return fail(
      std::move(decoded.error()).context(fmt::format("error decoding response body for url ({})", response.url)));
}

// One call: the exchange, the status check and the decoding of the answer.
template <class T>
Result<T> call(HttpClient& client, const HttpRequest& request) {
  auto response = client.send(request);
  if (!response) return fail(std::move(response.error()));
  // The status is checked before decoding, so a non-2xx answer yields the status error even when
  // its body is valid JSON.
  auto checked = ensure_success(std::move(*response));
  if (!checked) return fail(std::move(checked.error()));
  return decode_body<T>(*checked);
}

// The session id as one path segment: every byte but ASCII letters, digits
// and "-._~" percent-encoded, so an id holding "/", "?", "#", spaces or line
// breaks stays the last segment of the poll URL.
std::string path_segment(std::string_view text) {
  // Bytes are encoded one at a time, so a multi-byte UTF-8 character becomes several escapes; "a/b
  // c" becomes "a%2Fb%20c".
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// Only URLs with a special scheme other than file and a non-empty host take part in the origin
// comparison; any other URL never matches.
bool tuple_origin(const Url& url) { return url.special && url.scheme != "file" && !url.host.empty(); }

// The monotonic deadline `seconds` from now; nullopt when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // room is the number of whole seconds left before the clock's maximum. A lifetime at or above it
  // returns nullopt instead of overflowing the time point, and then no deadline applies.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

Result<void> pair_browser_inner(const CliConfig& config, const identity::DeviceIdentity& identity,
                                const PairingHooks& hooks, std::string& poll_token) {
  // Trailing slashes are dropped, so an origin ending in "/" or "//" still joins the API paths
  // without a doubled slash.
  std::string base = config.api_origin;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = HttpClient::create({.user_agent = std::string(kUserAgent)});
  if (!client) return fail(std::move(client.error()));

  const HttpRequest start_request{
      .method = "POST",
      .url = base + "/v1/native/pairing/start",
      .json_body = start_pairing_request_json(config, identity.public_key()),
  };
  auto start = call<PairingStart>(*client, start_request);
  if (!start) return fail(std::move(start.error()));
  // Stored before anything else can fail, so pair_browser can scrub the token from errors of the
  // URL check, the printing and every poll.
  poll_token = start->poll_token;

  // Checked before the URL is shown or opened, so a start answer pointing anywhere else never
  // reaches the user or the browser.
  if (auto belongs = require_app_origin_url(config.app_origin, start->browser_url); !belongs) return belongs;

  std::string shown;
  shown += "\n";
  shown += "Approve this device in PALIX Remote Control:\n";
  shown += fmt::format("  {}\n", start->browser_url);
  shown += "\n";
  shown += fmt::format("Verification code: {}\n", start->verification_code);
  shown += "Confirm that the same code appears in your browser.\n";
  shown += "\n";
  if (auto printed = hooks.print(shown); !printed) return printed;
  if (hooks.open_browser(start->browser_url)) {
    if (auto printed = hooks.print("Browser opened. Waiting for approval\u2026\n"); !printed) return printed;
  } else {
    if (auto printed = hooks.print("Could not open a browser automatically.\n"
                                   "Open the URL above on a signed-in device. Waiting for approval\u2026\n");
        !printed) {
      return printed;
    }
  }

  // The lifetime is counted from after the prompts and the browser opener, which try_open_browser
  // waits for. nullopt means polling has no time limit.
  const auto deadline = deadline_after(start->expires_in_seconds);
  const HttpRequest poll_request{
      .method = "GET",
      .url = base + "/v1/native/pairing/" + path_segment(start->session_id),
      .headers = {{std::string(kTokenHeader), start->poll_token}},
  };
  // Each round checks the deadline, sleeps one interval and then polls. With the default 2000 ms
  // and a 600-second lifetime, that makes about 300 polls.
  for (;;) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return fail("pairing session expired before it was approved");
    }
    std::this_thread::sleep_for(hooks.poll_interval);
    // Any failed poll, whether a transport error or a non-2xx status, ends pairing at once without
    // a retry.
    auto status = call<PairingStatus>(*client, poll_request);
    if (!status) return fail(std::move(status.error()));
    if (status->status == "pending") continue;
    // The result is that of the final print, so a failed write still fails the run after approval.
    if (status->status == "approved") return hooks.print(fmt::format("Approved. {} is paired.\n", config.device_name));
    if (status->status == "rejected") return fail("pairing request was rejected");
    if (status->status == "expired") return fail("pairing session expired; run palix again");
    return fail(fmt::format("PALIX Remote Control returned an unknown pairing status: {}", status->status));
  }
}

}  // namespace

std::string http_status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// Writes the five fields in a fixed order: the device id and name from config, the platform and
// architecture from the build target, and the given public key.
std::string start_pairing_request_json(const CliConfig& config, std::string_view public_key) {
  std::string out;
  protocol::JsonWriter w(out);
  w.begin_object();
  w.field("deviceId", config.device_id);
  w.field("deviceName", config.device_name);
  w.field("platform", build::kPlatform);
  w.field("arch", build::kArchitecture);
  w.field("publicKey", public_key);
  w.end_object();
  return out;
}

Result<PairingStart> decode_pairing_start(std::string_view json) {
  return protocol::decode_json<protocol::Rec<PairingStart>>(json);
}

Result<PairingStatus> decode_pairing_status(std::string_view json) {
  return protocol::decode_json<protocol::Rec<PairingStatus>>(json);
}

Result<HttpResponse> ensure_success(HttpResponse response) {
  // Any 2xx passes, with or without body_error set; decode_body reports that error afterwards.
  if (response.status >= 200 && response.status <= 299) return response;
  std::optional<std::string> retry_after = response.header("retry-after");
  if (retry_after && !is_header_text(*retry_after)) retry_after.reset();
  // The body is quoted only when it arrived whole, and it goes through text::lossy_utf8 first.
  const std::string body = response.body_error ? std::string() : text::lossy_utf8(response.body);
  // 404 and 429 get fixed texts that ignore the body, and 404 is checked first.
  if (response.status == 404) return fail("pairing session was not found");
  if (response.status == 429) {
    if (retry_after) {
      return fail(
          fmt::format("PALIX Remote Control pairing is temporarily busy; retry in about {} seconds", *retry_after));
    }
    return fail("PALIX Remote Control pairing is temporarily busy; retry shortly");
  }
  // A body of only whitespace counts as empty: a 502 with body " \n" gives "PALIX Remote Control
  // returned HTTP 502 Bad Gateway".
  if (!text::trim(body).empty()) {
    return fail(fmt::format("PALIX Remote Control returned HTTP {}: {}", http_status_text(response.status), body));
  }
  return fail(fmt::format("PALIX Remote Control returned HTTP {}", http_status_text(response.status)));
}

Result<void> require_app_origin_url(std::string_view app_origin, std::string_view browser_url) {
  auto app = parse_url(app_origin);
  if (!app) return fail(std::move(app.error()).context("configured app origin is invalid"));
  auto browser = parse_url(browser_url);
  if (!browser) return fail(std::move(browser.error()).context("browser URL is invalid"));
  // Scheme, host and port must match exactly as the parser returns them. A query on the browser
  // URL is not checked and may be present.
  const bool same_origin = tuple_origin(*app) && tuple_origin(*browser) && app->scheme == browser->scheme &&
                           app->host == browser->host && app->port == browser->port;
  const bool connect_page =
      browser->path == "/connect" && browser->username.empty() && browser->password.empty() && !browser->has_fragment;
  if (!same_origin || !connect_page) {
    return fail("browser pairing URL does not belong to the configured PALIX Remote Control app origin");
  }
  return {};
}

Result<void> pair_browser(const CliConfig& config, const identity::DeviceIdentity& identity) {
  return pair_browser(config, identity, PairingHooks{});
}

Result<void> pair_browser(const CliConfig& config, const identity::DeviceIdentity& identity,
                          const PairingHooks& given) {
  // A copy, so a missing print or open_browser hook can be filled with its default without
  // changing the caller's struct.
  PairingHooks hooks = given;
  if (!hooks.print) hooks.print = write_stdout;
  if (!hooks.open_browser) hooks.open_browser = try_open_browser;
  std::string poll_token;
  auto paired = pair_browser_inner(config, identity, hooks, poll_token);
  // poll_token is still empty when the start call failed, and then without_secret returns the
  // error unchanged.
  if (!paired) return fail(without_secret(paired.error(), poll_token));
  return paired;
}

}  // namespace palix::cli
