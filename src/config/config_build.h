#pragma once
// Building a configuration for `palix connect` from its options, the
// environment and the saved configuration, and the validators the commands,
// the agent launch and the terminal interface share.
//
//   auto config = config_from_options(options);   // never saves
//   if (config) save_config(*config);

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/options.h"

namespace palix::cli {

/// A new configuration: roots and permissions from `options`; device, saved
/// preferences, origins and gateway from the saved configuration unless the
/// environment overrides them (CORVANE_API_ORIGIN, CORVANE_APP_ORIGIN,
/// CORVANE_GATEWAY_WS). A saved file that exists but cannot be loaded is an
/// error: it is never overwritten.
Result<CliConfig> config_from_options(const ConnectOptions& options);

/// Each entry trimmed, checked to be an existing absolute directory, made
/// canonical; duplicates dropped in order of first occurrence.
Result<std::vector<std::string>> validate_roots(const std::vector<std::string>& roots);

/// The origin serialisation of an HTTPS (or loopback HTTP) origin, or an error
/// labelled with `label`, the variable the value stands for.
Result<std::string> normalize_origin(std::string_view label, std::string_view value);

/// The gateway transport rule: "wss://", or plain "ws://" only to a loopback
/// host and numeric port; never with user information.
Result<void> validate_gateway(std::string_view gateway);

/// The gateway derived from an API origin text as given (before normalisation).
std::string derive_gateway(std::string_view api_origin);

}  // namespace palix::cli
