/*
 * Runs the interface as a loop. Each session returns the chosen action, the action runs with the
 * screen taken down, and its outcome is left in app.status for the next session to show. Start and
 * Link save first. An agent, pairing or update failure only sets the status, so the loop goes on.
 * A failure to save, print or load the identity ends run, and so does a successful update.
 */
#include "cli/interactive.h"

#include <fmt/format.h>

#include "cli/agent_launch.h"
#include "common/build_target.h"
#include "config/output.h"
#include "pairing/pairing.h"
#include "tui/tui_session.h"
#include "update/update.h"

namespace palix::cli::interactive {

namespace {

// Saves before Start and Link, so the agent and the pairing see what the
// screen showed.
Result<void> save_before_action(App& app) {
  if (auto saved = save_config(app.config); !saved) return saved;
  app.saved = true;
  app.status = "Saved.";
  return {};
}

Result<void> start(App& app, const Flows& flows) {
  if (auto saved = save_before_action(app); !saved) return saved;
  if (auto printed = write_stdout(fmt::format("Starting {}. Press Ctrl+C to stop.\n", build::kProductName)); !printed) {
    return printed;
  }
  auto ran = flows.start_agent(app.config);
  // The agent's own failure becomes status text, so the user goes back to the screen and the
  // program does not exit.
  app.status =
      ran ? std::string("Remote Control stopped.") : fmt::format("Remote Control stopped: {}", ran.error().chain());
  return {};
}

Result<void> link(App& app, const Flows& flows) {
  if (auto saved = save_before_action(app); !saved) return saved;
  auto identity = load_device_identity();
  if (!identity) return fail(std::move(identity.error()));
  auto linked = flows.link_device(app.config, *identity);
  app.status = linked ? std::string("Device linked.") : fmt::format("Link failed: {}", linked.error().chain());
  return {};
}

}  // namespace

Flows Flows::standard() {
  Flows flows;
  flows.session = run_session;
  // The standard agent start never passes a pairing code.
  flows.start_agent = [](const CliConfig& config) { return run_agent(config, std::nullopt); };
  flows.link_device = [](const CliConfig& config, const identity::DeviceIdentity& identity) {
    return pair_browser(config, identity);
  };
  flows.install_update = install_offered_update;
  return flows;
}

Result<void> run() { return run(Flows::standard()); }

Result<void> run(const Flows& flows) {
  auto loaded = load_or_default_config();
  if (!loaded) return fail(std::move(loaded.error()));
  App app = App::create(std::move(loaded->first), loaded->second);
  // The update check starts once, before the first session.
  app.start_update_check();
  for (;;) {
    auto action = flows.session(app);
    if (!action) return fail(std::move(action.error()));
    switch (action->kind) {
      case TuiAction::Kind::Quit:
        return {};
      case TuiAction::Kind::Start:
        if (auto started = start(app, flows); !started) return started;
        break;
      case TuiAction::Kind::Link:
        if (auto linked = link(app, flows); !linked) return linked;
        break;
      case TuiAction::Kind::Update: {
        auto installed = flows.install_update(action->version);
        // After a successful install, run returns at once and no further session is shown.
        if (installed) return {};
        app.status = fmt::format("Update failed: {}", installed.error().chain());
        break;
      }
    }
  }
}

}  // namespace palix::cli::interactive
