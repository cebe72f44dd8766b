#include "core/corvane_core.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(CorvaneCore, StaticHealthFacts) {
  auto report = palix::core::CorvaneCore::health();
  EXPECT_EQ(report.name, "PALIX Remote Control");
  EXPECT_EQ(report.version, "0.1.33");
  EXPECT_EQ(report.protocol, "2026-07-28");
  EXPECT_EQ(report.commit, "unknown");
  EXPECT_FALSE(report.security_contract.has_value());
  EXPECT_EQ(report.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(report.os, "macos");
  EXPECT_EQ(report.arch, "aarch64");
}

}  // namespace
