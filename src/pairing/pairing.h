#pragma once
// Browser pairing: `palix` opens a pairing session with the service for this
// device, shows the user a link into the web application with a verification
// code, opens the link in the browser and polls the session every 2 seconds
// until it is approved, rejected or expired.
//
//   auto identity = identity::DeviceIdentity::load_or_generate(path);
//   if (auto paired = pair_browser(config, *identity); !paired) return paired;
//
// The session's poll token lives only in memory during the call and is never
// shown: not in output, not in an error text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "identity/device_identity.h"
#include "pairing/http_client.h"

namespace palix::cli {

/// The start answer of the pairing API.
struct PairingStart {
  std::string session_id;
  std::string poll_token;
  std::string browser_url;
  std::string verification_code;
  uint64_t expires_in_seconds = 0;
};

/// The poll answer of the pairing API.
struct PairingStatus {
  std::string status;
};

/// What `pair_browser` does around the HTTP calls; tests replace parts.
struct PairingHooks {
  /// Pause before each poll.
  std::chrono::milliseconds poll_interval{2000};
  /// Writes text to the user; standard output by default.
  std::function<Result<void>(std::string_view)> print;
  /// Opens the browser at the URL; `try_open_browser` by default.
  std::function<bool(const std::string&)> open_browser;
};

/// Pairs the device through the browser; succeeds once the session is approved.
Result<void> pair_browser(const CliConfig& config, const identity::DeviceIdentity& identity);
Result<void> pair_browser(const CliConfig& config, const identity::DeviceIdentity& identity, const PairingHooks& hooks);

/// The compact JSON body of the start call.
std::string start_pairing_request_json(const CliConfig& config, std::string_view public_key);

/// Gives `response` back when its status is 2xx; otherwise the error for its
/// status ("pairing session was not found", the busy texts for 429 with or
/// without Retry-After, "PALIX Remote Control returned HTTP {}[: {}]").
Result<HttpResponse> ensure_success(HttpResponse response);

/// "500 Internal Server Error": the code and its standard reason phrase, or
/// "<unknown status code>" for a code without one.
std::string http_status_text(long status);

/// Succeeds when `browser_url` has the origin of `app_origin`, the path
/// "/connect", no user name, password or fragment.
Result<void> require_app_origin_url(std::string_view app_origin, std::string_view browser_url);

/// Decoders of the two answers (errors are the JSON reader's messages).
Result<PairingStart> decode_pairing_start(std::string_view json);
Result<PairingStatus> decode_pairing_status(std::string_view json);

}  // namespace palix::cli
