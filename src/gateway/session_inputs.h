#pragma once
// What a gateway session is given and how it ends, without Asio: the agent's
// reconnect loop sees only these.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gateway/tls_trust.h"
#include "jobs/job_runner.h"
#include "protocol/messages.h"

namespace palix::gateway {

/// Runs one job to its result on a worker thread (see jobs/job_runner.h).
using JobExecutor = jobs::JobExecutor;

/// What every session borrows from start-up.
struct SessionInputs {
  std::string gateway_url;
  std::string device_id;
  std::string device_name;
  /// The device identity's public key text and its challenge signer.
  std::string public_key;
  std::function<std::string(std::string_view device_id, std::string_view nonce)> sign_challenge;
  /// The capability ids the permissions allow, in catalog order;
  /// "feature:filesystem-advanced-v1" is appended by the session.
  std::vector<std::string> capabilities;
  std::optional<std::string> pairing_code;
  JobExecutor executor;
  /// The TLS trust every wss:// connection shares, built once at start-up;
  /// null means the system roots, loaded for this session alone.
  std::shared_ptr<TlsClientContext> tls;
};

/// How a session ended. `rejected` is set when the gateway refused the
/// device at the welcome step ("agent authorization rejected; pairing
/// required ({code})"): the agent then stops instead of reconnecting.
struct SessionEnd {
  Error error;
  std::optional<protocol::AgentRejectionCode> rejected;
};

/// The identify message a session opens with.
protocol::AgentIdentify identify_message(const SessionInputs& inputs);

/// Timing of a session; tests shorten it.
struct SessionTiming {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(20);
};

}  // namespace palix::gateway
