/*
 * Checks the logging layer. LogFilter turns a filter string into per-target level rules, install
 * sends events through a filter to a given spdlog sink, and event writes one line per enabled
 * event. init_tracing sets up the agent's own output on standard output from an environment
 * lookup. The tests pin the directive grammar, the line layout and quoting, withholding of
 * credential-like text, and that concurrent lines reach a pipe whole.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using palix::logging::LogFilter;
namespace logging = palix::logging;
namespace level = spdlog::level;

namespace {

// A directive covers its target and targets below it by whole "::" segments, so a name that only
// extends it with more letters is not covered. The default enables info and above for the agent
// target alone. A bare level sets every target, level names ignore case, spaces around "," and "="
// are allowed, and "off" silences a target entirely.
TEST(LogFilter, DirectivesAndFallback) {
  struct Probe {
    const char* target;
    level::level_enum level;
    bool enabled;
  };
  struct Case {
    std::optional<std::string> value;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      // Unset, empty and invalid values all give the default.
      {std::nullopt,
       {{"corvane_agent", level::info, true},
        {"corvane_agent", level::debug, false},
        {"corvane_agent::terminals", level::warn, true},
        {"corvane_agentx", level::err, false},
        {"other", level::err, false}}},
      {"", {{"corvane_agent", level::info, true}, {"corvane_agent", level::debug, false}}},
      {"verbose", {{"corvane_agent", level::info, true}, {"corvane_agent", level::debug, false}}},
      {"corvane_agent=loud", {{"corvane_agent", level::info, true}, {"corvane_agent", level::debug, false}}},
      {"=debug", {{"corvane_agent", level::debug, false}}},
      {"corvane_agent:terminals=debug", {{"corvane_agent::terminals", level::debug, false}}},
      // A bare level applies to every target.
      {"debug", {{"corvane_agent", level::debug, true}, {"other", level::debug, true}, {"other", level::trace, false}}},
      {"WARN", {{"corvane_agent", level::info, false}, {"corvane_agent", level::warn, true}}},
      // The most specific target wins, and matches only whole path segments.
      {"corvane_agent=warn,corvane_agent::terminals=trace",
       {{"corvane_agent", level::info, false},
        {"corvane_agent::terminals", level::trace, true},
        {"corvane_agent::terminals::pty", level::trace, true},
        {"corvane_agent::processes", level::warn, true},
        {"corvane_agent::processes", level::info, false}}},
      {"error, corvane_agent = debug",
       {{"corvane_agent", level::debug, true}, {"other", level::warn, false}, {"other", level::err, true}}},
      {"corvane_agent=off", {{"corvane_agent", level::err, false}}},
  };
  for (const auto& c : cases) {
    LogFilter filter = LogFilter::from_env_value(c.value);
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter.enabled(p.target, p.level), p.enabled)
          << (c.value ? *c.value : "<unset>") << " / " << p.target << " at " << level::to_string_view(p.level).data();
    }
  }
}

class LoggingTest : public ::testing::Test {
 protected:
  // Fails the test if the filter is rejected, then installs it with a sink writing into out_, so
  // each test reads back exactly its own lines.
  void install(const char* filter) {
    auto parsed = LogFilter::parse(filter);
    ASSERT_TRUE(parsed);
    logging::install(*parsed, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  std::ostringstream out_;
};

TEST_F(LoggingTest, LineCarriesTimeLevelTargetMessageAndFields) {
  install("corvane_agent=info");
  logging::event(level::info, "corvane_agent", "waiting before gateway reconnect",
                 {{"reconnect_base_ms", uint64_t{1000}}, {"reconnect_in_ms", 912}});
  logging::event(level::warn, "corvane_agent::terminals", "terminal ended",
                 {{"error", "broken\npipe \"x\""}, {"ok", false}});
  // This event falls below its target's info threshold, and the next one's target has no
  // directive, so neither writes a line.
  logging::event(level::debug, "corvane_agent", "not shown");
  logging::event(level::err, "other", "not shown either");

  std::string text = out_.str();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  // Expected layout: a UTC timestamp with six fractional digits and Z, the level right-aligned in
  // five columns, the target and a colon, the message, then key=value fields with numbers bare.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO corvane_agent: "
                            "waiting before gateway reconnect reconnect_base_ms=1000 reconnect_in_ms=912"));
  // Text values are quoted with control characters escaped: one event, one line.
  EXPECT_TRUE(
      lines[1].ends_with(" WARN corvane_agent::terminals: terminal ended error=\"broken\\npipe \\\"x\\\"\" "
                         "ok=false"))
      << lines[1];
}

// debug_form writes its value unquoted, while the same text as a plain field is quoted.
TEST_F(LoggingTest, DebugFormsOfEnumerationsAreWrittenBare) {
  install("corvane_agent=info");
  logging::event(level::err, "corvane_agent", "agent authorization rejected; pairing required",
                 {logging::Field::debug_form("code", "PairingCodeInvalid"), {"text", "PairingCodeInvalid"}});
  EXPECT_TRUE(out_.str().ends_with(
      " ERROR corvane_agent: agent authorization rejected; pairing required code=PairingCodeInvalid "
      "text=\"PairingCodeInvalid\"\n"))
      << out_.str();
}

TEST_F(LoggingTest, TextHoldingASecretIsWithheld) {
  install("corvane_agent=info");
  // Assembled at run time so no whole credential sits in the source.
  std::string token = std::string("gh") + "p_" + std::string(36, 'a');
  token.replace(10, 6, "Z9y8X7");
  logging::event(level::warn, "corvane_agent", "gateway sent",
                 {{"detail", "Authorization: Bearer " + token}, {"n", 3}});
  std::string text = out_.str();
  // The whole field value is replaced by the withheld marker, not just the token, while the
  // neighbouring field prints normally.
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("gateway sent detail=[authentication secret withheld] n=3"), std::string::npos) << text;
}

// Only the terminals target is named, so the parent target has no directive and even its errors
// are off.
TEST_F(LoggingTest, EnabledFollowsTheInstalledFilter) {
  install("corvane_agent::terminals=debug");
  EXPECT_TRUE(logging::enabled("corvane_agent::terminals", level::debug));
  EXPECT_FALSE(logging::enabled("corvane_agent", level::err));
}

// The agent's own output: every line reaches standard output whole even when
// threads log at once and some lines are longer than a pipe writes in one
// piece, with the level coloured unless NO_COLOR is set.
TEST(AgentLogOutput, LinesFromManyThreadsComeOutWholeAndColoured) {
  for (bool colours : {true, false}) {
    SCOPED_TRACE(colours ? "coloured" : "NO_COLOR");
    // A pipe, as when palix runs the agent: a reader drains it meanwhile.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string text;
    // The reader must run meanwhile, or writers would block once the pipe buffer fills; it ends
    // when read returns 0 or fails.
    std::thread reader([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    });
    // Flushing first keeps earlier buffered output out of the pipe. stdout is then saved and
    // replaced by the pipe's write end, whose own descriptor is closed so standard output holds
    // the only writer.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(fds[1]);

    // Only NO_COLOR is ever answered, so the filter reads as unset and the default enabling info
    // for this target applies.
    logging::init_tracing([&](std::string_view name) -> std::optional<std::string> {
      if (name == "NO_COLOR" && !colours) return "1";
      return std::nullopt;
    });
    constexpr int kThreads = 8;
    constexpr int kEvents = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread fills values with its own letter, 'a' plus its index, so a value holding two
      // letters shows interleaved writes.
      threads.emplace_back([t] {
        for (int i = 0; i < kEvents; ++i) {
          // Every seventh line is longer than PIPE_BUF.
          std::string filler(i % 7 == 0 ? 6000 : 10 + i % 50, static_cast<char>('a' + t));
          logging::event(level::info, "corvane_agent", "agent job execution completed",
                         {{"correlation_id", filler}, {"n", i}});
        }
      });
    }
    for (auto& thread : threads) thread.join();
    logging::event(level::warn, "corvane_agent", "last");

    ::dup2(saved, STDOUT_FILENO);  // closes the pipe's last writing end: the reader ends
    ::close(saved);
    reader.join();
    ::close(fds[0]);

    const std::string info = colours ? "Z \033[32m INFO\033[m corvane_agent: " : "Z  INFO corvane_agent: ";
    const std::string warn =
        colours ? "Z \033[33m\033[1m WARN\033[m corvane_agent: last" : "Z  WARN corvane_agent: last";
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // 8 threads times 200 events plus the final warning gives 1601 lines; a lost or merged line
    // changes the count.
    ASSERT_EQ(lines.size(), size_t{kThreads * kEvents + 1});
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      const size_t at = line.find(info);
      // The timestamp is exactly 26 characters before the Z, so finding the marker anywhere else
      // means something cut into the start of the line.
      ASSERT_EQ(at, 26u) << "line " << i << " is torn: " << line.substr(0, 200);
      // One thread's filler only, then its number.
      const size_t value = line.find("correlation_id=\"") + 16;
      const char c = line[value];
      const size_t end = line.find_first_not_of(c, value);
      ASSERT_TRUE(line.substr(end).starts_with("\" n=")) << "line " << i << " is torn: " << line.substr(0, 200);
    }
    EXPECT_TRUE(lines.back().ends_with(warn)) << lines.back();
  }
}

}  // namespace
