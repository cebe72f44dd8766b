#include "agent/backoff.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace std::chrono_literals;
using palix::agent::jittered_delay_ms;
using palix::agent::ReconnectBackoff;

namespace {

TEST(Backoff, JitterWindowAndClamp) {
  struct Case {
    uint64_t base;
    std::optional<uint16_t> r;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {1000, 0, 800},     // lowest draw: 80 %
      {1000, 400, 1200},  // window of 401 values: r = 400 is the top
      {1000, 401, 800},   // wraps modulo the window
      {1000, 65535, 800 + 65535 % 401},
      {30000, 0, 24000},
      {30000, 6000, 30000},  // the top end is clamped to 30000, not 36000
      {30000, 6001, 24000},
      {30000, 65535, 24000 + 65535 % 6001},
      {1000, std::nullopt, 1000},  // no random source: no jitter
      {30000, std::nullopt, 30000},
      {0, 123, 0},  // empty window
      {1, 7, 1},    // lo 0, hi 1 after rounding down
      {1, 6, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jittered_delay_ms(c.base, c.r), c.want)
        << "base " << c.base << " r " << (c.r ? std::to_string(*c.r) : "none");
  }
}

TEST(Backoff, RefusingGatewayDoublesToThirtySeconds) {
  ReconnectBackoff backoff;
  const std::vector<uint64_t> bases = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (uint64_t want : bases) {
    for (std::optional<uint16_t> r : {std::optional<uint16_t>(0), std::optional<uint16_t>(65535)}) {
      ReconnectBackoff probe = backoff;
      auto wait = probe.after_session(10ms, r);
      EXPECT_EQ(wait.base_ms, want);
      EXPECT_GE(wait.delay_ms, want * 80 / 100);
      EXPECT_LE(wait.delay_ms, std::min<uint64_t>(want * 120 / 100, 30000));
    }
    auto wait = backoff.after_session(10ms, std::nullopt);
    EXPECT_EQ(wait.base_ms, want);
    EXPECT_EQ(wait.delay_ms, want);
  }
}

TEST(Backoff, LongSessionResetsTheBase) {
  ReconnectBackoff backoff;
  for (int i = 0; i < 6; ++i) backoff.after_session(1s, std::nullopt);
  ASSERT_EQ(backoff.next_base(), 30s);

  // Served for five minutes: base 1000 ms, and the next short session 1000 ms again.
  EXPECT_EQ(backoff.after_session(5min, std::nullopt).base_ms, 1000u);
  EXPECT_EQ(backoff.after_session(2ms, std::nullopt).base_ms, 1000u);
  EXPECT_EQ(backoff.after_session(2ms, std::nullopt).base_ms, 2000u);

  // Exactly 60 s counts as long; just under does not.
  for (int i = 0; i < 2; ++i) backoff.after_session(0s, std::nullopt);  // 4000, 8000
  EXPECT_EQ(backoff.after_session(60s - 1ms, std::nullopt).base_ms, 16000u);
  EXPECT_EQ(backoff.after_session(60s, std::nullopt).base_ms, 1000u);
}

}  // namespace
