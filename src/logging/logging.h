#pragma once
// Agent logging: structured events (level, target, message, named fields)
// written as text lines to standard output.
//
//   logging::event(spdlog::level::info, "corvane_agent", "waiting before gateway reconnect",
//                  {{"reconnect_base_ms", 1000}, {"reconnect_in_ms", 912}});
//   // 2026-12-14T06:52:50.123456Z  INFO corvane_agent: waiting before gateway reconnect reconnect_base_ms=1000
//   reconnect_in_ms=912
//
// Text values are shown quoted with control characters escaped. No secret
// reaches a log: a text value in which the secret detector finds an
// authentication secret is written as a fixed marker instead.

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env_lookup.h"

namespace palix::logging {

/// The default filter: the agent's own targets at INFO and above, nothing else.
inline constexpr std::string_view kDefaultFilter = "corvane_agent=info";
/// The variable that holds the filter.
inline constexpr std::string_view kFilterVariable = "CORVANE_LOG";

/// Which events pass: a bare level for every target, and `target=level`
/// directives separated by commas; a directive's target matches itself and
/// every `::` path below it, and the most specific directive wins.
class LogFilter {
 public:
  /// nullopt when `text` is not a valid filter.
  static std::optional<LogFilter> parse(std::string_view text);
  /// The filter from `value`, or the default when it is absent or invalid.
  static LogFilter from_env_value(const std::optional<std::string>& value);

  /// The lowest level let through for `target` (`off` when none is).
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool enabled(std::string_view target, spdlog::level::level_enum level) const;

 private:
  std::optional<spdlog::level::level_enum> global_;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_;
};

/// What a text value that holds an authentication secret is logged as.
inline constexpr std::string_view kWithheldSecret = "[authentication secret withheld]";

/// One named field of an event.
struct Field {
  std::string_view name;
  std::string value;
  bool text = false;  ///< `value` is raw text, scanned and quoted when written

  Field(std::string_view n, std::string_view raw) : name(n), value(raw), text(true) {}
  Field(std::string_view n, const std::string& raw) : Field(n, std::string_view(raw)) {}
  Field(std::string_view n, const char* raw) : Field(n, std::string_view(raw)) {}
  Field(std::string_view n, bool flag) : name(n), value(flag ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view n, T number) : name(n), value(fmt::format("{}", number)) {}

  /// An enumeration's debugging form (`Shared`, `PairingCodeInvalid`),
  /// written bare like a number.
  static Field debug_form(std::string_view n, std::string_view form) {
    Field field(n, form);
    field.text = false;
    return field;
  }
};

/// Installs logging for the process from `CORVANE_LOG` and `NO_COLOR` (colours
/// unless it is set to a non-empty value; whether stdout is a terminal does
/// not matter).
void init_tracing(const EnvLookup& env);

/// Installs logging with an explicit filter and sink (used by tests).
void install(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> sink);

/// True when an event of `level` for `target` would be written.
bool enabled(std::string_view target, spdlog::level::level_enum level);

/// Writes one event, when the filter lets it through. Before logging is
/// installed, events are dropped.
void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace palix::logging
