#pragma once
// Agent start-up: everything the agent learns from its environment before it
// first connects to the gateway. The agent has no configuration file and no
// options; `palix` sets these variables when it starts it.
//
//   auto started = start_agent(process_env());
//   if (!started) { std::fputs(started.error().report().c_str(), stderr); return 1; }
//   run the reconnect loop with started->config and started->signals

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/instance_lock.h"
#include "agent/shutdown_signals.h"
#include "common/env_lookup.h"
#include "common/error.h"
#include "gateway/tls_trust.h"
#include "identity/device_identity.h"
#include "security/security_policy.h"

namespace palix::agent {

/// The agent's configuration, fixed at start-up and kept for the life of the
/// process; every gateway session borrows it.
struct AgentConfig {
  std::string gateway_url;                                 ///< CORVANE_GATEWAY_WS
  std::string device_id;                                   ///< CORVANE_DEVICE_ID (the empty text included)
  std::string device_name;                                 ///< CORVANE_DEVICE_NAME, else the device id
  std::string identity_path;                               ///< CORVANE_IDENTITY_FILE (raw bytes)
  identity::DeviceIdentity identity;                       ///< loaded from, or created at, identity_path
  AgentInstanceLock lock;                                  ///< held until the process exits
  bool allow_mutations = false;                            ///< CORVANE_ALLOW_MUTATIONS
  bool allow_execution = false;                            ///< CORVANE_ALLOW_EXECUTION
  std::optional<std::string> pairing_code;                 ///< CORVANE_PAIRING_CODE; empty text is a code
  std::shared_ptr<const security::SecurityPolicy> policy;  ///< CORVANE_ALLOWED_ROOTS
  gateway::TlsTrustOverride tls_trust;                     ///< SSL_CERT_FILE, SSL_CERT_DIR
};

/// What start-up hands to the reconnect loop.
struct AgentStartup {
  AgentConfig config;
  ShutdownSignals signals;
};

/// The whole start-up in order: TLS library, logging, shutdown signals, then
/// the configuration. The first failing step ends it with its error.
Result<AgentStartup> start_agent(const EnvLookup& env);

/// Initialises the TLS library for the process; fails when called twice.
Result<void> install_tls_crypto_provider();

/// Reads and checks the configuration variables, loads or creates the
/// identity and takes the instance lock.
Result<AgentConfig> read_agent_config(const EnvLookup& env);

/// Accepts "wss://" addresses and plain "ws://" ones to 127.0.0.1, localhost
/// or [::1] with an explicit port. Refuses any address whose authority holds
/// user information, and a plain address whose host is anything but the
/// loopback host its prefix names (with a port of digits only).
Result<void> validate_gateway_transport(std::string_view url);

/// A permission flag: true for "1", "true" or "yes" in any ASCII letter case,
/// exactly (nothing trimmed); false when absent, not UTF-8 or anything else.
bool env_flag(const EnvLookup& env, std::string_view name);

/// CORVANE_ALLOWED_ROOTS split at every ":"; an empty piece is an empty path.
std::vector<std::string> split_allowed_roots(std::string_view value);

}  // namespace palix::agent
