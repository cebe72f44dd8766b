// The terminal interface's state machine: every key of every mode, the
// actions, the status messages and the saves, without a terminal.

#include "tui/tui_state.h"

#include <gtest/gtest.h>

#include "cli_test_support.h"
#include "common/text.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using platform::HostEnvironment;
using testing::TempDir;

// Shorthands for a character event and a named-key event; tests that need Ctrl or Alt set that
// flag on the returned event afterwards.
TuiEvent ch(char32_t c) { return TuiEvent::char_of(c); }
TuiEvent key(Key k) { return TuiEvent::key_of(k); }

// Each test gets its own temporary HOME holding directories a and b. Its configuration allows only
// a, so b is free to be added or removed.
class TuiState : public ::testing::Test {
 protected:
  TuiState() {
    fs::create_directory(home_.path() / "a");
    fs::create_directory(home_.path() / "b");
    config_.device_id = "dev";
    config_.device_name = "name";
    config_.allowed_roots = {root("a")};
  }
  // The canonical form matches the resolved paths the app stores. fs::canonical throws for a
  // missing path, so the stale-root check spells out b's path directly.
  std::string root(const std::string& name) const { return fs::canonical(home_.path() / name).string(); }
  // Every App starts from the fixture's configuration, so apps made for other hosts in one test
  // still share the one config file under HOME.
  App app(HostEnvironment environment = HostEnvironment::NativeMacos) const {
    return App::create_for(config_, false, environment);
  }
  // A handler error becomes a non-fatal failure and reads as no action, so the test goes on. The
  // one case that expects an error calls handle_event itself.
  std::optional<TuiAction> press(App& a, const TuiEvent& event) {
    auto outcome = handle_event(a, event);
    EXPECT_TRUE(outcome) << outcome.error().chain();
    return outcome ? *outcome : std::nullopt;
  }
  void type(App& a, std::string_view typed) {
    // decode_at moves pos past each UTF-8 code point it reads, so every code point becomes one
    // character event and the loop stops at the end of the text.
    size_t pos = 0;
    while (pos < typed.size()) press(a, ch(text::decode_at(typed, pos)));
  }
  // Reads the file back from disk, so nullopt means nothing has been written yet; this is how
  // tests tell an in-memory change from a save.
  std::optional<CliConfig> saved() const {
    auto loaded = load_config();
    if (!loaded) return std::nullopt;
    return *loaded;
  }
  static UpdateState available(std::string version) {
    return UpdateState{UpdateState::Kind::Available, std::move(version)};
  }

  // Declared before home_env_, and members are built in declaration order. So the directory exists
  // before HOME points at it, and HOME is restored before the directory is removed.
  TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  CliConfig config_;
};

TEST_F(TuiState, PagesAndFocusWrap) {
  App a = app();
  EXPECT_EQ(a.row_count(), 2u);
  // Overview has two rows. From row 0, Up wraps to row 1; j then wraps down to row 0, and k goes
  // back up to 1.
  press(a, key(Key::Up));
  EXPECT_EQ(a.focus, 1u);
  press(a, ch(U'j'));
  EXPECT_EQ(a.focus, 0u);
  press(a, ch(U'k'));
  EXPECT_EQ(a.focus, 1u);

  // Right moves from Overview to Security and resets the focus. Three Tabs then pass Access and
  // Settings and wrap to Overview, and BackTab wraps the other way.
  press(a, key(Key::Right));
  EXPECT_EQ(a.page, Page::Security);
  EXPECT_EQ(a.focus, 0u);
  press(a, key(Key::Tab));
  press(a, key(Key::Tab));
  press(a, key(Key::Tab));
  EXPECT_EQ(a.page, Page::Overview);
  press(a, key(Key::BackTab));
  EXPECT_EQ(a.page, Page::Settings);
  press(a, key(Key::Left));
  EXPECT_EQ(a.page, Page::Access);
  // Down comes first, so the Esc back to Overview is seen to reset the focus as well.
  press(a, key(Key::Down));
  press(a, key(Key::Esc));
  EXPECT_EQ(a.page, Page::Overview);
  EXPECT_EQ(a.focus, 0u);
  press(a, key(Key::Esc));
  EXPECT_EQ(a.page, Page::Overview);
  // Digit n jumps straight to page n-1, in the order Overview, Security, Access, Settings, and
  // resets the focus that the preceding Down moved.
  for (char32_t digit : {U'2', U'3', U'4', U'1'}) {
    press(a, key(Key::Down));
    press(a, ch(digit));
    EXPECT_EQ(static_cast<int>(a.page), static_cast<int>(digit - U'1'));
    EXPECT_EQ(a.focus, 0u);
  }

  // Row counts: Access has 3 + roots, Settings 4 (5 with an update), Security
  // depends on the host.
  EXPECT_EQ(a.row_count(Page::Access), 4u);
  EXPECT_EQ(a.row_count(Page::Settings), 4u);
  // Security has one row on macOS, five under WSL2 and three in a Lima guest.
  EXPECT_EQ(a.row_count(Page::Security), 1u);
  EXPECT_EQ(app(HostEnvironment::Wsl2).row_count(Page::Security), 5u);
  EXPECT_EQ(app(HostEnvironment::LimaGuest).row_count(Page::Security), 3u);
}

// Q, Ctrl+C and a resize give no action, and none of them moves the page, sets a status or writes
// the configuration.
TEST_F(TuiState, QuitKeysAndIgnoredKeys) {
  App a = app();
  EXPECT_EQ(press(a, ch(U'q')), TuiAction{TuiAction::Kind::Quit});
  EXPECT_EQ(press(a, ch(U'Q')), std::nullopt);
  TuiEvent ctrl_c = ch(U'c');
  ctrl_c.ctrl = true;
  EXPECT_EQ(press(a, ctrl_c), std::nullopt);
  EXPECT_EQ(press(a, TuiEvent{TuiEvent::Kind::Resize}), std::nullopt);
  EXPECT_EQ(a.page, Page::Overview);
  EXPECT_FALSE(a.status);
  EXPECT_FALSE(saved());
}

TEST_F(TuiState, EnterOnOverviewAndSettingsRows) {
  App a = app();
  EXPECT_EQ(press(a, key(Key::Enter)), TuiAction{TuiAction::Kind::Start});
  press(a, key(Key::Down));
  EXPECT_EQ(press(a, key(Key::Enter)), TuiAction{TuiAction::Kind::Link});

  press(a, ch(U'4'));
  EXPECT_EQ(press(a, key(Key::Enter)), TuiAction{TuiAction::Kind::Link});
  press(a, key(Key::Down));
  press(a, key(Key::Down));
  // The status is preset so the check on row 2 can be seen clearing it. Row 3 is Quit while no
  // update is offered.
  a.status = "old";
  EXPECT_EQ(press(a, key(Key::Enter)), std::nullopt);  // check for updates
  EXPECT_FALSE(a.status);
  EXPECT_EQ(a.update.kind, UpdateState::Kind::Unavailable);
  press(a, key(Key::Down));
  EXPECT_EQ(a.focus, 3u);
  EXPECT_EQ(press(a, key(Key::Enter)), TuiAction{TuiAction::Kind::Quit});

  // With an update on offer row 3 opens the confirmation and row 4 quits.
  a.set_update_state(available("0.2.0"));
  EXPECT_EQ(a.focus, 4u);  // the focus follows "Quit"
  EXPECT_EQ(press(a, key(Key::Enter)), TuiAction{TuiAction::Kind::Quit});
  // Up from Quit reaches the update row, whose Enter opens the confirmation and returns no action.
  press(a, key(Key::Up));
  EXPECT_EQ(press(a, key(Key::Enter)), std::nullopt);
  EXPECT_EQ(a.mode, InputMode::ConfirmUpdate);
  // In confirmation mode uppercase Y and N are ignored. Lowercase n or Esc cancels with the same
  // status, and y or Enter confirms with the offered version.
  EXPECT_EQ(press(a, ch(U'Y')), std::nullopt);
  EXPECT_EQ(press(a, ch(U'N')), std::nullopt);
  EXPECT_EQ(a.mode, InputMode::ConfirmUpdate);
  EXPECT_EQ(press(a, ch(U'n')), std::nullopt);
  EXPECT_EQ(a.mode, InputMode::Normal);
  EXPECT_EQ(a.status, "Update cancelled.");
  press(a, key(Key::Enter));
  EXPECT_EQ(press(a, ch(U'y')), (TuiAction{TuiAction::Kind::Update, "0.2.0"}));
  press(a, key(Key::Enter));
  press(a, key(Key::Esc));
  EXPECT_EQ(a.status, "Update cancelled.");
  press(a, key(Key::Enter));
  EXPECT_EQ(press(a, key(Key::Enter)), (TuiAction{TuiAction::Kind::Update, "0.2.0"}));

  // Removing the update row while "Quit" (4) or the update row (3) is focused.
  a.focus = 4;
  // When the update row is dropped, a focus on Quit follows it from 4 to 3, and a focus on the
  // update row itself falls back to row 2.
  a.set_update_state(UpdateState{});
  EXPECT_EQ(a.focus, 3u);
  a.set_update_state(available("0.2.0"));
  a.focus = 3;
  a.set_update_state(UpdateState{});
  EXPECT_EQ(a.focus, 2u);

  // Overview's update row.
  a.set_update_state(available("0.2.0"));
  // With an update on offer, Overview has three rows. Up from row 0 wraps to the update row at 2,
  // and Enter there opens the same confirmation.
  press(a, ch(U'1'));
  EXPECT_EQ(a.row_count(), 3u);
  press(a, key(Key::Up));
  press(a, key(Key::Enter));
  EXPECT_EQ(a.mode, InputMode::ConfirmUpdate);
}

// On a host with no runtime, Enter on the Start row gives no action and only sets a status naming
// the host.
TEST_F(TuiState, UnsupportedHostGetsAStatusInsteadOfAnAction) {
  App a = app(HostEnvironment::Other);
  EXPECT_FALSE(a.runtime_ready);
  EXPECT_EQ(press(a, key(Key::Enter)), std::nullopt);
  EXPECT_EQ(a.status, "Native other runtime is not enabled in this release; the shared TUI foundation is ready.");
}

TEST_F(TuiState, TogglesSaveAtOnce) {
  App a = app();
  // Access rows 0 and 1 are the mutation and execution permissions. Space or Enter flips one,
  // saves the file at once and reports Saved.
  press(a, ch(U'3'));
  press(a, ch(U' '));
  EXPECT_TRUE(a.config.allow_mutations);
  EXPECT_TRUE(a.saved);
  EXPECT_EQ(a.status, "Saved.");
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->allow_mutations);
  press(a, key(Key::Down));
  press(a, key(Key::Enter));
  EXPECT_TRUE(saved()->allow_execution);

  // macOS: the Security page's one row applies the recommended policy on
  // Enter; space does nothing.
  press(a, ch(U'2'));
  a.status.reset();
  press(a, ch(U' '));
  EXPECT_FALSE(a.status);
  // A preference is changed only in memory. The saved file then shows that Enter wrote the default
  // preferences and kept the permissions set above.
  a.config.security_preferences.allow_lima_host_mounts = true;
  press(a, key(Key::Enter));
  EXPECT_EQ(a.status, "Recommended security policy applied.");
  EXPECT_EQ(saved()->security_preferences, SecurityPreferences{});
  EXPECT_TRUE(saved()->allow_mutations);  // permissions untouched

  App wsl = app(HostEnvironment::Wsl2);
  press(wsl, ch(U'2'));
  // Space toggles each of WSL2's first four rows. The loop leaves the focus on row 4, whose Enter
  // restores SecurityPreferences{}.
  for (int row = 0; row < 4; ++row) {
    press(wsl, ch(U' '));
    press(wsl, key(Key::Down));
  }
  EXPECT_EQ(saved()->security_preferences, (SecurityPreferences{false, true, true, true, false, false}));
  press(wsl, key(Key::Enter));
  EXPECT_EQ(saved()->security_preferences, SecurityPreferences{});

  App lima = app(HostEnvironment::LimaGuest);
  // In a Lima guest, Enter on row 0 and space on row 1 together give the first saved value; Enter
  // on row 2 then saves all six flags false.
  press(lima, ch(U'2'));
  press(lima, key(Key::Enter));
  press(lima, key(Key::Down));
  press(lima, ch(U' '));
  EXPECT_EQ(saved()->security_preferences, (SecurityPreferences{true, false, false, false, true, true}));
  press(lima, key(Key::Down));
  press(lima, key(Key::Enter));
  EXPECT_EQ(saved()->security_preferences, (SecurityPreferences{false, false, false, false, false, false}));
}

TEST_F(TuiState, AddingRoots) {
  App a = app();
  // Access row 2 is the add-root row: Enter opens the popup and clears any old status.
  press(a, ch(U'3'));
  press(a, key(Key::Down));
  press(a, key(Key::Down));
  a.status = "old";
  press(a, key(Key::Enter));
  EXPECT_EQ(a.mode, InputMode::AddRoot);
  EXPECT_FALSE(a.status);
  // Page keys are typed in the popup.
  type(a, "  ");
  // A blank entry keeps the popup open and sets a prompt status.
  press(a, key(Key::Enter));
  EXPECT_EQ(a.status, "Enter a project root.");
  EXPECT_EQ(a.mode, InputMode::AddRoot);
  // The input becomes "  ~/bq1". The two Backspaces remove 1 and q, and Left followed by Delete
  // leaves the text as it is.
  type(a, "~/bq1");
  press(a, key(Key::Backspace));
  press(a, key(Key::Backspace));
  press(a, key(Key::Left));
  press(a, key(Key::Delete));
  EXPECT_EQ(a.input, "  ~/b");
  // The leading spaces do not stop ~/b from resolving to directory b under HOME. The root is
  // appended and saved, and the input is emptied.
  press(a, key(Key::Enter));
  EXPECT_EQ(a.mode, InputMode::Normal);
  EXPECT_EQ(a.input, "");
  EXPECT_EQ(a.status, "Project root added.");
  EXPECT_EQ(a.config.allowed_roots, (std::vector<std::string>{root("a"), root("b")}));
  EXPECT_EQ(saved()->allowed_roots, a.config.allowed_roots);

  // "~" alone is the home directory; an already configured root changes nothing.
  press(a, key(Key::Enter));
  type(a, "~");
  press(a, key(Key::Enter));
  EXPECT_EQ(a.config.allowed_roots.back(), home_.path().string());
  // Adding a, which is already present, still reports success but leaves three roots: a, b and the
  // home directory.
  press(a, key(Key::Enter));
  type(a, root("a"));
  press(a, key(Key::Enter));
  EXPECT_EQ(a.status, "Project root added.");
  EXPECT_EQ(a.config.allowed_roots.size(), 3u);

  // A stale root makes the whole list fail; the popup stays open.
  fs::remove(home_.path() / "b");
  press(a, key(Key::Enter));
  type(a, "/tmp");
  // The failure names the stale root b, not /tmp, and the typed text is kept for another try.
  press(a, key(Key::Enter));
  EXPECT_EQ(a.mode, InputMode::AddRoot);
  EXPECT_EQ(a.input, "/tmp");
  EXPECT_EQ(a.status, "Could not add root: allowed root must be an existing absolute directory: " +
                          (home_.path() / "b").string());
  press(a, key(Key::Esc));
  EXPECT_EQ(a.mode, InputMode::Normal);
  EXPECT_EQ(a.status, "Add root cancelled.");

  // A relative root ends the interface.
  press(a, key(Key::Enter));
  type(a, "relative");
  // handle_event is called directly because an error is expected here, and press would record it
  // as a test failure.
  auto ended = handle_event(a, key(Key::Enter));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), "project root must be absolute or start with ~/");
}

TEST_F(TuiState, InputLimitCountsBytes) {
  App a = app();
  a.page = Page::Access;
  // The popup is opened by setting the mode directly, with 4095 bytes already in the input, so the
  // 4096-byte limit is one byte away.
  a.mode = InputMode::AddRoot;
  a.input = std::string(4095, 'x');
  press(a, ch(U'\u00E9'));  // two bytes do not fit
  EXPECT_EQ(a.input.size(), 4095u);
  EXPECT_EQ(a.status, "Project root is too long.");
  a.status.reset();
  // y fills the input to exactly 4096 bytes; z would go past the limit and is refused.
  press(a, ch(U'y'));
  EXPECT_EQ(a.input.size(), 4096u);
  EXPECT_FALSE(a.status);
  press(a, ch(U'z'));
  EXPECT_EQ(a.input.size(), 4096u);
  EXPECT_EQ(a.status, "Project root is too long.");
  a.input = "a\u00E9";
  // Backspace removes the whole two-byte é, not only its last byte.
  press(a, key(Key::Backspace));
  EXPECT_EQ(a.input, "a");
  // A character typed with Alt held is not entered, while a paste event appends all of its text.
  TuiEvent alt = ch(U'x');
  alt.alt = true;
  press(a, alt);
  EXPECT_EQ(a.input, "a");
  TuiEvent paste{TuiEvent::Kind::Paste};
  paste.text = "/pasted";
  press(a, paste);
  EXPECT_EQ(a.input, "a/pasted");
}

TEST_F(TuiState, RemovingRoots) {
  App a = app();
  press(a, ch(U'3'));
  press(a, key(Key::Up));  // the only root
  EXPECT_EQ(a.focus, 3u);
  press(a, key(Key::Delete));
  EXPECT_EQ(a.status, "Keep at least one project root.");
  EXPECT_EQ(a.config.allowed_roots.size(), 1u);
  EXPECT_FALSE(saved());

  // Root b is added only in memory. Backspace on its row 4 saves a list holding just a and moves
  // the focus up to the row that remains.
  a.config.allowed_roots.push_back(root("b"));
  a.focus = 4;
  press(a, key(Key::Backspace));
  EXPECT_EQ(a.status, "Project root removed.");
  EXPECT_EQ(a.focus, 3u);
  EXPECT_EQ(saved()->allowed_roots, (std::vector<std::string>{root("a")}));
  // Elsewhere Delete does nothing.
  a.focus = 0;
  a.status.reset();
  press(a, key(Key::Delete));
  EXPECT_FALSE(a.status);
}

TEST_F(TuiState, UpdateOutcomesNeedTheCurrentGenerationAndACheck) {
  App a = app();
  const auto now = std::chrono::steady_clock::now();
  // Outcomes carry a check generation. This one gives false because the state is not Checking.
  a.update_channel.send({0, UpdateFinding(UpdateOffer{"0.2.0"})});
  EXPECT_FALSE(receive_update_outcomes(a));  // no check in flight
  a.update.kind = UpdateState::Kind::Checking;
  a.check_started = now;
  // With generation 3 current, the outcome tagged 2 is ignored. The one tagged 3 makes the offer
  // available and clears check_started.
  a.check_generation = 3;
  a.update_channel.send({2, UpdateFinding()});
  a.update_channel.send({3, UpdateFinding(UpdateOffer{"0.2.0"})});
  EXPECT_TRUE(receive_update_outcomes(a));
  EXPECT_EQ(a.update, available("0.2.0"));
  EXPECT_FALSE(a.check_started);

  a.update = UpdateState{UpdateState::Kind::Checking, {}};
  a.check_started = now;
  // The timeout is 12 seconds after check_started, so 11999 ms is too early. At 12 s the state
  // becomes TimedOut and the generation moves to 4.
  EXPECT_FALSE(apply_update_check_timeout(a, now + std::chrono::milliseconds(11999)));
  EXPECT_TRUE(apply_update_check_timeout(a, now + std::chrono::seconds(12)));
  EXPECT_EQ(a.update.kind, UpdateState::Kind::TimedOut);
  EXPECT_EQ(a.check_generation, 4u);

  a.update = UpdateState{UpdateState::Kind::Checking, {}};
  a.update_channel.send({4, Result<UpdateFinding>(fail("offline"))});
  EXPECT_TRUE(receive_update_outcomes(a));
  EXPECT_EQ(a.update.kind, UpdateState::Kind::Failed);
}

TEST_F(TuiState, LoadOrDefaultConfig) {
  TempDir cwd;
  // The test runs from a fresh working directory, so the default root is that directory's
  // canonical path.
  testing::ScopedCwd in(cwd.path());
  auto fresh = load_or_default_config();
  ASSERT_TRUE(fresh) << fresh.error().chain();
  // second is false for defaults and true when the configuration was read from an existing file.
  EXPECT_FALSE(fresh->second);
  EXPECT_EQ(fresh->first.allowed_roots, (std::vector<std::string>{fs::canonical(cwd.path()).string()}));
  EXPECT_FALSE(fresh->first.allow_mutations || fresh->first.allow_execution);
  EXPECT_EQ(fresh->first.security_preferences, SecurityPreferences{});
  EXPECT_FALSE(saved());  // nothing written

  ASSERT_TRUE(save_config(config_));
  auto loaded = load_or_default_config();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->second);
  EXPECT_EQ(loaded->first, config_);

  // A corrupt file is an error rather than a fallback to defaults, and its contents stay untouched
  // on disk.
  testing::write_file(*config_path(), "{broken");
  auto broken = load_or_default_config();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "existing PALIX Remote Control configuration could not be loaded; refusing to overwrite it");
  EXPECT_EQ(testing::read_file(*config_path()), "{broken");
}

}  // namespace
}  // namespace palix::cli
