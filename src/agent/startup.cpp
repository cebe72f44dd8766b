/*
 * Gathers the agent's start-up state from an environment lookup. `start_agent` runs its steps in a
 * fixed order (TLS initialisation, logging, signal handlers, then `read_agent_config`) and stops
 * at the first error. `read_agent_config` checks the gateway address first. It then reads the
 * device id and name, loads or creates the identity, takes the instance lock, reads the permission
 * flags and the pairing code, and builds the security policy from the allowed roots. Each missing
 * required variable or failed step becomes the returned error.
 */
#include "agent/startup.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>

#include "common/build_target.h"
#include "common/gateway_address.h"
#include "common/text.h"
#include "logging/logging.h"

namespace palix::agent {

namespace {

constexpr std::string_view kTransportError = "remote PALIX Remote Control agent connections must use wss://";

// A quoted rendering of raw bytes: text as in debug_quote, each byte that is
// not part of valid UTF-8 as \xNN.
std::string quote_os_string(std::string_view bytes) {
  // Alternates between the longest valid UTF-8 run, quoted by `debug_quote` with its first and
  // last character dropped, and one escaped invalid byte. For example, the bytes 'a', 0xFF, 'b'
  // give "a\xFFb".
  std::string out = "\"";
  while (!bytes.empty()) {
    size_t valid = text::valid_utf8_prefix(bytes);
    std::string quoted = text::debug_quote(bytes.substr(0, valid));
    out.append(quoted, 1, quoted.size() - 2);
    bytes.remove_prefix(valid);
    if (!bytes.empty()) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes.front()));
      bytes.remove_prefix(1);
    }
  }
  return out + "\"";
}

// A variable read as Unicode text: its value, or why there is none, in the
// words of the lookup failure that becomes an error's cause.
std::expected<std::string, std::string> unicode_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // Both messages become the cause of the "is required" error that the caller builds.
  if (!value) return std::unexpected("environment variable not found");
  if (!text::is_valid_utf8(*value))
    return std::unexpected("environment variable was not valid unicode: " + quote_os_string(*value));
  return std::move(*value);
}

}  // namespace

Result<void> install_tls_crypto_provider() {
  static std::atomic<bool> installed{false};
  // `exchange` sets the flag before OpenSSL is initialised, so even a failed first attempt makes
  // every later call fail.
  if (installed.exchange(true)) return fail("failed to install the TLS crypto provider: one is already installed");
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return fail("failed to install the TLS crypto provider");
  return {};
}

Result<void> validate_gateway_transport(std::string_view url) {
  if (!gateway_address_allowed(url)) return fail(std::string(kTransportError));
  return {};
}

bool env_flag(const EnvLookup& env, std::string_view name) {
  auto value = env_text(env, name);
  if (!value) return false;
  std::string lower = text::ascii_lower(*value);
  // Compared after lowercasing with nothing trimmed, so "TRUE" passes but " true" or "on" does
  // not.
  return lower == "1" || lower == "true" || lower == "yes";
}

std::vector<std::string> split_allowed_roots(std::string_view value) {
  std::vector<std::string> roots;
  size_t start = 0;
  while (true) {
    size_t colon = value.find(':', start);
    // When no colon is left, the rest of the value becomes the last piece. For example, "/a::/b:"
    // yields "/a", "", "/b", "", and an empty value yields one empty string.
    roots.emplace_back(value.substr(start, colon == std::string_view::npos ? value.npos : colon - start));
    if (colon == std::string_view::npos) return roots;
    start = colon + 1;
  }
}

Result<AgentConfig> read_agent_config(const EnvLookup& env) {
  auto gateway = env_text(env, "CORVANE_GATEWAY_WS");
  // Without the variable, the build's default gateway is used, and it is checked like any other
  // address.
  std::string gateway_url = gateway ? std::move(*gateway) : std::string(build::kDefaultAgentGateway);
  if (auto ok = validate_gateway_transport(gateway_url); !ok) return fail(ok.error());

  auto device_id = unicode_var(env, "CORVANE_DEVICE_ID");
  if (!device_id) return fail(Error(device_id.error()).context("CORVANE_DEVICE_ID is required"));
  auto device_name = env_text(env, "CORVANE_DEVICE_NAME");
  std::string name = device_name ? std::move(*device_name) : *device_id;

  // Read with `env` rather than `env_text`, so the path's bytes are kept even when they are not
  // valid UTF-8.
  auto identity_path = env("CORVANE_IDENTITY_FILE");
  if (!identity_path) return fail("CORVANE_IDENTITY_FILE is required");
  auto identity = identity::DeviceIdentity::load_or_generate(*identity_path);
  if (!identity) return fail(identity.error().to_error());
  // The identity is loaded (or created) before a second agent is turned away.
  auto lock = AgentInstanceLock::acquire(*identity_path);
  if (!lock) return fail(std::move(lock.error()));

  bool allow_mutations = env_flag(env, "CORVANE_ALLOW_MUTATIONS");
  bool allow_execution = env_flag(env, "CORVANE_ALLOW_EXECUTION");
  auto pairing = env_text(env, "CORVANE_PAIRING_CODE");
  std::optional<std::string> pairing_code;
  if (pairing) pairing_code = std::move(*pairing);

  auto roots_value = env("CORVANE_ALLOWED_ROOTS");
  if (!roots_value) return fail("CORVANE_ALLOWED_ROOTS is required");
  auto policy = security::SecurityPolicy::from_existing_roots(split_allowed_roots(*roots_value));
  // Only the policy error's message is kept, wrapped in a new Error.
  if (!policy) return fail(Error(policy.error().message()));

  return AgentConfig{
      .gateway_url = std::move(gateway_url),
      .device_id = std::move(*device_id),
      .device_name = std::move(name),
      .identity_path = std::move(*identity_path),
      .identity = std::move(*identity),
      .lock = std::move(*lock),
      .allow_mutations = allow_mutations,
      .allow_execution = allow_execution,
      .pairing_code = std::move(pairing_code),
      .policy = std::make_shared<const security::SecurityPolicy>(std::move(*policy)),
      .tls_trust = gateway::tls_trust_override(env),
  };
}

Result<AgentStartup> start_agent(const EnvLookup& env) {
  if (auto ok = install_tls_crypto_provider(); !ok) return fail(ok.error());
  logging::init_tracing(env);
  auto signals = ShutdownSignals::register_handlers();
  if (!signals) return fail(std::move(signals.error()));
  auto config = read_agent_config(env);
  if (!config) return fail(std::move(config.error()));
  return AgentStartup{std::move(*config), *signals};
}

}  // namespace palix::agent
