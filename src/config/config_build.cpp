/*
 * Builds the configuration that `palix connect` saves, and holds the validators it uses.
 * `config_from_options` takes the roots from the options, or the working directory when none are
 * given, and checks them with `validate_roots`. It loads the saved configuration only when
 * something exists at `config_path()`. Each origin and the gateway are chosen in the order
 * environment, then saved value, then default. The origins pass through `normalize_origin`, and
 * the gateway is checked last by `validate_gateway`. Nothing here writes the file.
 */
#include "config/config_build.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/build_target.h"
#include "common/crypto.h"
#include "common/env_lookup.h"
#include "common/gateway_address.h"
#include "common/text.h"
#include "config/url.h"

namespace palix::cli {

namespace {

// The single message `validate_gateway` returns for every refused gateway.
constexpr std::string_view kGatewayRule = "remote PALIX Remote Control gateway must use wss://";

Result<std::string> current_directory_text() {
  // `getcwd(nullptr, 0)` allocates a buffer of the needed size, which the `unique_ptr` releases
  // with `free`. The path goes through `text::lossy_utf8` rather than being refused.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return fail_os(errno);
  return text::lossy_utf8(cwd.get());
}

std::string device_name_for_new_config() {
  // HOSTNAME is read only when COMPUTERNAME yields nothing. If COMPUTERNAME yields text that trims
  // to empty, HOSTNAME is never tried and the product and platform name is used.
  std::optional<std::string> chosen = env_text("COMPUTERNAME");
  if (!chosen) chosen = env_text("HOSTNAME");
  if (chosen) {
    std::string_view trimmed = text::trim(*chosen);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fmt::format("{} {}", build::kProductName, build::kPlatformDisplayName);
}

}  // namespace

Result<void> validate_gateway(std::string_view gateway) {
  if (!gateway_address_allowed(gateway)) return fail(std::string(kGatewayRule));
  return {};
}

std::string derive_gateway(std::string_view api_origin) {
  std::string_view base = api_origin;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.starts_with("https://")) return fmt::format("wss://{}/v1/agent/connect", base.substr(8));
  if (base.starts_with("http://")) return fmt::format("ws://{}/v1/agent/connect", base.substr(7));
  return default_gateway();
}

Result<std::string> normalize_origin(std::string_view label, std::string_view value) {
  auto url = parse_url(text::trim(value));
  if (!url) return fail(std::move(url.error()).context(fmt::format("{} must be a valid HTTP(S) origin", label)));
  const bool loopback = url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && loopback);
  const bool plain_origin = url->special && !url->host.empty() && url->username.empty() && url->password.empty() &&
                            !url->has_query && !url->has_fragment && url->path == "/";
  if (!scheme_ok || !plain_origin) {
    return fail(fmt::format("{} must be an HTTPS origin without a path, query, fragment or credentials", label));
  }
  return url->origin();
}

Result<std::vector<std::string>> validate_roots(const std::vector<std::string>& roots) {
  // Any bad entry fails the whole list. Invalid UTF-8 is converted before the checks, so the error
  // message stays printable.
  std::vector<std::string> result;
  for (const std::string& entry : roots) {
    const std::string valid = text::is_valid_utf8(entry) ? entry : text::lossy_utf8(entry);
    const std::string trimmed(text::trim(valid));
    const auto refuse = [&] {
      return fail(fmt::format("allowed root must be an existing absolute directory: {}", trimmed));
    };
    struct stat st {};
    // The NUL check comes before `stat`, because `c_str()` would otherwise stop at the NUL and
    // test a shorter path than the one given. `stat` follows links, so a link to a directory is
    // accepted.
    if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string::npos ||
        ::stat(trimmed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return refuse();
    }
    // Duplicates are compared after `realpath`. For example, "/src", "/src/" and a link to "/src"
    // collapse into one entry, kept in the position of the first.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(trimmed.c_str(), nullptr), &std::free);
    if (!resolved) return fail_os(errno);
    std::string canonical = text::lossy_utf8(resolved.get());
    bool seen = false;
    for (const auto& existing : result) seen = seen || existing == canonical;
    if (!seen) result.push_back(std::move(canonical));
  }
  return result;
}

Result<CliConfig> config_from_options(const ConnectOptions& options) {
  // The roots are validated before the saved file is touched, so a bad root is reported even when
  // the saved configuration is also invalid.
  std::vector<std::string> roots = options.roots;
  if (roots.empty()) {
    auto cwd = current_directory_text();
    if (!cwd) return fail(std::move(cwd.error()));
    roots.push_back(std::move(*cwd));
  }
  auto validated = validate_roots(roots);
  if (!validated) return fail(std::move(validated.error()));

  auto path = config_path();
  if (!path) return fail(std::move(path.error()));
  std::optional<CliConfig> existing;
  struct stat st {};
  // This is only an existence check. Once something is there, a load failure aborts instead of
  // silently replacing the file with fresh defaults and a new device id.
  if (::stat(path->c_str(), &st) == 0) {
    auto loaded = load_config();
    if (!loaded) {
      return fail(std::move(loaded.error()).context("existing CLI configuration is invalid; refusing to overwrite it"));
    }
    existing = std::move(*loaded);
  }

  const std::optional<std::string> api_env = env_text("CORVANE_API_ORIGIN");
  const std::optional<std::string> app_env = env_text("CORVANE_APP_ORIGIN");
  const std::optional<std::string> gateway_env = env_text("CORVANE_GATEWAY_WS");
  const std::string api_text = api_env ? *api_env : existing ? existing->api_origin : default_api_origin();
  const std::string app_text = app_env ? *app_env : existing ? existing->app_origin : default_app_origin();
  // The gateway is not derived from an overriding CORVANE_API_ORIGIN when a saved configuration
  // exists; the saved gateway wins. It is derived from the raw API text, before normalisation.
  const std::string gateway = gateway_env ? *gateway_env : existing ? existing->gateway_ws : derive_gateway(api_text);

  CliConfig config;
  auto api = normalize_origin("CORVANE_API_ORIGIN", api_text);
  if (!api) return fail(std::move(api.error()));
  auto app = normalize_origin("CORVANE_APP_ORIGIN", app_text);
  if (!app) return fail(std::move(app.error()));
  config.api_origin = std::move(*api);
  config.app_origin = std::move(*app);
  config.gateway_ws = gateway;
  if (existing) {
    config.device_id = existing->device_id;
    config.device_name = existing->device_name;
    config.security_preferences = existing->security_preferences;
  } else {
    // A new device id is only made when no configuration is saved. Keeping the saved id and name
    // preserves the device's identity across reconnects.
    config.device_id = fmt::format("device-{}", crypto::uuid_v4());
    config.device_name = device_name_for_new_config();
  }
  // The permissions always come from the current options, so connecting without "--write" turns
  // off a previously saved `allow_mutations`.
  config.allow_mutations = options.write;
  config.allow_execution = options.execute;
  config.allowed_roots = std::move(*validated);
  // The gateway is never normalised, only checked, and it is checked last, after both origins.
  if (auto rule = validate_gateway(config.gateway_ws); !rule) return fail(std::move(rule.error()));
  return config;
}

}  // namespace palix::cli
