/*
 * Runs the interactive session on the real terminal through ncurses. `run_session` installs
 * `SessionSignals` first; `run_session_with_terminal` then saves the termios settings into a
 * `TerminalRestore`, switches to raw mode and the alternate screen, creates the ncurses screen and
 * hands control to `session_loop`. The loop redraws a `Frame` when a key or other event arrived,
 * an update outcome was accepted or a check timed out. It then waits up to 120 ms for one key and
 * passes it to `handle_event`. On return the scopes undo everything in reverse order, and a caught
 * signal is re-raised only after that.
 */
#include "tui/tui_session.h"

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "common/fd_io.h"
#include "common/text.h"
#include "tui/tui_render.h"

// Defined before the header so that the wide-character API (`cchar_t`, `setcchar`, `wget_wch`) is
// declared.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace palix::cli {

namespace {

// Each loop turn waits this long for a key, so update outcomes and the check timeout are noticed
// within about this time even with no input.
constexpr int kPollMs = 120;
constexpr int kSessionSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set only by the handler; `session_loop` checks it every turn and `deliver_caught` reads it after
// the terminal is restored.
volatile std::sig_atomic_t g_session_signal = 0;

extern "C" void note_session_signal(int sig) { g_session_signal = sig; }

// Catches the signals that would end the program while the terminal is in
// raw mode, so that the terminal can be given back first.
class SessionSignals {
 public:
  SessionSignals() {
    g_session_signal = 0;
    struct sigaction action {};
    action.sa_handler = note_session_signal;
    sigemptyset(&action.sa_mask);
    // The previous dispositions go into `saved_` at the same index as their signal in
    // `kSessionSignals`.
    for (size_t i = 0; i < std::size(kSessionSignals); ++i) ::sigaction(kSessionSignals[i], &action, &saved_[i]);
  }
  ~SessionSignals() {
    // Puts back each previous disposition by the same index.
    for (size_t i = 0; i < std::size(kSessionSignals); ++i) ::sigaction(kSessionSignals[i], &saved_[i], nullptr);
  }
  /// After the terminal is restored: lets a caught signal take its default effect.
  static void deliver_caught() {
    const int sig = g_session_signal;
    if (sig == 0) return;
    // The default disposition is set explicitly so that the raised signal takes its default
    // effect, whatever disposition was restored before.
    std::signal(sig, SIG_DFL);
    ::raise(sig);
  }

 private:
  struct sigaction saved_[std::size(kSessionSignals)]{};
};

// While it lives the terminal is in raw mode on the alternate screen with the
// cursor hidden; dropping it undoes that, ignoring every failure.
class TerminalRestore {
 public:
  explicit TerminalRestore(const termios& saved) : saved_(saved) {}
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;
  // Order matters: ncurses is ended first, then the termios settings, then the cursor is shown and
  // the alternate screen left; the second escape is written only if the first write succeeded.
  ~TerminalRestore() {
    if (screen_ != nullptr) {
      ::endwin();
      ::delscreen(screen_);
    }
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    if (write_all(STDOUT_FILENO, "\x1b[?25h")) (void)write_all(STDOUT_FILENO, "\x1b[?1049l");
  }
  void set_screen(SCREEN* screen) { screen_ = screen; }

 private:
  termios saved_;
  SCREEN* screen_ = nullptr;
};

enum Pair : short { kCyanPair = 1, kGreenPair = 2, kDarkPair = 3 };

void init_palette() {
  // Without colour support no pairs are defined, pair 0 is used everywhere and all text shows in
  // the default colours.
  if (!::has_colors() || ::start_color() == ERR) return;
  ::use_default_colors();
  ::init_pair(kCyanPair, COLOR_CYAN, -1);
  ::init_pair(kGreenPair, COLOR_GREEN, -1);
  // Dark grey is the bright variant of black; a terminal with eight colours
  // shows it as black.
  ::init_pair(kDarkPair, COLORS >= 16 ? 8 : COLOR_BLACK, -1);
}

Result<void> put_frame(const Frame& frame) {
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      const Cell& cell = frame.at(x, y);
      if (cell.symbol.empty()) continue;  // the second column of a wide character
      size_t pos = 0;
      // Only the first code point of the symbol is drawn; a `Cell` holds a single character.
      wchar_t wide[2] = {static_cast<wchar_t>(text::decode_at(cell.symbol, pos)), 0};
      // Pair 0 is the terminal's default colours and stands for `Color::Default`.
      short pair = 0;
      if (cell.style.fg == Color::Cyan) pair = kCyanPair;
      if (cell.style.fg == Color::Green) pair = kGreenPair;
      if (cell.style.fg == Color::DarkGray) pair = kDarkPair;
      cchar_t c{};
      ::setcchar(&c, wide, cell.style.bold ? A_BOLD : A_NORMAL, pair, nullptr);
      // The bottom-right cell reports an error (the cursor cannot move on) but is drawn.
      (void)mvwadd_wch(stdscr, y, x, &c);
    }
  }
  // `wnoutrefresh` plus `doupdate` send only the cells that differ from what ncurses last put on
  // screen.
  if (::wnoutrefresh(stdscr) == ERR || ::doupdate() == ERR) return fail(Error::os(EIO));
  return {};
}

// `kind` is the `wget_wch` result: `KEY_CODE_YES` for function keys, otherwise `code` is an
// ordinary character.
TuiEvent key_event(int kind, wint_t code) {
  if (kind == KEY_CODE_YES) {
    switch (code) {
      case KEY_RESIZE:
        return TuiEvent{TuiEvent::Kind::Resize};
      case KEY_UP:
        return TuiEvent::key_of(Key::Up);
      case KEY_DOWN:
        return TuiEvent::key_of(Key::Down);
      case KEY_LEFT:
        return TuiEvent::key_of(Key::Left);
      case KEY_RIGHT:
        return TuiEvent::key_of(Key::Right);
      case KEY_BTAB:
        return TuiEvent::key_of(Key::BackTab);
      case KEY_BACKSPACE:
        return TuiEvent::key_of(Key::Backspace);
      case KEY_DC:
        return TuiEvent::key_of(Key::Delete);
      case KEY_ENTER:
        return TuiEvent::key_of(Key::Enter);
      default:
        return TuiEvent::key_of(Key::Other);
    }
  }
  switch (code) {
    case L'\t':
      return TuiEvent::key_of(Key::Tab);
    case L'\r':
    case L'\n':
      return TuiEvent::key_of(Key::Enter);
    case 0x1B:
      return TuiEvent::key_of(Key::Esc);
    case 0x7F:
    case 0x08:
      return TuiEvent::key_of(Key::Backspace);
    default:
      break;
  }
  TuiEvent event = TuiEvent::char_of(static_cast<char32_t>(code));
  // Tab, CR, LF, Esc and Backspace were handled above. Example: Ctrl+C arrives as 0x03 and becomes
  // 'c' (3 + 'a' - 1) with `ctrl` set.
  if (code < 0x20) {
    // Control+letter arrives as its control code.
    event.ctrl = true;
    event.ch = static_cast<char32_t>(code) + U'a' - 1;
  }
  return event;
}

// The next event within the poll time, if any. A lone Esc is told from
// Alt+key by whether another key follows at once.
std::optional<TuiEvent> read_event() {
  wint_t code = 0;
  const int kind = ::wget_wch(stdscr, &code);
  if (kind == ERR) return std::nullopt;
  TuiEvent event = key_event(kind, code);
  if (event.kind == TuiEvent::Kind::Key && event.key == Key::Esc) {
    ::wtimeout(stdscr, 0);
    wint_t next = 0;
    const int next_kind = ::wget_wch(stdscr, &next);
    ::wtimeout(stdscr, kPollMs);
    // An ordinary character straight after Esc is reported as that key with `alt`: Esc then 'x'
    // gives 'x' with `alt` set.
    if (next_kind == OK) {
      TuiEvent alt = key_event(next_kind, next);
      alt.alt = true;
      return alt;
    }
    // A function key that followed Esc is pushed back for the next read, and the Esc is reported
    // on its own.
    if (next_kind == KEY_CODE_YES) ::ungetch(static_cast<int>(next));
  }
  return event;
}

// The user's locale is tried first; when its codeset is not UTF-8, C.UTF-8 is used so that wide
// characters decode.
void use_utf8_locale() {
  ::setlocale(LC_CTYPE, "");
  if (std::string_view(::nl_langinfo(CODESET)) != "UTF-8") ::setlocale(LC_CTYPE, "C.UTF-8");
}

Result<TuiAction> session_loop(App& app) {
  bool redraw = true;
  for (;;) {
    // A caught signal ends the session as a Quit; `run_session` re-raises it once the terminal is
    // restored.
    if (g_session_signal != 0) return TuiAction{TuiAction::Kind::Quit};
    const auto now = std::chrono::steady_clock::now();
    const bool accepted = receive_update_outcomes(app);
    const bool timed_out = apply_update_check_timeout(app, now);
    // `redraw` starts true, so the first turn always draws.
    if (redraw || accepted || timed_out) {
      int height = 0, width = 0;
      // The frame is sized to the window at each draw, so a resize is picked up on the next frame.
      getmaxyx(stdscr, height, width);
      Frame frame(width, height);
      draw(frame, app);
      if (auto shown = put_frame(frame); !shown) return fail(std::move(shown.error()));
    }
    auto event = read_event();
    // A poll that times out with no event does not redraw unless an outcome or timeout arrives; a
    // Resize event counts as an event and so redraws.
    redraw = event.has_value();
    if (!event) continue;
    auto outcome = handle_event(app, *event);
    if (!outcome) return fail(std::move(outcome.error()));
    // A present inner action ends the session and is returned to the caller.
    if (*outcome) return std::move(**outcome);
  }
}

Result<TuiAction> run_session_with_terminal(App& app) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return fail(Error::os(errno).context("failed to enable terminal raw mode"));
  }
  // Created after the settings are read and before anything changes, so every later return, error
  // or not, restores them.
  TerminalRestore restore(saved);
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    return fail(Error::os(errno).context("failed to enable terminal raw mode"));
  }
  // Enters the alternate screen and hides the cursor; `TerminalRestore` undoes both.
  if (auto entered = write_all(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l"); !entered) {
    return fail(std::move(entered.error()).context("failed to enter terminal UI"));
  }
  use_utf8_locale();
  ::set_escdelay(25);
  // The screen is handed to `restore` straight away, so a failure after this point still ends
  // ncurses.
  SCREEN* screen = ::newterm(nullptr, stdout, stdin);
  if (screen == nullptr) return fail("failed to initialize terminal UI");
  restore.set_screen(screen);
  ::set_term(screen);
  ::raw();
  ::noecho();
  ::nonl();
  ::keypad(stdscr, TRUE);
  ::curs_set(0);
  ::wtimeout(stdscr, kPollMs);
  init_palette();
  return session_loop(app);
}

}  // namespace

Result<TuiAction> run_session(App& app) {
  Result<TuiAction> result;
  {
    SessionSignals signals;
    result = run_session_with_terminal(app);
  }
  SessionSignals::deliver_caught();
  return result;
}

}  // namespace palix::cli
