#pragma once
// The terminal user interface: `palix` without arguments at a terminal.
// Sessions (the screen shown) alternate with the actions the user chooses
// (the screen taken down: starting the agent, linking the device, installing
// an update) until the user quits.
//
//   return interactive::run();

#include <functional>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "identity/device_identity.h"
#include "tui/tui_state.h"

namespace palix::cli::interactive {

/// The flows the interface calls; tests replace them.
struct Flows {
  /// One interface session on the terminal.
  std::function<Result<TuiAction>(App&)> session;
  /// Starts and supervises the agent until it stops.
  std::function<Result<void>(const CliConfig&)> start_agent;
  /// Pairs the device through the browser.
  std::function<Result<void>(const CliConfig&, const identity::DeviceIdentity&)> link_device;
  /// Installs the confirmed update.
  std::function<Result<void>(std::string_view)> install_update;

  /// The real flows.
  static Flows standard();
};

/// Runs the interface with the real flows.
Result<void> run();
/// Runs the interface with `flows`.
Result<void> run(const Flows& flows);

}  // namespace palix::cli::interactive
