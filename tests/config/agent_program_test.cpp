// Finding the agent program: the variable as it stands, else the agent beside palix.

#include "config/agent_program.h"

#include <gtest/gtest.h>

#include "cli_test_support.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(AgentPath, PrefersPalixAgentThenCorvaneAgentBesidePalix) {
  TempDir dir;
  auto none = agent_path_in(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "palix-agent must be installed beside palix");

  fs::create_directory(dir.path() / "palix-agent");  // a directory is no program
  write_file(dir.path() / "real-agent", "");
  fs::create_symlink(dir.path() / "real-agent", dir.path() / "corvane-agent");
  EXPECT_EQ(agent_path_in(dir.path()).value(), dir.path() / "corvane-agent");

  fs::remove(dir.path() / "palix-agent");
  write_file(dir.path() / "palix-agent", "");
  EXPECT_EQ(agent_path_in(dir.path()).value(), dir.path() / "palix-agent");
}

TEST(AgentPath, TheVariableWinsAsItStands) {
  {
    ScopedEnv bin("CORVANE_AGENT_BIN", "/nowhere/agent");
    EXPECT_EQ(agent_path().value(), fs::path("/nowhere/agent"));
  }
  ScopedEnv unset("CORVANE_AGENT_BIN", std::nullopt);
  // This test program has no agent beside it.
  auto beside = agent_path();
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().message(), "palix-agent must be installed beside palix");
}

}  // namespace
}  // namespace palix::cli
