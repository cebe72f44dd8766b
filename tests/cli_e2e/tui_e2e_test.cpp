// The terminal user interface in a real terminal: tmux runs `palix`, sends
// keys and reads the screen back with its colours and attributes, cell by
// cell. Also checks that every way out (quit, a signal, a failed action)
// gives the terminal back as it was.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "child/capture.h"
#include "cli/entry.h"
#include "cli_test_support.h"
#include "common/text.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// These are the only foreground colours the parser tracks. Any SGR code it does not list leaves
// the current colour unchanged.
enum class Fg { Default, Cyan, Green, DarkGray };

// One terminal cell. symbol holds all the bytes of one character, so UTF-8 box drawing takes
// several bytes, together with the colour and bold state in force when that character was read.
struct ScreenCell {
  std::string symbol;
  Fg fg = Fg::Default;
  bool bold = false;
};

// A screen read with `capture-pane -e`: characters and their SGR state.
struct Screen {
  // Indexed row first (y), then column (x). Every row parse finishes is padded to at least the
  // pane width.
  std::vector<std::vector<ScreenCell>> rows;

  // A y past the last row gives an empty string instead of throwing, so comparing a missing row
  // just fails the expectation.
  std::string text(size_t y) const {
    std::string out;
    if (y < rows.size()) {
      for (const auto& c : rows[y]) out += c.symbol;
    }
    return out;
  }
  // Takes x before y, although storage is row first. vector::at throws std::out_of_range for a
  // cell outside the captured screen.
  const ScreenCell& at(size_t x, size_t y) const { return rows.at(y).at(x); }
  // Matches within a single row only. Text that wraps onto the next row is not found.
  bool contains(std::string_view needle) const {
    for (size_t y = 0; y < rows.size(); ++y) {
      if (text(y).find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Tests compare this to exact row numbers to check the layout. -1 means the text is absent.
  int row_of(std::string_view needle) const {
    for (size_t y = 0; y < rows.size(); ++y) {
      if (text(y).find(needle) != std::string::npos) return static_cast<int>(y);
    }
    return -1;
  }

  // The colour and bold state carries across escape sequences and newlines, just as in the
  // terminal. Only SGR codes change it.
  static Screen parse(std::string_view captured, size_t width) {
    Screen screen;
    Fg fg = Fg::Default;
    bool bold = false;
    size_t pos = 0;
    std::vector<ScreenCell> row;
    while (pos < captured.size()) {
      // Padding cells are default-coloured, non-bold spaces, whatever the current state. This lets
      // each row be compared with a full-width string.
      if (captured[pos] == '\n') {
        row.resize(std::max(row.size(), width), ScreenCell{" "});
        screen.rows.push_back(std::move(row));
        row.clear();
        ++pos;
        continue;
      }
      // The end of a CSI sequence is found by searching for a final letter from a fixed set. If no
      // final letter follows, parsing stops and the unfinished row is dropped.
      if (captured[pos] == '\x1b' && pos + 1 < captured.size() && captured[pos + 1] == '[') {
        const size_t end = captured.find_first_of("ABCDEFGHJKSTfmnsu", pos + 2);
        if (end == std::string_view::npos) break;
        // Only SGR sequences ('m') change the state. Any other CSI sequence is skipped without
        // effect.
        if (captured[end] == 'm') {
          std::string params(captured.substr(pos + 2, end - pos - 2));
          if (params.empty()) params = "0";
          size_t p = 0;
          // The <= bound reads the field after the last ';'. For "1;36", p=0 reads 1, p=2 reads
          // 36, and then p=5 passes the size of 4 and the loop stops. An empty field reads as 0
          // through atoi and resets the state.
          while (p <= params.size()) {
            const size_t semi = std::min(params.find(';', p), params.size());
            const int n = std::atoi(params.substr(p, semi - p).c_str());
            if (n == 0) {
              fg = Fg::Default;
              bold = false;
            } else if (n == 1) {
              bold = true;
            } else if (n == 22) {
              bold = false;
            } else if (n == 36) {
              fg = Fg::Cyan;
            } else if (n == 32) {
              fg = Fg::Green;
            } else if (n == 90) {
              fg = Fg::DarkGray;
            } else if (n == 39) {
              fg = Fg::Default;
            }
            p = semi + 1;
          }
        }
        pos = end + 1;
        continue;
      }
      // decode_at moves next forward, and the bytes from pos up to next become one cell's symbol.
      size_t next = pos;
      text::decode_at(captured, next);
      row.push_back(ScreenCell{std::string(captured.substr(pos, next - pos)), fg, bold});
      pos = next;
    }
    return screen;
  }
};

// If tmux cannot be run, the result is an empty string, which parses as a screen with no rows.
std::string run_tool(const std::vector<std::string>& args) {
  auto run = child::run_captured("tmux", args, 20s, 1 << 20);
  return run ? run->output : std::string();
}

// One tmux server of its own running `palix` through a small shell script
// that records the terminal settings before and after, and the exit status.
class TuiTerminal {
 public:
  // Only writes run.sh here; nothing runs until start(). try_emplace keeps any value the caller
  // passed, so a test can replace CORVANE_AGENT_BIN. Values go between single quotes without
  // escaping, so they must not contain a single quote.
  TuiTerminal(int width, int height, std::map<std::string, std::string> env = {}) : width_(width), height_(height) {
    fs::create_directories(state_dir());
    fs::create_directory(project());
    env.try_emplace("HOME", home_.path().string());
    env.try_emplace("LANG", "C.UTF-8");
    env.try_emplace("TERM", "tmux-256color");
    env.try_emplace("CORVANE_AGENT_BIN", testing::palix_binary() + "-agent");
    std::string exports;
    for (const auto& [name, value] : env) exports += "export " + name + "='" + value + "'\n";
    // The script records stty -g before and after palix and writes palix's exit status to "exit"
    // before writing "after". It then sleeps so that the pane stays open to be queried after palix
    // ends.
    testing::write_file(dir_.path() / "run.sh",
                        "unset TMUX CORVANE_API_ORIGIN CORVANE_APP_ORIGIN CORVANE_GATEWAY_WS NO_COLOR\n" + exports +
                            "cd '" + project().string() + "'\n" + "stty -g > '" + file("before") + "'\n'" +
                            testing::palix_binary() + "' 2> '" + file("stderr") + "'\necho $? > '" + file("exit") +
                            "'\nstty -g > '" + file("after") + "'\nexec sleep 600\n");
  }
  /// Starts `palix` in a new tmux server.
  void start() {
    // -f /dev/null keeps any user tmux configuration out. -d starts the session detached, at the
    // requested size.
    run_tool({"-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(width_), "-y",
              std::to_string(height_), "sh " + file("run.sh")});
  }
  // Killing the server also ends the sleeping script. This runs before the TempDir members are
  // destroyed.
  ~TuiTerminal() { run_tool({"-S", socket_, "kill-server"}); }

  fs::path state_dir() const { return home_.path() / "Library" / "Application Support" / "PALIX Remote Control"; }
  fs::path project() const { return dir_.path() / "project"; }
  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

  // Each element is one tmux key name, such as "Down", "C-c", "DC" or "BTab", sent to pane 0.
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"-S", socket_, "send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    run_tool(args);
  }
  // -l types the text literally, so a word like "Enter" arrives as letters rather than as a key
  // press.
  void type(const std::string& text) { run_tool({"-S", socket_, "send-keys", "-t", "0", "-l", text}); }
  // Only the width is stored, because parse needs it for padding. The row count comes from the
  // captured lines.
  void resize(int width, int height) {
    width_ = width;
    run_tool({"-S", socket_, "resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  std::string display(const std::string& format) {
    // Trimmed because the display-message output ends in a newline.
    return std::string(text::trim_ascii(run_tool({"-S", socket_, "display-message", "-p", "-t", "0", format})));
  }
  Screen capture() {
    // -e keeps the colour escape sequences, -N keeps trailing spaces, and -p prints to standard
    // output.
    return Screen::parse(run_tool({"-S", socket_, "capture-pane", "-e", "-N", "-p", "-t", "0"}),
                         static_cast<size_t>(width_));
  }
  // Polls the screen until `done` holds; the last screen either way.
  Screen wait_for(const std::function<bool(const Screen&)>& done) {
    // When the 15 s run out, the last screen is returned, so the caller's expectation reports the
    // mismatch instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    Screen screen = capture();
    while (!done(screen) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      screen = capture();
    }
    return screen;
  }
  Screen wait_for_text(const std::string& needle) {
    return wait_for([&](const Screen& s) { return s.contains(needle); });
  }
  // The exit status of `palix`, once it has ended.
  std::optional<int> exit_status() {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::read_file(file("exit"));
      // "after" is written after "exit", so waiting until it is non-empty guarantees that
      // expect_restored reads the complete stty line.
      if (!text.empty() && fs::exists(file("after")) && !testing::read_file(file("after")).empty()) {
        return std::atoi(text.c_str());
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // The terminal is as it was before `palix`: same settings, main screen,
  // cursor shown.
  void expect_restored() {
    // Identical stty -g lines mean every terminal mode palix changed was put back.
    EXPECT_EQ(testing::read_file(file("after")), testing::read_file(file("before")));
    EXPECT_EQ(display("#{alternate_on}"), "0");
    EXPECT_EQ(display("#{cursor_flag}"), "1");
  }
  // roots_json is inserted verbatim as the allowed_roots value. Mutations and execution start
  // disabled.
  void save_config(const std::string& roots_json) {
    testing::write_file(state_dir() / "config.json",
                        R"({"device_id":"0123456789abcdefghij","device_name":"Studio","allowed_roots":)" + roots_json +
                            R"(,"allow_mutations":false,"allow_execution":false})");
  }
  std::string saved_config() const { return testing::read_file(state_dir() / "config.json"); }

  // dir_ is declared before socket_, so it exists when socket_'s initialiser calls file(). Both
  // are public so that tests can create directories under home_.
  TempDir dir_;
  TempDir home_;

 private:
  // The server's socket lives in the test's own directory, removed with it.
  std::string socket_ = file("tmux.sock");
  int width_;
  int height_;
};

// The key-help line is drawn last at the bottom, so the tests treat it as the sign that the UI is
// up.
bool ui_shown(const Screen& s) { return s.contains("q quit"); }

TEST(TuiE2e, OverviewFrameAtEightyByTwentyFourCellByCell) {
  TuiTerminal saved(80, 24);
  // A saved root that has been deleted since: the doctor's summary warns.
  saved.save_config("[\"" + saved.file("gone") + "\"]");
  saved.start();
  const Screen s = saved.wait_for(ui_shown);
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
      " │Security   Needs attention                                                  │ ",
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
  ASSERT_EQ(s.rows.size(), 24u);
  for (size_t y = 0; y < 24; ++y) EXPECT_EQ(s.text(y), expected[y]) << "row " << y;
  // Column 25 is the title's first letter, since 25 spaces precede it. Column 49 falls inside the
  // version, which is not bold.
  EXPECT_TRUE(s.at(25, 0).bold);
  EXPECT_FALSE(s.at(49, 0).bold);
  // The active tab, Overview, is cyan and bold. Column 12 starts Security, which is an inactive
  // tab.
  EXPECT_EQ(s.at(1, 2).fg, Fg::Cyan);
  EXPECT_TRUE(s.at(1, 2).bold);
  EXPECT_EQ(s.at(12, 2).fg, Fg::Default);
  // Status labels are dark grey and their values use the default colour. Column 13 starts
  // "Studio".
  EXPECT_EQ(s.at(2, 7).fg, Fg::DarkGray);
  EXPECT_EQ(s.at(13, 7).fg, Fg::Default);
  // Columns 2 to 23 cover exactly "› Start Remote Control", the selected action.
  for (size_t x = 2; x < 24; ++x) {
    EXPECT_EQ(s.at(x, 16).fg, Fg::Cyan) << x;
    EXPECT_TRUE(s.at(x, 16).bold) << x;
  }
  EXPECT_EQ(s.at(4, 17).fg, Fg::Default);
  EXPECT_EQ(s.at(1, 15).fg, Fg::Default);
  // Column 10 starts the key-help line after 10 spaces of centring.
  EXPECT_EQ(s.at(10, 22).fg, Fg::DarkGray);
  EXPECT_EQ(saved.display("#{alternate_on}"), "1");
  EXPECT_EQ(saved.display("#{cursor_flag}"), "0");

  // Ctrl+C and Q do nothing; q quits.
  saved.keys({"C-c", "Q"});
  // The pause gives Ctrl+C and Q time to end palix if they were going to.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ui_shown(saved.capture()));
  saved.keys({"q"});
  ASSERT_EQ(saved.exit_status(), 0);
  saved.expect_restored();
}

TEST(TuiE2e, PagesRootsAndPopups) {
  TuiTerminal term(80, 24);
  term.start();
  term.wait_for(ui_shown);
  // Without a configuration: the working directory is the only root, unsaved.
  term.keys({"3"});
  // Canonical, because the temporary directory's path may pass through a symlink.
  const std::string project = fs::canonical(term.project()).string();
  Screen s = term.wait_for_text("Root  " + project);
  EXPECT_EQ(s.row_of("Permissions & project roots"), 6);
  EXPECT_FALSE(fs::exists(term.state_dir() / "config.json"));

  fs::create_directory(term.home_.path() / "second");
  term.keys({"Down", "Down", "Enter"});
  s = term.wait_for_text("Type an absolute path or ~/path");
  // The popup spans columns 12 to 67, which is 56 cells with 12 columns left on each side of the
  // 80.
  EXPECT_EQ(s.row_of("┌ Add project root · Enter save · Esc cancel "), 9);
  EXPECT_EQ(s.at(12, 9).symbol, "┌");
  EXPECT_EQ(s.at(67, 9).symbol, "┐");
  EXPECT_EQ(s.at(13, 10).fg, Fg::DarkGray);
  term.type("~/second");
  // Waiting for the typed text keeps Enter from overtaking it.
  term.wait_for_text("│~/second ");
  term.keys({"Enter"});
  s = term.wait_for_text("Project root added.");
  EXPECT_EQ(s.row_of("│  Root  " + fs::canonical(term.home_.path() / "second").string()), 11);
  EXPECT_NE(term.saved_config().find("second"), std::string::npos);

  // Up from the first row reaches the last root; Delete removes it.
  term.keys({"Up", "Up", "Up"});
  s = term.wait_for_text("Delete removes the selected root.");
  // DC is tmux's name for the Delete key.
  term.keys({"DC"});
  s = term.wait_for_text("Project root removed.");
  EXPECT_EQ(s.row_of("second"), -1);
  // Backspace on the one remaining root is refused.
  term.keys({"BSpace"});
  s = term.wait_for_text("Keep at least one project root.");

  // A toggle.
  term.keys({"Up", "Up", "Up", "Space"});
  s = term.wait_for_text("│› File changes                   ON ");
  const int row = s.row_of("File changes");
  // Column 35 is the O of "ON". It is cyan while the row is selected, then green and bold once the
  // selection moves away.
  EXPECT_EQ(s.at(35, row).fg, Fg::Cyan);
  term.keys({"Down"});
  s = term.wait_for_text("│  File changes                   ON ");
  EXPECT_EQ(s.at(35, row).fg, Fg::Green);
  EXPECT_TRUE(s.at(35, row).bold);
  // The saved file puts a space after each colon, so the match includes it.
  EXPECT_NE(term.saved_config().find("\"allow_mutations\": true"), std::string::npos);

  // Security, Settings and back with Esc.
  term.keys({"Tab"});
  s = term.wait_for_text("│› Link / relink device");
  EXPECT_NE(s.row_of("│Project roots1"), -1);
  term.keys({"BTab", "BTab"});
  s = term.wait_for_text("Host integration policy · native macOS");
  EXPECT_NE(s.row_of("│› [ Use recommended policy ]"), -1);
  term.keys({"Enter"});
  s = term.wait_for_text("Recommended security policy applied.");
  term.keys({"Escape"});
  s = term.wait_for([](const Screen& sc) { return sc.contains("│› Start Remote Control"); });
  term.keys({"q"});
  ASSERT_EQ(term.exit_status(), 0);
  term.expect_restored();
}

TEST(TuiE2e, StartAndLinkComeBackWithTheirOutcome) {
  // A stand-in agent that exits with the code in a file.
  TempDir agent_dir;
  const std::string agent = (agent_dir.path() / "agent.sh").string();
  const std::string code = (agent_dir.path() / "code").string();
  // The script reads its exit code from a file on every run, so rewriting the file changes the
  // next outcome without restarting palix.
  testing::write_file(agent, "#!/bin/sh\necho stand-in agent ran\nexit $(cat '" + code + "')\n");
  ::chmod(agent.c_str(), 0755);
  testing::write_file(code, "0");
  TuiTerminal run(80, 24, {{"CORVANE_AGENT_BIN", agent}, {"CORVANE_API_ORIGIN", "http://127.0.0.1:9"}});
  run.start();
  run.wait_for(ui_shown);
  run.keys({"Enter"});
  Screen s = run.wait_for_text("Remote Control stopped.");
  EXPECT_NE(s.row_of("│Config     Saved"), -1);
  EXPECT_TRUE(fs::exists(run.state_dir() / "config.json"));
  testing::write_file(code, "3");
  run.keys({"Enter"});
  s = run.wait_for_text("exit status: 3");
  EXPECT_TRUE(s.contains("Remote Control stopped: PALIX Remote Control agent exited with exit status: 3"));

  run.keys({"Down", "Enter"});
  s = run.wait_for_text("Link failed: ");
  EXPECT_EQ(s.row_of("Link failed: "), 22);
  // The device key exists even though linking failed.
  EXPECT_TRUE(fs::exists(run.state_dir() / "device.key"));
  run.keys({"q"});
  ASSERT_EQ(run.exit_status(), 0);
  run.expect_restored();
}

TEST(TuiE2e, SignalAndFailedActionRestoreTheTerminal) {
  {
    TuiTerminal term(80, 24);
    term.start();
    term.wait_for(ui_shown);
    // The palix process is the only child of the pane's shell.
    const std::string shell = term.display("#{pane_pid}");
    auto children = child::run_captured("pgrep", {"-P", shell}, 10s, 4096);
    ASSERT_TRUE(children && !children->output.empty());
    // atoi reads the first pid in pgrep's output.
    ASSERT_EQ(::kill(std::atoi(children->output.c_str()), SIGTERM), 0);
    // The script records $?, which the shell sets to 128 plus the signal number for a killed
    // child.
    ASSERT_EQ(term.exit_status(), 128 + SIGTERM);
    term.expect_restored();
  }
  {
    TuiTerminal term(80, 24);
    term.start();
    term.wait_for(ui_shown);
    term.keys({"3", "Down", "Down", "Enter"});
    term.wait_for_text("Type an absolute path");
    term.type("relative");
    term.keys({"Enter"});
    // A relative root ends palix with status 1, and the terminal must still come back as it was.
    ASSERT_EQ(term.exit_status(), 1);
    term.expect_restored();
    EXPECT_EQ(testing::read_file(term.file("stderr")), "Error: project root must be absolute or start with ~/\n");
  }
}

TEST(TuiE2e, ResizingAndTheSmallestWindow) {
  TuiTerminal term(80, 15);
  term.start();
  Screen s = term.wait_for(ui_shown);
  ASSERT_EQ(s.rows.size(), 15u);
  EXPECT_EQ(s.text(0), "                         PALIX Remote Control   v0.1.33                         ");
  // With 15 rows, the Status box closes on row 6.
  EXPECT_EQ(s.text(6), " └ Status ────────────────────────────────────────────────────────────────────┘ ");
  EXPECT_EQ(s.row_of("│› Start Remote Control"), 8);
  EXPECT_EQ(s.row_of("←→ section   ↑↓ move   Enter select   Space toggle   q quit"), 13);

  term.resize(100, 30);
  s = term.wait_for([](const Screen& sc) { return sc.rows.size() == 30 && sc.row_of("q quit") == 28; });
  // The 30-character title line is centred: (100 - 30) / 2 = 35, just as (80 - 30) / 2 = 25 at
  // width 80.
  EXPECT_EQ(s.text(0).find("PALIX Remote Control"), 35u);
  EXPECT_EQ(s.row_of("│› Start Remote Control"), 16);
  // The last column stays blank, leaving a one-cell margin to the right of the box border.
  EXPECT_EQ(s.at(99, 14).symbol, " ");
  EXPECT_EQ(s.at(98, 14).symbol, "┘");
  term.keys({"q"});
  ASSERT_EQ(term.exit_status(), 0);
  term.expect_restored();
}

TEST(TuiE2e, RedirectedOutputStillPrintsTheHelp) {
  TuiTerminal term(80, 24);
  term.start();
  term.wait_for(ui_shown);
  term.keys({"q"});
  ASSERT_EQ(term.exit_status(), 0);
  // Standard input is the terminal, standard output a file.
  const std::string out = term.file("help.txt");
  // With standard output redirected to a file, palix is expected to print the help text instead of
  // starting the UI.
  testing::write_file(term.file("redirect.sh"), "'" + testing::palix_binary() + "' > '" + out + "'\n");
  const std::string socket = term.file("redirect.sock");
  run_tool({"-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
            "sh " + term.file("redirect.sh") + "; sleep 600"});
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (testing::read_file(out) != help_text() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // This server has its own socket, which TuiTerminal's destructor does not kill, so it is killed
  // here.
  run_tool({"-S", socket, "kill-server"});
  EXPECT_EQ(testing::read_file(out), help_text());
}

}  // namespace
}  // namespace palix::cli
