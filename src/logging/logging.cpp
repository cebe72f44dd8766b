#include "logging/logging.h"

#include <limits.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/fd_io.h"
#include "common/text.h"
#include "security/secrets.h"

namespace palix::logging {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower = text::ascii_lower(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.starts_with(':') || target.ends_with(':')) return false;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == ':') {
      // Path separators come in pairs only.
      if (i + 1 >= target.size() || target[i + 1] != ':' || (i + 2 < target.size() && target[i + 2] == ':'))
        return false;
      ++i;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// How a level shows in a line: its label, and the colour the label takes on
// a terminal (the colours of spdlog's terminal sink).
struct LevelStyle {
  std::string_view label;
  std::string_view colour;
};

LevelStyle level_style(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return {"TRACE", "\033[37m"};
    case spdlog::level::debug:
      return {"DEBUG", "\033[36m"};
    case spdlog::level::info:
      return {" INFO", "\033[32m"};
    case spdlog::level::warn:
      return {" WARN", "\033[33m\033[1m"};
    case spdlog::level::err:
      return {"ERROR", "\033[31m\033[1m"};
    case spdlog::level::critical:
      return {"ERROR", "\033[1m\033[41m"};
    default:
      return {"", "\033[m"};
  }
}

// "2026-12-14T06:52:50.123456Z  INFO corvane_agent: message field=value",
// with the level as the coloured range.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(msg.time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1000000);
    msg.color_range_start = dest.size();
    auto label = level_style(msg.level).label;
    dest.append(label.data(), label.data() + label.size());
    msg.color_range_end = dest.size();
    fmt::format_to(std::back_inserter(dest), " {}: {}\n",
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Writes each line to standard output with one write(2) as the event comes:
// nothing is held in the process, so a line is out before its event returns
// and a crash loses none. Lines up to PIPE_BUF bytes are written without a
// lock (pipes, regular files and terminals keep each such write whole); a
// longer line takes the lock alone, so no line is ever torn by another.
class StdoutLineSink final : public spdlog::sinks::sink {
 public:
  explicit StdoutLineSink(bool colours) : colours_(colours) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    spdlog::memory_buf_t coloured;
    if (colours_ && msg.color_range_end > msg.color_range_start) {
      auto append = [&](std::string_view part) { coloured.append(part.data(), part.data() + part.size()); };
      append(text.substr(0, msg.color_range_start));
      append(level_style(msg.level).colour);
      append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      append("\033[m");
      append(text.substr(msg.color_range_end));
      text = std::string_view(coloured.data(), coloured.size());
    }
    if (text.size() <= PIPE_BUF) {
      std::shared_lock lock(write_lock_);
      (void)write_all(STDOUT_FILENO, text);  // a log line that cannot be written is dropped
    } else {
      std::unique_lock lock(write_lock_);
      (void)write_all(STDOUT_FILENO, text);
    }
  }
  void flush() override {}                          // nothing is held back
  void set_pattern(const std::string&) override {}  // the layout is fixed
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { formatter_ = std::move(formatter); }

 private:
  const bool colours_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<LineFormatter>();
  std::shared_mutex write_lock_;
};

struct State {
  std::mutex mutex;
  std::atomic<uint64_t> generation{0};  // moves on at each install
  std::optional<LogFilter> filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State* s = new State();  // lives until exit: logging may happen during teardown
  return *s;
}

// The shared logger of `target`, or nullptr when logging is not installed.
std::shared_ptr<spdlog::logger> shared_logger_for(State& s, std::string_view target) {
  std::lock_guard lock(s.mutex);
  if (!s.sink) return nullptr;
  auto it = s.loggers.find(target);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(s.filter->level_for(target));
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

// The logger of `target`, or nullptr when logging is not installed. Each
// thread keeps the few loggers it has used until logging is installed anew,
// so an event takes no shared lock.
spdlog::logger* logger_for(std::string_view target) {
  struct Cached {
    std::string target;
    std::shared_ptr<spdlog::logger> logger;
  };
  struct Cache {
    uint64_t generation = 0;
    std::vector<Cached> loggers;
  };
  thread_local Cache cache;
  State& s = state();
  const uint64_t generation = s.generation.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    cache.loggers.clear();
    cache.generation = generation;
  }
  for (const auto& cached : cache.loggers) {
    if (cached.target == target) return cached.logger.get();
  }
  auto logger = shared_logger_for(s, target);
  if (!logger) return nullptr;
  cache.loggers.push_back({std::string(target), logger});
  return cache.loggers.back().logger.get();
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text::trim_ascii(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.global_ = *level;
    } else {
      std::string_view target = text::trim_ascii(item.substr(0, eq));
      auto level = parse_level(text::trim_ascii(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_env_value(const std::optional<std::string>& value) {
  if (value) {
    if (auto parsed = parse(*value)) return *parsed;
  }
  return *parse(kDefaultFilter);
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  size_t best_len = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const auto& [directive, level] : directives_) {
    // Later directives for the same target override earlier ones.
    if (target_matches(directive, target) && directive.size() >= best_len) {
      best_len = directive.size();
      best = level;
    }
  }
  if (best) return *best;
  return global_.value_or(spdlog::level::off);
}

bool LogFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  auto min = level_for(target);
  return min != spdlog::level::off && level >= min;
}

void install(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(std::make_unique<LineFormatter>());
  sink->set_level(spdlog::level::trace);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = std::move(filter);
  s.sink = std::move(sink);
  s.loggers.clear();
  s.generation.fetch_add(1, std::memory_order_release);
}

void init_tracing(const EnvLookup& env) {
  auto no_color = env("NO_COLOR");
  bool colours = !no_color || no_color->empty();
  install(LogFilter::from_env_value(env(kFilterVariable)), std::make_shared<StdoutLineSink>(colours));
}

bool enabled(std::string_view target, spdlog::level::level_enum level) {
  spdlog::logger* logger = logger_for(target);
  return logger != nullptr && logger->should_log(level);
}

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  spdlog::logger* logger = logger_for(target);
  if (!logger || !logger->should_log(level)) return;
  std::string line;
  // Messages are fixed texts of this program; control characters are still
  // escaped so no event can forge a second line.
  for (char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      line += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      line += c;
    }
  }
  for (const auto& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (!field.text) {
      line += field.value;
    } else {
      std::string value = text::lossy_utf8(field.value);
      line += secrets::scan_authentication_secret(value) ? std::string(kWithheldSecret) : text::debug_quote(value);
    }
  }
  logger->log(level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace palix::logging
