#include "agent/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/executor.h"
#include "core/corvane_core.h"

namespace executor = palix::agent::executor;
using palix::protocol::JobResult;

namespace {

TEST(AgentHealthReport, CoreFactsWithCommitAndSecurityContract) {
  auto report = executor::agent_health_report();
  EXPECT_EQ(report.security_contract, "secret-firewall-v1");
  ASSERT_EQ(report.commit.size(), 40u);
  EXPECT_EQ(report.commit.find_first_not_of("0123456789abcdef"), std::string::npos) << report.commit;
  EXPECT_EQ(report.version, "0.1.33");
  EXPECT_EQ(report.protocol, "2026-07-28");
  EXPECT_EQ(report.os, "macos");
  EXPECT_EQ(report.arch, "aarch64");
  EXPECT_EQ(report.name, "PALIX Remote Control");
  EXPECT_EQ(report.pid, static_cast<uint32_t>(::getpid()));
  // Everything else is the core's.
  auto core = palix::core::CorvaneCore::health();
  core.commit = report.commit;
  core.security_contract = report.security_contract;
  EXPECT_EQ(report, core);
  EXPECT_EQ(executor::agent_health_report(), report);
}

TEST(PermissionGates, FixedErrorResults) {
  struct Case {
    JobResult result;
    const char* message;
  };
  const Case cases[] = {
      {executor::mutation_denied(), "filesystem mutations are disabled by the local agent policy"},
      {executor::execution_denied(), "process and terminal execution are disabled by the local agent policy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.kind_name(), "error");
    auto* error = c.result.get_if<JobResult::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
  }
}

}  // namespace
