/*
 * Turns events into changes of the `App` and saves the configuration after each change.
 * `handle_event` dispatches on `InputMode` to the normal, add-root or confirm handlers, which
 * change page, focus, mode or configuration and call `persist` whenever the configuration changes.
 * Update-check results arrive through `UpdateChannel`, a mutex-guarded queue shared by its copies;
 * `receive_update_outcomes` drains it and keeps only messages of the current `check_generation`
 * while the state is `Checking`. `apply_update_check_timeout` raises the generation so that late
 * answers are dropped, and `set_update_state` keeps the Settings focus on the same logical row as
 * the update row appears or disappears.
 */
#include "tui/tui_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/text.h"
#include "config/config_build.h"
#include "config/options.h"

namespace palix::cli {

namespace fs = std::filesystem;
using platform::HostEnvironment;

std::string UpdateState::summary() const {
  switch (kind) {
    case Kind::Unavailable:
      return "No automatic updater for this target";
    case Kind::Checking:
      return "Checking...";
    case Kind::UpToDate:
      return "Up to date";
    case Kind::Available:
      return fmt::format("v{} available", version);
    case Kind::Failed:
      return "Check failed (check connection; retry)";
    case Kind::TimedOut:
      // `TimedOut` leaves the switch and reaches the final return.
      break;
  }
  return "Check timed out (retry)";
}

void UpdateChannel::send(UpdateMessage message) const {
  // Both methods take the lock, so senders on other threads and the session loop may use copies of
  // the channel at once.
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(std::move(message));
}

std::optional<UpdateMessage> UpdateChannel::try_receive() const {
  std::lock_guard lock(shared_->mutex);
  // Never blocks: an empty queue gives no message, otherwise the oldest one (FIFO).
  if (shared_->queue.empty()) return std::nullopt;
  UpdateMessage message = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return message;
}

App App::create(CliConfig config, bool saved) {
  return create_for(std::move(config), saved, platform::PlatformInfo::current().environment());
}

App App::create_for(CliConfig config, bool saved, HostEnvironment environment) {
  App app;
  app.config = std::move(config);
  app.saved = saved;
  app.environment = environment;
  // `Start` and `Link` are offered only on a recognised host; on `Other` `runtime_action` sets a
  // status message instead.
  app.runtime_ready = environment != HostEnvironment::Other;
  return app;
}

// Overview: Start, Link and, with an update, the update row. Security: four toggles plus the
// recommended row on WSL2, two plus it on a Lima guest, else that row alone. Access: two toggles,
// the add-root row, then one row per root, so two roots give 5 rows (focus 0 to 4). Settings: 4
// rows plus the update row. Every branch is at least 1.
size_t App::row_count(Page p) const {
  const size_t update_row = update.available() ? 1 : 0;
  switch (p) {
    case Page::Overview:
      return 2 + update_row;
    case Page::Security:
      if (environment == HostEnvironment::Wsl2) return 5;
      if (environment == HostEnvironment::LimaGuest) return 3;
      return 1;
    case Page::Access:
      return 3 + config.allowed_roots.size();
    case Page::Settings:
      break;
  }
  return 4 + update_row;
}

size_t App::row_count() const { return row_count(page); }

void App::normalize_focus() {
  const size_t count = row_count();
  // Clamps to the last row; `count` is never 0, so the subtraction cannot wrap.
  if (focus >= count) focus = count - 1;
}

void App::set_update_state(UpdateState state) {
  const bool was_available = update.available();
  update = std::move(state);
  // On Settings, rows 0 to 2 never move. Example: focus on Quit at 3; an update appears and takes
  // row 3, so focus moves to Quit at 4. When it goes away, 4 goes back to 3, and focus on the
  // vanished update row (3) goes to "Check for updates" (2).
  if (page == Page::Settings && was_available != update.available()) {
    if (update.available()) {
      if (focus == 3) focus = 4;  // "Quit" moves down below the new update row
    } else if (focus == 4) {
      focus = 3;  // "Quit" moves up
    } else if (focus == 3) {
      focus = 2;  // the update row vanished: "Check for updates"
    }
  }
  normalize_focus();
}

void App::start_update_check() {
  status.reset();
  check_started.reset();
  // A default `UpdateState` is `Unavailable` and `check_started` stays empty, so the timeout never
  // fires for it.
  set_update_state(UpdateState{});
}

Result<void> persist(App& app) {
  // On a failed save `saved` and `status` are left as they were and the error is passed up.
  if (auto saved = save_config(app.config); !saved) return saved;
  app.saved = true;
  app.status = "Saved.";
  return {};
}

std::optional<TuiAction> runtime_action(App& app, TuiAction action) {
  if (app.runtime_ready) return action;
  app.status = fmt::format("Native {} runtime is not enabled in this release; the shared TUI foundation is ready.",
                           platform::display_name(app.environment));
  return std::nullopt;
}

Result<void> toggle_focused(App& app) {
  auto& prefs = app.config.security_preferences;
  bool* flag = nullptr;
  if (app.page == Page::Security) {
    if (app.environment == HostEnvironment::Wsl2) {
      // The order matches the Security rows; the recommended-policy row (4 on WSL2, 2 on a Lima
      // guest) and any other index leave `flag` null.
      bool* rows[] = {&prefs.allow_wsl_windows_drives, &prefs.allow_wsl_fstab, &prefs.allow_wsl_interop,
                      &prefs.allow_wsl_windows_path};
      if (app.focus < 4) flag = rows[app.focus];
    } else if (app.environment == HostEnvironment::LimaGuest) {
      bool* rows[] = {&prefs.allow_lima_host_mounts, &prefs.allow_lima_ssh_agent_forwarding};
      if (app.focus < 2) flag = rows[app.focus];
    }
  } else if (app.page == Page::Access) {
    // Only Access rows 0 and 1 are toggles; the add-root row and the root rows are not.
    if (app.focus == 0) flag = &app.config.allow_mutations;
    if (app.focus == 1) flag = &app.config.allow_execution;
  }
  // A focused row that is not a toggle is a success without saving.
  if (flag == nullptr) return {};
  *flag = !*flag;
  return persist(app);
}

namespace {

void go_to_page(App& app, Page page) {
  // Changing page puts focus on the first row, closes any popup and discards typed input.
  app.page = page;
  app.focus = 0;
  app.mode = InputMode::Normal;
  app.input.clear();
}

Result<void> apply_recommended_policy(App& app) {
  auto& prefs = app.config.security_preferences;
  // All six preferences are turned off, then Windows drives are allowed on every host except a
  // Lima guest; the status "Saved." from `persist` is then replaced.
  prefs = SecurityPreferences{false, false, false, false, false, false};
  prefs.allow_wsl_windows_drives = app.environment != HostEnvironment::LimaGuest;
  if (auto saved = persist(app); !saved) return saved;
  app.status = "Recommended security policy applied.";
  return {};
}

void append_input(App& app, std::string_view text) {
  // The whole chunk is rejected when the total would pass `kMaxInput` bytes, so an oversized paste
  // adds nothing.
  if (app.input.size() + text.size() > kMaxInput) {
    app.status = "Project root is too long.";
    return;
  }
  app.input += text;
}

// "~", "~/rest" and "~\rest" under the home directory; anything else must be
// absolute.
Result<std::string> expand_root(std::string_view root) {
  if (root == "~" || root.starts_with("~/") || root.starts_with("~\\")) {
    auto home = home_dir();
    if (!home) return fail(std::move(home.error()));
    // `substr(2)` drops the "~/" or "~\"; with home "/home/u", "~/src" becomes "/home/u/src".
    const fs::path path = root == "~" ? *home : *home / std::string(root.substr(2));
    return text::lossy_utf8(path.native());
  }
  // Input such as "src" or "~name/x" fails here, and `handle_event` returns that failure as an
  // error.
  if (!fs::path(std::string(root)).is_absolute()) return fail("project root must be absolute or start with ~/");
  return std::string(root);
}

Result<void> submit_root(App& app) {
  const std::string_view trimmed = text::trim(app.input);
  if (trimmed.empty()) {
    app.status = "Enter a project root.";
    return {};
  }
  auto expanded = expand_root(trimmed);
  if (!expanded) return fail(std::move(expanded.error()));
  // The candidate is validated on a copy, so a rejected root leaves the configuration and the
  // popup unchanged and only sets the status.
  std::vector<std::string> roots = app.config.allowed_roots;
  roots.push_back(std::move(*expanded));
  auto validated = validate_roots(roots);
  if (!validated) {
    app.status = fmt::format("Could not add root: {}", validated.error().message());
    return {};
  }
  app.config.allowed_roots = std::move(*validated);
  if (auto saved = persist(app); !saved) return saved;
  // The popup closes only after the save succeeded.
  app.mode = InputMode::Normal;
  app.input.clear();
  app.status = "Project root added.";
  // The new root adds an Access row; clamping keeps focus in range.
  app.normalize_focus();
  return {};
}

Result<void> remove_focused_root(App& app) {
  if (app.page != Page::Access || app.focus < 3) return {};
  // Root rows start at Access row 3: focus 4 removes `allowed_roots[1]`.
  const size_t index = app.focus - 3;
  auto& roots = app.config.allowed_roots;
  if (index >= roots.size()) return {};
  // The last remaining root is never removed.
  if (roots.size() == 1) {
    app.status = "Keep at least one project root.";
    return {};
  }
  roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(index));
  if (auto saved = persist(app); !saved) return saved;
  app.status = "Project root removed.";
  // After removing the last root in the list, focus would be one past the end; clamping moves it
  // to the new last row.
  app.normalize_focus();
  return {};
}

using Outcome = Result<std::optional<TuiAction>>;

// A success with no action: the session goes on.
Outcome none() { return std::optional<TuiAction>(); }

Outcome from(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return none();
}

Outcome enter_in_normal_mode(App& app) {
  const size_t row = app.focus;
  switch (app.page) {
    case Page::Overview:
      if (row == 0) return runtime_action(app, {TuiAction::Kind::Start});
      if (row == 1) return runtime_action(app, {TuiAction::Kind::Link});
      // Overview row 2 exists only while an update is available.
      if (row == 2 && app.update.available()) app.mode = InputMode::ConfirmUpdate;
      return none();
    case Page::Security:
      // The last Security row applies the recommended policy; every other row is a toggle.
      if (row == app.recommended_policy_row()) return from(apply_recommended_policy(app));
      return from(toggle_focused(app));
    case Page::Access:
      if (row <= 1) return from(toggle_focused(app));
      if (row == 2) {
        app.mode = InputMode::AddRoot;
        app.input.clear();
        app.status.reset();
      }
      return none();
    case Page::Settings:
      break;
  }
  // Settings rows: 0 Link, 1 recommended policy, 2 check for updates, 3 the update row when
  // available else Quit, 4 Quit.
  switch (row) {
    case 0:
      return runtime_action(app, {TuiAction::Kind::Link});
    case 1:
      return from(apply_recommended_policy(app));
    case 2:
      // "Check for updates": what starting a check does in this build.
      app.start_update_check();
      return none();
    case 3:
      if (app.update.available()) {
        app.mode = InputMode::ConfirmUpdate;
        return none();
      }
      return std::optional<TuiAction>(TuiAction{TuiAction::Kind::Quit});
    default:
      return std::optional<TuiAction>(TuiAction{TuiAction::Kind::Quit});
  }
}

// Adding 4 keeps the sum non-negative before the modulo: Overview (0) with step -1 gives (0 + 4 -
// 1) % 4 = 3, Settings.
Page page_after(Page page, int step) { return static_cast<Page>((static_cast<int>(page) + 4 + step) % 4); }

Outcome key_in_normal_mode(App& app, const TuiEvent& event) {
  switch (event.key) {
    case Key::Right:
    case Key::Tab:
      go_to_page(app, page_after(app.page, 1));
      return none();
    case Key::Left:
    case Key::BackTab:
      go_to_page(app, page_after(app.page, -1));
      return none();
    case Key::Esc:
      if (app.page != Page::Overview) go_to_page(app, Page::Overview);
      return none();
    case Key::Down:
      // Down wraps from the last row to 0; Up wraps from 0 to the last row.
      app.focus = (app.focus + 1) % app.row_count();
      return none();
    case Key::Up:
      app.focus = app.focus == 0 ? app.row_count() - 1 : app.focus - 1;
      return none();
    case Key::Enter:
      return enter_in_normal_mode(app);
    case Key::Backspace:
    case Key::Delete:
      return from(remove_focused_root(app));
    case Key::Char:
      break;
    default:
      return none();
  }
  switch (event.ch) {
    case U'1':
    case U'2':
    case U'3':
    case U'4':
      // '1' to '4' map to pages 0 to 3 in tab order.
      go_to_page(app, static_cast<Page>(event.ch - U'1'));
      return none();
    case U'j':
      // 'j' and 'k' reuse the Down and Up handling with a made-up key event.
      return key_in_normal_mode(app, TuiEvent::key_of(Key::Down));
    case U'k':
      return key_in_normal_mode(app, TuiEvent::key_of(Key::Up));
    case U' ':
      return from(toggle_focused(app));
    case U'q':
      return std::optional<TuiAction>(TuiAction{TuiAction::Kind::Quit});
    default:
      return none();
  }
}

Outcome key_in_add_root_mode(App& app, const TuiEvent& event) {
  switch (event.key) {
    case Key::Char:
      // Ctrl and Alt chords, control characters and DEL are ignored; the popup takes printable
      // text only.
      if (event.ctrl || event.alt || event.ch < 0x20 || event.ch == 0x7F) return none();
      {
        std::string bytes;
        text::append_utf8(bytes, event.ch);
        append_input(app, bytes);
      }
      return none();
    case Key::Backspace:
      if (!app.input.empty()) {
        size_t cut = app.input.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(app.input[cut]) & 0xC0) == 0x80) --cut;
        app.input.resize(cut);
      }
      return none();
    case Key::Esc:
      app.mode = InputMode::Normal;
      app.input.clear();
      app.status = "Add root cancelled.";
      return none();
    case Key::Enter:
      return from(submit_root(app));
    default:
      return none();
  }
}

Outcome key_in_confirm_mode(App& app, const TuiEvent& event) {
  // Esc or 'n' cancels, Enter or 'y' confirms; any other key leaves the popup open.
  const bool cancel = event.key == Key::Esc || (event.key == Key::Char && event.ch == U'n');
  const bool confirm = event.key == Key::Enter || (event.key == Key::Char && event.ch == U'y');
  if (cancel) {
    app.mode = InputMode::Normal;
    app.status = "Update cancelled.";
  } else if (confirm) {
    app.mode = InputMode::Normal;
    // Confirming after the update row went away only closes the popup.
    if (app.update.available()) {
      return std::optional<TuiAction>(TuiAction{TuiAction::Kind::Update, app.update.version});
    }
  }
  return none();
}

}  // namespace

Result<std::optional<TuiAction>> handle_event(App& app, const TuiEvent& event) {
  switch (event.kind) {
    case TuiEvent::Kind::Paste:
      // A paste counts only in the add-root popup; Resize and other events change nothing here.
      if (app.mode == InputMode::AddRoot) append_input(app, event.text);
      return none();
    case TuiEvent::Kind::Key:
      break;
    default:
      return none();
  }
  switch (app.mode) {
    case InputMode::Normal:
      return key_in_normal_mode(app, event);
    case InputMode::AddRoot:
      return key_in_add_root_mode(app, event);
    case InputMode::ConfirmUpdate:
      break;
  }
  return key_in_confirm_mode(app, event);
}

bool receive_update_outcomes(App& app) {
  bool accepted = false;
  while (auto message = app.update_channel.try_receive()) {
    // Stale messages and those arriving when no check is running are dropped, but the loop keeps
    // draining the queue.
    if (message->generation != app.check_generation || app.update.kind != UpdateState::Kind::Checking) continue;
    app.check_started.reset();
    UpdateState next;
    // An error means Failed, an empty finding means UpToDate, otherwise Available with the offered
    // version.
    if (!message->outcome) {
      next.kind = UpdateState::Kind::Failed;
    } else if (!message->outcome->has_value()) {
      next.kind = UpdateState::Kind::UpToDate;
    } else {
      next.kind = UpdateState::Kind::Available;
      next.version = (*message->outcome)->version;
    }
    app.set_update_state(std::move(next));
    accepted = true;
  }
  return accepted;
}

bool apply_update_check_timeout(App& app, std::chrono::steady_clock::time_point now) {
  if (app.update.kind != UpdateState::Kind::Checking || !app.check_started) return false;
  // Elapsed time is truncated to whole seconds, so the check is given up once at least 12 full
  // seconds have passed.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *app.check_started) < kUpdateCheckTimeout) return false;
  app.check_started.reset();
  // The new generation makes `receive_update_outcomes` discard any late answer to the abandoned
  // check.
  ++app.check_generation;
  app.set_update_state(UpdateState{UpdateState::Kind::TimedOut, {}});
  return true;
}

Result<std::pair<CliConfig, bool>> load_or_default_config() {
  auto loaded = load_config();
  if (loaded) return std::pair{std::move(*loaded), true};
  auto dir = config_dir();
  if (!dir) return fail(std::move(dir.error()));
  struct stat st {};
  // A config file that exists but failed to load is an error, so it is never replaced; only a
  // missing file falls through to the default.
  if (::stat((*dir / "config.json").c_str(), &st) == 0) {
    return fail(
        std::move(loaded.error())
            .context("existing PALIX Remote Control configuration could not be loaded; refusing to overwrite it"));
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    return fail(Error::os(ec.value()).context("failed to determine the current project directory"));
  }
  ConnectOptions options;
  // The default has the working directory as its only root.
  options.roots = {text::lossy_utf8(cwd.native())};
  auto config = config_from_options(options);
  if (!config) return fail(std::move(config.error()));
  // Default preferences replace whatever `config_from_options` set; the result is returned unsaved
  // (false) until the first `persist`.
  config->security_preferences = SecurityPreferences{};
  return std::pair{std::move(*config), false};
}

}  // namespace palix::cli
