#pragma once
// One interface session on the real terminal: takes the terminal over
// (raw input, alternate screen, hidden cursor), draws frames, reads keys and
// edits the `App` until the user chooses an action, then gives the terminal
// back exactly as it was. Drawn with ncurses.
//
//   auto action = run_session(app);   // the terminal is restored on every return

#include "common/error.h"
#include "tui/tui_state.h"

namespace palix::cli {

/// Runs one session. Every return, including an error, restores the
/// terminal. A SIGINT, SIGTERM, SIGHUP or SIGQUIT that arrives during the
/// session ends it: the terminal is restored and the signal then takes its
/// default effect.
Result<TuiAction> run_session(App& app);

}  // namespace palix::cli
