// The run loop of interface sessions and actions with stand-in flows.

#include "cli/interactive.h"

#include <gtest/gtest.h>

#include "cli_test_support.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A private home directory, so that saves and the identity land there.
class InteractiveRun : public ::testing::Test {
 protected:
  // home_ is declared before the guard, so its directory exists when HOME is pointed at it.
  TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// The run loop with stand-in flows: actions and their outcomes.
TEST_F(InteractiveRun, RunLoopPerformsActions) {
  TempDir cwd;
  testing::ScopedCwd in(cwd.path());
  // session returns one action per call in this order. The outcome of each non-quit action appears
  // as the App status at the next session call.
  std::vector<TuiAction> script = {
      {TuiAction::Kind::Start}, {TuiAction::Kind::Start},           {TuiAction::Kind::Link},
      {TuiAction::Kind::Link},  {TuiAction::Kind::Update, "0.2.0"}, {TuiAction::Kind::Quit}};
  std::vector<std::optional<std::string>> statuses;
  size_t step = 0;
  int starts = 0;
  interactive::Flows flows;
  // Records the status shown at each session; the first is nullopt because no action has run yet.
  flows.session = [&](App& a) -> Result<TuiAction> {
    statuses.push_back(a.status);
    return script.at(step++);
  };
  // The configuration must already be saved when the agent starts. The first start succeeds and
  // reads "stopped". The second fails, and the status shows its context message followed by ": "
  // and the cause.
  flows.start_agent = [&](const CliConfig& config) -> Result<void> {
    EXPECT_EQ(load_config()->allowed_roots, config.allowed_roots);  // saved first
    if (++starts == 1) return {};
    return fail(Error("exit status: 3").context("PALIX Remote Control agent exited with exit status: 3"));
  };
  int links = 0;
  flows.link_device = [&](const CliConfig&, const identity::DeviceIdentity&) -> Result<void> {
    if (++links == 1) return {};
    return fail("pairing expired");
  };
  // Delegates to the real install_offered_update, whose refusal on this build becomes the "Update
  // failed: " status.
  flows.install_update = [](std::string_view version) -> Result<void> {
    EXPECT_EQ(version, "0.2.0");
    return install_offered_update(version);
  };
  ASSERT_TRUE(interactive::run(flows));
  EXPECT_EQ(statuses,
            (std::vector<std::optional<std::string>>{
                std::nullopt, "Remote Control stopped.",
                "Remote Control stopped: PALIX Remote Control agent exited with exit status: 3: exit status: 3",
                "Device linked.", "Link failed: pairing expired",
                "Update failed: Updates are only supported for the legacy combined Linux CLI"}));
  // The run loop created the device identity under the private HOME.
  EXPECT_TRUE(fs::exists(*identity_path()));
}

// A session error ends run with that same error. An unparsable configuration ("[") then makes run
// refuse at once, so the file is never overwritten.
TEST_F(InteractiveRun, RunLoopEndsOnSessionErrorsAndUnreadableConfiguration) {
  interactive::Flows flows;
  flows.session = [](App&) -> Result<TuiAction> { return fail("failed to poll terminal input"); };
  auto ended = interactive::run(flows);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), "failed to poll terminal input");
  fs::create_directories(*config_dir());
  testing::write_file(*config_path(), "[");
  ended = interactive::run(flows);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "existing PALIX Remote Control configuration could not be loaded; refusing to overwrite it");
}

}  // namespace
}  // namespace palix::cli
