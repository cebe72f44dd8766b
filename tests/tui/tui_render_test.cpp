// What the terminal interface draws, cell by cell.

#include "tui/tui_render.h"

#include <gtest/gtest.h>

#include "cli_test_support.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using platform::HostEnvironment;
using testing::TempDir;

// The two non-default styles most checks compare against: dark grey labels and help, and the cyan
// bold selection.
constexpr Style kDark{Color::DarkGray, false};
constexpr Style kCyanBold{Color::Cyan, true};

// Each test gets a temporary HOME and a config whose single allowed root is that directory, so the
// root exists and the overview reads "Ready".
class TuiRender : public ::testing::Test {
 protected:
  TuiRender() {
    // Exactly 20 characters, which the Settings page shows whole; SettingsPage appends a 21st to
    // see it cut.
    config_.device_id = "0123456789abcdefghij";
    config_.device_name = "Studio";
    config_.allowed_roots = {home_.path().string()};
  }
  App app(HostEnvironment environment = HostEnvironment::NativeMacos) const {
    return App::create_for(config_, true, environment);
  }
  // Draws into a fresh frame of the given size, 80 by 24 unless told otherwise.
  static Frame render(const App& a, int width = 80, int height = 24) {
    Frame frame(width, height);
    draw(frame, a);
    return frame;
  }
  // The row holding `needle`, or -1.
  static int row_of(const Frame& frame, std::string_view needle) {
    // Scans from the top, so it returns the first row that contains the needle.
    for (int y = 0; y < frame.height(); ++y) {
      if (frame.row_text(y).find(needle) != std::string::npos) return y;
    }
    return -1;
  }
  TempDir home_;
  // Declared after home_, so the directory exists before HOME points at it and is removed only
  // after HOME is restored.
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // An agent program the doctor finds, so that its summary is "Ready".
  testing::ScopedEnv agent_{"CORVANE_AGENT_BIN", testing::palix_binary()};
  CliConfig config_;
};

// Snapshot of the whole default screen, checked row by row.
TEST_F(TuiRender, OverviewAtEightyByTwentyFour) {
  const Frame f = render(app());
  const std::vector<std::string> expected = {
      "                         PALIX Remote Control   v0.1.33                         ",
      "                                                                                ",
      " Overview │ Security │ Access │ Settings                                        ",
      "                                                                                ",
      "────────────────────────────────────────────────────────────────────────────────",
      "                                                                                ",
      " ┌ Status ────────────────────────────────────────────────────────────────────┐ ",
      " │Device     Studio                                                           │ ",
      " │Workspace  native macOS                                                     │ ",
      " │Runtime    Available                                                        │ ",
      " │Security   Ready                                                            │ ",
      " │Update     No automatic updater for this target                             │ ",
      " │Access     Read only                                                        │ ",
      " │Config     Saved                                                            │ ",
      " └────────────────────────────────────────────────────────────────────────────┘ ",
      " ┌ Actions ───────────────────────────────────────────────────────────────────┐ ",
      " │› Start Remote Control                                                      │ ",
      " │  Link / relink device                                                      │ ",
      " │                                                                            │ ",
      " │                                                                            │ ",
      " └────────────────────────────────────────────────────────────────────────────┘ ",
      "                                                                                ",
      "          ←→ section   ↑↓ move   Enter select   Space toggle   q quit           ",
      "                                                                                ",
  };
  for (int y = 0; y < 24; ++y) EXPECT_EQ(f.row_text(y), expected[y]) << "row " << y;
  // Styles: bold name, plain version, selected tab and row cyan and bold
  // (the whole row), labels and the key help dark grey, borders plain.
  EXPECT_EQ(f.at(25, 0).style, (Style{Color::Default, true}));
  // Column 45 lies in the gap after "Control" and column 49 inside "v0.1.33"; neither is styled.
  EXPECT_EQ(f.at(45, 0).style, Style{});
  EXPECT_EQ(f.at(49, 0).style, Style{});
  // Column 1 is the "O" of the selected tab, column 0 the margin, and column 12 the "S" of the
  // unselected Security tab.
  EXPECT_EQ(f.at(1, 2).style, kCyanBold);
  EXPECT_EQ(f.at(0, 2).style, Style{});
  EXPECT_EQ(f.at(12, 2).style, Style{});
  // The label column runs from 2 to 12, padding included, and the value starts at column 13.
  EXPECT_EQ(f.at(2, 7).style, kDark);
  EXPECT_EQ(f.at(12, 7).style, kDark);  // label padding
  EXPECT_EQ(f.at(13, 7).style, Style{});
  // The selected action is highlighted across the whole inner width, columns 2 to 77, but not on
  // the border at column 1.
  for (int x = 2; x < 78; ++x) EXPECT_EQ(f.at(x, 16).style, kCyanBold) << x;
  EXPECT_EQ(f.at(2, 17).style, Style{});
  EXPECT_EQ(f.at(1, 16).style, Style{});
  EXPECT_EQ(f.at(10, 22).style, kDark);
}

// On a host without the native runtime, the runtime, security and both actions say "pending", and
// unsaved config shows too.
TEST_F(TuiRender, OverviewValuesAndActionRows) {
  App a = app(HostEnvironment::Other);
  a.config.allow_execution = true;
  a.saved = false;
  Frame f = render(a);
  EXPECT_EQ(row_of(f, "│Runtime    Pending native runtime"), 9);
  EXPECT_EQ(row_of(f, "│Security   Runtime pending"), 10);
  EXPECT_EQ(row_of(f, "│Access     Read + commands"), 12);
  EXPECT_EQ(row_of(f, "│Config     Not saved yet"), 13);
  EXPECT_EQ(row_of(f, "│› Start Remote Control · native runtime pending"), 16);
  EXPECT_EQ(row_of(f, "│  Link device · native runtime pending"), 17);

  // A fresh app drops the edits above; an available update adds a third action row at 18.
  a = app();
  a.config.allow_mutations = true;
  a.set_update_state({UpdateState::Kind::Available, "0.2.0"});
  f = render(a);
  EXPECT_EQ(row_of(f, "│Access     Read + file changes"), 12);
  EXPECT_EQ(row_of(f, "│Update     v0.2.0 available"), 11);
  EXPECT_EQ(row_of(f, "│  Update PALIX Remote Control to v0.2.0"), 18);
  a.config.allow_execution = true;
  EXPECT_EQ(row_of(render(a), "│Access     Read + changes + commands"), 12);
  // A root that is gone makes the doctor warn.
  a.config.allowed_roots = {(home_.path() / "gone").string()};
  EXPECT_EQ(row_of(render(a), "│Security   Needs attention"), 10);
}

TEST_F(TuiRender, SecurityPageOnMacos) {
  App a = app();
  a.page = Page::Security;
  const Frame f = render(a);
  // rfind with position 0 tests only for a prefix, since the dash run's length depends on the
  // title.
  EXPECT_EQ(f.row_text(6).rfind(" ┌ Host integration policy · native macOS ──", 0), 0u);
  // The corner stays at column 78 however long the title is.
  EXPECT_EQ(f.at(78, 6).symbol, "┐");
  EXPECT_EQ(f.row_text(7), " │› [ Use recommended policy ]                                                │ ");
  // The note over the bottom border, cut to the body's width minus 6.
  EXPECT_EQ(f.row_text(20), " └─macOS CLI. Run without sudo; macOS privacy permissions still apply. Verify─┘ ");
  // The note takes columns 3 to 76, 74 cells (80 minus 6), in dark grey; the border's last dash at
  // 77 stays plain.
  EXPECT_EQ(f.at(3, 20).style, kDark);
  EXPECT_EQ(f.at(76, 20).style, kDark);
  EXPECT_EQ(f.at(77, 20).style, Style{});
}

TEST_F(TuiRender, ToggleRowsOnOtherHosts) {
  App a = app(HostEnvironment::Wsl2);
  a.page = Page::Security;
  // Focus 1 selects the second toggle, row 8.
  a.focus = 1;
  Frame f = render(a);
  EXPECT_EQ(f.row_text(7), " │  Windows drive access           ON    recommended ON                       │ ");
  EXPECT_EQ(f.row_text(8), " │› /etc/fstab startup mounts      OFF   recommended OFF                      │ ");
  // An ON value is green and bold. Column 38 is the padding between the value and "recommended",
  // which is dark grey.
  EXPECT_EQ(f.at(35, 7).style, (Style{Color::Green, true}));
  EXPECT_EQ(f.at(38, 7).style, kDark);
  EXPECT_EQ(f.at(35, 8).style, kCyanBold);  // the selection wins
  EXPECT_EQ(row_of(f, "Policy only: PALIX does not edit WSL or Lima host settings automatically."), 20);
  a = app(HostEnvironment::LimaGuest);
  a.page = Page::Security;
  f = render(a);
  EXPECT_EQ(row_of(f, "macOS host filesystem mounts   OFF   recommended OFF"), 7);
  EXPECT_EQ(row_of(f, "SSH-agent forwarding           OFF   recommended OFF"), 8);
}

TEST_F(TuiRender, AccessPageNoteFollowsTheFocus) {
  App a = app();
  a.page = Page::Access;
  Frame f = render(a);
  EXPECT_EQ(f.row_text(7), " │› File changes                   OFF   recommended OFF                      │ ");
  EXPECT_EQ(f.row_text(9), " │  [ Add project root ]                                                      │ ");
  // The root row shows the fixture's home directory, with "Root" in dark grey and the path plain
  // from column 10.
  const int root_row = row_of(f, "│  Root  " + home_.path().string());
  EXPECT_EQ(root_row, 10);
  EXPECT_EQ(f.at(5, 10).style, kDark);
  EXPECT_EQ(f.at(11, 10).style, Style{});
  EXPECT_EQ(row_of(f, "Read-only is the recommended default."), 20);
  // Focus 3 is the root row (rows 7 to 10 hold focus 0 to 3), and the bottom note switches to its
  // help.
  a.focus = 3;
  EXPECT_EQ(row_of(render(a), "Delete removes the selected root. At least one root is required."), 20);
}

TEST_F(TuiRender, SettingsPage) {
  App a = app();
  a.page = Page::Settings;
  Frame f = render(a);
  EXPECT_EQ(row_of(f, "│Device id  0123456789abcdefghij "), 8);  // 20 characters: whole
  EXPECT_EQ(row_of(f, "│Identity   Not created"), 12);
  EXPECT_EQ(row_of(f, "│Project roots1 "), 13);  // the long label runs into its value
  EXPECT_EQ(row_of(f, "│  Quit"), 19);
  // 21 characters no longer fit: 19 are kept plus an ellipsis, still 20 cells.
  a.config.device_id += "k";
  fs::create_directories(*config_dir());
  // Any file at the identity path turns "Not created" into "Ready".
  testing::write_file(*identity_path(), "x");
  f = render(a);
  EXPECT_EQ(row_of(f, "│Device id  0123456789abcdefghi… "), 8);
  EXPECT_EQ(row_of(f, "│Identity   Ready"), 12);
  a.set_update_state({UpdateState::Kind::Available, "0.2.0"});
  f = render(a);
  // Five rows in a list with room for four: "Quit" shows once it is focused.
  EXPECT_EQ(row_of(f, "│  Update to v0.2.0"), 19);
  EXPECT_EQ(row_of(f, "Quit"), -1);
  // Focusing the fifth row scrolls the list by one, so the update row moves up to 18.
  a.focus = 4;
  f = render(a);
  EXPECT_EQ(row_of(f, "│  Update to v0.2.0"), 18);
  EXPECT_EQ(row_of(f, "│› Quit"), 19);
}

TEST_F(TuiRender, PopupsAndStatusWrapping) {
  App a = app();
  a.set_update_state({UpdateState::Kind::Available, "0.2.0"});
  a.mode = InputMode::ConfirmUpdate;
  Frame f = render(a);
  // 62 columns wide, 7 high, centred.
  EXPECT_EQ(f.at(9, 8).symbol, "┌");
  EXPECT_EQ(f.at(70, 8).symbol, "┐");
  EXPECT_EQ(f.at(9, 14).symbol, "└");
  EXPECT_EQ(row_of(f, "│Update CLI and agent to v0.2.0? Downloads use HTTPS with    │"), 9);
  EXPECT_EQ(row_of(f, "│SHA-256 checksums. CLI archives do not have detached updater│"), 10);
  EXPECT_EQ(row_of(f, "│signatures. Enter/Y installs; Esc/N cancels.                │"), 11);
  EXPECT_NE(row_of(f, "┌ Confirm CLI update ─"), -1);

  a.mode = InputMode::AddRoot;
  f = render(a);
  // 56 columns wide, 5 high.
  EXPECT_EQ(f.at(12, 9).symbol, "┌");
  EXPECT_EQ(f.at(67, 9).symbol, "┐");
  EXPECT_EQ(f.at(12, 13).symbol, "└");
  EXPECT_NE(row_of(f, "┌ Add project root · Enter save · Esc cancel ─"), -1);
  EXPECT_EQ(row_of(f, "│Type an absolute path or ~/path"), 10);
  // With empty input, the dark placeholder fills the field; typed text replaces it in plain style.
  EXPECT_EQ(f.at(13, 10).style, kDark);
  a.input = "/x";
  EXPECT_EQ(row_of(render(a), "│/x                                                    │"), 10);

  a.mode = InputMode::Normal;
  // A status too long for one line wraps onto two centred rows, the second shared with the key
  // help.
  a.status = "Could not add root: allowed root must be an existing absolute directory: /somewhere/far";
  f = render(a);
  EXPECT_EQ(f.row_text(22), "    Could not add root: allowed root must be an existing absolute directory:    ");
  EXPECT_EQ(f.row_text(23), "  /somewhere/far   ←→ section   ↑↓ move   Enter select   Space toggle   q quit  ");
}

// At 15 rows the body keeps its minimum of eight, so the first action sits on row 8 and the help
// on row 13.
TEST_F(TuiRender, SmallWindows) {
  // Fifteen rows leave the body its minimum of eight.
  App a = app();
  Frame f = render(a, 80, 15);
  EXPECT_EQ(row_of(f, "│› Start Remote Control"), 8);
  EXPECT_EQ(row_of(f, "←→ section"), 13);
  // Anything smaller still draws without touching cells outside the frame.
  for (int h = 0; h < 15; ++h) {
    // Nothing is asserted about content here; the loop only checks that drawing every page into
    // tiny or empty frames returns.
    for (int w : {0, 1, 5, 20}) {
      Frame small(w, h);
      for (Page page : {Page::Overview, Page::Security, Page::Access, Page::Settings}) {
        a.page = page;
        draw(small, a);
      }
    }
  }
}

}  // namespace
}  // namespace palix::cli
