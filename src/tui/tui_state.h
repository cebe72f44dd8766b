#pragma once
// The state of the terminal user interface and everything a key does to it.
// Nothing here touches the terminal: the session loop (tui_session.h) reads
// events and draws frames; this module edits the `App` and saves the
// configuration after every change.
//
//   auto loaded = load_or_default_config();
//   App app = App::create(loaded->first, loaded->second);
//   auto action = handle_event(app, TuiEvent::key(Key::Enter));   // maybe an action

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "config/config.h"
#include "platform/host_environment.h"
#include "update/update.h"

namespace palix::cli {

/// The pages, in tab order.
enum class Page : uint8_t { Overview = 0, Security = 1, Access = 2, Settings = 3 };
enum class InputMode : uint8_t { Normal = 0, AddRoot = 1, ConfirmUpdate = 2 };

/// The state of the update check.
struct UpdateState {
  enum class Kind : uint8_t { Unavailable, Checking, UpToDate, Available, Failed, TimedOut };
  Kind kind = Kind::Unavailable;
  /// The offered version when `Available`.
  std::string version;

  bool available() const { return kind == Kind::Available; }
  /// The one-line summary the interface shows.
  std::string summary() const;
  bool operator==(const UpdateState&) const = default;
};

/// What a session ends with.
struct TuiAction {
  enum class Kind : uint8_t { Quit, Start, Link, Update };
  Kind kind = Kind::Quit;
  /// The confirmed version of an `Update`.
  std::string version;
  bool operator==(const TuiAction&) const = default;
};

/// One update-check outcome: the check generation it belongs to and the
/// finding (an error, no newer release, or an offer).
struct UpdateMessage {
  uint64_t generation = 0;
  Result<UpdateFinding> outcome;
};

/// An unbounded multi-producer channel of update outcomes; copies share it.
class UpdateChannel {
 public:
  UpdateChannel() : shared_(std::make_shared<Shared>()) {}
  void send(UpdateMessage message) const;
  std::optional<UpdateMessage> try_receive() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<UpdateMessage> queue;
  };
  std::shared_ptr<Shared> shared_;
};

/// Longest text the add-root popup holds, in bytes.
inline constexpr size_t kMaxInput = 4096;
/// An update check that has not answered after this long is given up.
inline constexpr std::chrono::seconds kUpdateCheckTimeout{12};

/// The whole state of the interface, moved into each session and back.
struct App {
  UpdateChannel update_channel;
  CliConfig config;
  std::string input;
  std::optional<std::string> status;
  UpdateState update;
  std::optional<std::chrono::steady_clock::time_point> check_started;
  size_t focus = 0;
  uint64_t check_generation = 0;
  bool saved = false;
  bool runtime_ready = true;
  platform::HostEnvironment environment = platform::HostEnvironment::NativeMacos;
  InputMode mode = InputMode::Normal;
  Page page = Page::Overview;

  /// The initial state for a configuration; the environment is the running host's.
  static App create(CliConfig config, bool saved);
  /// As `create`, for a given host environment (tests of other host kinds).
  static App create_for(CliConfig config, bool saved, platform::HostEnvironment environment);

  /// Rows of the current page (the bound of `focus`; never 0).
  size_t row_count() const;
  size_t row_count(Page page) const;
  /// Index of the recommended-policy row of the Security page.
  size_t recommended_policy_row() const { return row_count(Page::Security) - 1; }

  /// Keeps `focus` below the row count.
  void normalize_focus();
  /// Replaces the update state, keeping the Settings focus on the same row.
  void set_update_state(UpdateState state);
  /// Clears the status and the check start; this build has no updater, so the
  /// state becomes `Unavailable` and no check runs.
  void start_update_check();
};

/// Keys the interface tells apart.
enum class Key : uint8_t {
  Char,
  Enter,
  Esc,
  Tab,
  BackTab,
  Left,
  Right,
  Up,
  Down,
  Backspace,
  Delete,
  Other,
};

/// One terminal event.
struct TuiEvent {
  enum class Kind : uint8_t { Key, Paste, Resize, Other };
  Kind kind = Kind::Other;
  Key key = Key::Other;
  /// The character of a `Key::Char`.
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  /// The text of a paste.
  std::string text;

  static TuiEvent key_of(Key key) { return TuiEvent{Kind::Key, key}; }
  static TuiEvent char_of(char32_t c) { return TuiEvent{Kind::Key, Key::Char, c}; }
};

/// Applies one event. An action ends the session; an error ends the interface
/// (a failed save, a root that is neither absolute nor under "~").
Result<std::optional<TuiAction>> handle_event(App& app, const TuiEvent& event);

/// Flips the preference or permission of the focused row, if it is a toggle,
/// and saves.
Result<void> toggle_focused(App& app);
/// Saves the configuration; on success marks it saved with the status "Saved.".
Result<void> persist(App& app);
/// The action when the runtime is ready; otherwise a status and no action.
std::optional<TuiAction> runtime_action(App& app, TuiAction action);

/// Takes every waiting update outcome; true when one was accepted.
bool receive_update_outcomes(App& app);
/// Gives up a check that has run `kUpdateCheckTimeout`; true when it did.
bool apply_update_check_timeout(App& app, std::chrono::steady_clock::time_point now);

/// The saved configuration and true, or, when none exists, a default one for
/// the working directory (not saved) and false. An existing configuration
/// that cannot be loaded is an error, never replaced.
Result<std::pair<CliConfig, bool>> load_or_default_config();

}  // namespace palix::cli
