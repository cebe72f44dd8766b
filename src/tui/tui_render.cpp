/*
 * Draws the CLI's settings screen into an off-screen Frame of styled cells. draw splits the frame
 * from the top into header, tab, body and status rows, paints the page chosen by app.page, then
 * the status line with key help, and last any popup (update confirmation or root entry), so the
 * popup covers what lies beneath. Text is first turned into Glyphs (control characters replaced,
 * widths of 1 or 2), and every writer clips to a column limit and to the frame's rows. Selectable
 * lists scroll so the focused row stays visible and recolour it as highlighted.
 */
#include "tui/tui_render.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/build_target.h"
#include "common/text.h"
#include "doctor/doctor.h"

namespace palix::cli {

namespace {

using platform::HostEnvironment;

constexpr Style kDark{Color::DarkGray, false};
constexpr Style kBold{Color::Default, true};
constexpr Style kHighlight{Color::Cyan, true};
constexpr std::string_view kHighlightSymbol = "\u203A ";
// Must equal the column width of kHighlightSymbol (one arrow plus one space), so unselected rows
// start in the same column as the text after the marker.
constexpr int kHighlightWidth = 2;
constexpr std::string_view kKeyHelp = "\u2190\u2192 section   \u2191\u2193 move   Enter select   Space toggle   q quit";

// The characters of `text` with their widths; control characters (which
// would move the terminal's cursor) are shown as U+FFFD.
struct Glyph {
  std::string symbol;
  // Columns taken on screen, 1 or 2, from char_width.
  int width;
  // Only U+0020 counts; wrap breaks words at such glyphs alone, and tabs never get here because
  // they become U+FFFD.
  bool space;
};

// The text is made valid UTF-8 first, so decode_at always advances pos and the loop ends.
std::vector<Glyph> glyphs_of(std::string_view text) {
  std::vector<Glyph> out;
  const std::string valid = text::lossy_utf8(text);
  size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = text::decode_at(valid, pos);
    // C0 controls, DEL and the C1 range all become U+FFFD; a "\n" therefore draws as one
    // replacement glyph of width 1 and never starts a new terminal row.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = 0xFFFD;
    Glyph g;
    text::append_utf8(g.symbol, c);
    g.width = char_width(c);
    g.space = c == U' ';
    out.push_back(std::move(g));
  }
  return out;
}

int width_of(const std::vector<Glyph>& glyphs) {
  int w = 0;
  for (const auto& g : glyphs) w += g.width;
  return w;
}

// Writes `glyphs` from column x of row y, stopping at `limit`; the column after.
int put(Frame& frame, int x, int y, const std::vector<Glyph>& glyphs, Style style, int limit) {
  if (y < 0 || y >= frame.height()) return x;
  limit = std::min(limit, frame.width());
  for (const auto& g : glyphs) {
    if (x + g.width > limit) break;
    frame.at(x, y) = Cell{g.symbol, style};
    // The second cell of a wide glyph gets an empty symbol, so row_text yields one character for
    // the two columns.
    if (g.width == 2) frame.at(x + 1, y) = Cell{"", style};
    x += g.width;
  }
  return x;
}

int put_text(Frame& frame, int x, int y, std::string_view text, Style style, int limit) {
  return put(frame, x, y, glyphs_of(text), style, limit);
}

// Uses the same sanitising as put, so it matches the columns put_line draws when nothing is
// clipped.
int line_width(const Line& line) {
  int w = 0;
  for (const auto& span : line) w += width_of(glyphs_of(span.text));
  return w;
}

// Each span starts where the previous one ended; once limit is reached the later spans write
// nothing.
void put_line(Frame& frame, int x, int y, const Line& line, int limit) {
  for (const auto& span : line) x = put_text(frame, x, y, span.text, span.style, limit);
}

// Changes only styles: the colour is replaced only when style has a non-default one, and bold is
// only switched on, never off. A green ON in a selected toggle row becomes cyan.
void patch_style(Frame& frame, Rect area, Style style) {
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), frame.height()); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.right(), frame.width()); ++x) {
      Cell& cell = frame.at(x, y);
      if (style.fg != Color::Default) cell.style.fg = style.fg;
      if (style.bold) cell.style.bold = true;
    }
  }
}

// Resets cells to a default Cell, so text drawn earlier does not show through a popup.
void clear(Frame& frame, Rect area) {
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), frame.height()); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.right(), frame.width()); ++x) frame.at(x, y) = Cell{};
  }
}

// An area too small for both margins collapses to zero size at its own corner; width 1 with margin
// 1 gives a 0×0 area.
Rect shrink(Rect area, int margin) {
  if (area.width < 2 * margin || area.height < 2 * margin) return {area.x, area.y, 0, 0};
  return {area.x + margin, area.y + margin, area.width - 2 * margin, area.height - 2 * margin};
}

// A bordered block with the title on its top border; returns the inner area.
Rect block(Frame& frame, Rect area, std::string_view title) {
  if (area.width <= 0 || area.height <= 0) return {area.x, area.y, 0, 0};
  const int right = area.right() - 1;
  const int bottom = area.bottom() - 1;
  const auto set = [&](int x, int y, std::string_view symbol) {
    if (x >= 0 && y >= 0 && x < frame.width() && y < frame.height()) frame.at(x, y) = Cell{std::string(symbol), {}};
  };
  for (int x = area.x; x <= right; ++x) {
    set(x, area.y, "\u2500");
    set(x, bottom, "\u2500");
  }
  for (int y = area.y; y <= bottom; ++y) {
    set(area.x, y, "\u2502");
    set(right, y, "\u2502");
  }
  set(area.x, area.y, "\u250C");
  set(right, area.y, "\u2510");
  set(area.x, bottom, "\u2514");
  set(right, bottom, "\u2518");
  if (area.width > 2) put_text(frame, area.x + 1, area.y, title, {}, right);
  return {area.x + 1, area.y + 1, std::max(0, area.width - 2), std::max(0, area.height - 2)};
}

// Greedy word wrapping; with `trim` the white space that starts a wrapped
// line is dropped. A word wider than the area is broken between characters.
std::vector<std::vector<Glyph>> wrap(std::string_view text, int width, bool trim) {
  std::vector<std::vector<Glyph>> lines;
  // Zero or negative width yields no lines, so paragraph draws nothing.
  if (width <= 0) return lines;
  const auto glyphs = glyphs_of(text);
  std::vector<Glyph> line;
  int line_w = 0;
  size_t i = 0;
  const auto emit = [&] {
    // Trailing spaces are dropped from each emitted line, so centring is not thrown off by them.
    while (!line.empty() && line.back().space) {
      line_w -= line.back().width;
      line.pop_back();
    }
    lines.push_back(std::move(line));
    line.clear();
    line_w = 0;
  };
  while (i < glyphs.size()) {
    std::vector<Glyph> spaces, word;
    while (i < glyphs.size() && glyphs[i].space) spaces.push_back(glyphs[i++]);
    while (i < glyphs.size() && !glyphs[i].space) word.push_back(glyphs[i++]);
    // Only lines after the first count as wrapped, so the text's own leading spaces are kept even
    // with trim.
    const bool line_start = line.empty() && !lines.empty();
    if (line_start && trim) spaces.clear();
    const int spaces_w = width_of(spaces);
    const int word_w = width_of(word);
    if (line_w + spaces_w + word_w <= width) {
      line.insert(line.end(), spaces.begin(), spaces.end());
      line.insert(line.end(), word.begin(), word.end());
      line_w += spaces_w + word_w;
      continue;
    }
    if (!line.empty()) {
      emit();
      // Without trim, the spaces that did not fit are carried to the new line, as far as they fit
      // in it.
      if (!trim) {
        for (auto& g : spaces) {
          if (line_w + g.width > width) break;
          line_w += g.width;
          line.push_back(std::move(g));
        }
      }
    }
    for (auto& g : word) {
      // The first glyph on an empty line is always placed, even if it is wider than width; put
      // clips it later.
      if (line_w + g.width > width && !line.empty()) emit();
      line_w += g.width;
      line.push_back(std::move(g));
    }
  }
  // Empty text still gives one empty line.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

enum class Align { Left, Center };

void paragraph(Frame& frame, Rect area, std::string_view text, Style style, bool trim, Align align) {
  const auto lines = wrap(text, area.width, trim);
  for (int row = 0; row < area.height && row < static_cast<int>(lines.size()); ++row) {
    const int w = width_of(lines[row]);
    // Centring halves the free width with integer division: area width 20 and line width 7 start 6
    // columns in.
    const int x = align == Align::Center ? area.x + std::max(0, (area.width - w) / 2) : area.x;
    put(frame, x, area.y + row, lines[row], style, area.right());
  }
}

// Focus past the end selects the last row. When the selection is below the visible rows, the list
// scrolls so it is the bottom one: 10 rows, 4 visible, focus 6 gives offset 3 and shows rows 3 to
// 6.
void render_selectable_list(Frame& frame, Rect area, std::string_view title, const std::vector<Line>& rows,
                            size_t focus) {
  const Rect inner = block(frame, area, title);
  if (rows.empty() || inner.height <= 0 || inner.width <= 0) return;
  const size_t selected = std::min(focus, rows.size() - 1);
  const size_t visible = static_cast<size_t>(inner.height);
  const size_t offset = selected >= visible ? selected - visible + 1 : 0;
  for (size_t i = offset; i < rows.size() && i - offset < visible; ++i) {
    const int y = inner.y + static_cast<int>(i - offset);
    // The selected row starts with the marker, and its text continues in the column put_text
    // returns after it; other rows are indented by the marker's width.
    const int x = i == selected ? put_text(frame, inner.x, y, kHighlightSymbol, kHighlight, inner.right())
                                : inner.x + kHighlightWidth;
    put_line(frame, x, y, rows[i], inner.right());
    // The whole row's width is recoloured after drawing, so spans with their own colours also show
    // as highlighted.
    if (i == selected) patch_style(frame, {inner.x, y, inner.width, 1}, kHighlight);
  }
}

// The note drawn over the bottom border of a page's list.
void page_note(Frame& frame, Rect body, std::string_view note) {
  if (body.height < 2) return;
  const int width = std::max(0, body.width - 6);
  put_text(frame, body.x + 3, body.bottom() - 2, note, kDark, body.x + 3 + width);
}

struct Split {
  Rect upper;
  Rect lower;
};

// Margin 1, then an upper area of 9 rows and a lower one of at least 5.
Split split_page(Rect body) {
  const Rect inner = shrink(body, 1);
  const int lower = std::min(inner.height, std::max(5, inner.height - 9));
  const int upper = inner.height - lower;
  return {{inner.x, inner.y, inner.width, upper}, {inner.x, inner.y + upper, inner.width, lower}};
}

void info_block(Frame& frame, Rect area, std::string_view title, const std::vector<Line>& lines) {
  const Rect inner = block(frame, area, title);
  // Lines beyond the block's inner height are dropped.
  for (int i = 0; i < inner.height && i < static_cast<int>(lines.size()); ++i) {
    put_line(frame, inner.x, inner.y + i, lines[i], inner.right());
  }
}

std::string_view runtime_text(const App& app) { return app.runtime_ready ? "Available" : "Pending native runtime"; }

std::string_view access_text(const CliConfig& config) {
  if (config.allow_mutations && config.allow_execution) return "Read + changes + commands";
  if (config.allow_mutations) return "Read + file changes";
  if (config.allow_execution) return "Read + commands";
  return "Read only";
}

// Warn is checked before Allow, so a single warning outweighs custom allowances. The inspection
// runs again on each draw of the overview.
std::string_view security_summary(const App& app) {
  if (!app.runtime_ready) return "Runtime pending";
  const auto report = inspect(app.config.allowed_roots, app.config.security_preferences);
  if (report.any(DoctorVerdict::Warn)) return "Needs attention";
  if (report.any(DoctorVerdict::Allow)) return "Custom policy";
  return "Ready";
}

void draw_overview(Frame& frame, Rect body, const App& app) {
  const Split split = split_page(body);
  info_block(
      frame, split.upper, " Status ",
      {label_value("Device", app.config.device_name), label_value("Workspace", platform::display_name(app.environment)),
       label_value("Runtime", runtime_text(app)), label_value("Security", security_summary(app)),
       label_value("Update", app.update.summary()), label_value("Access", access_text(app.config)),
       label_value("Config", app.saved ? "Saved" : "Not saved yet")});
  std::vector<Line> rows;
  if (app.runtime_ready) {
    rows = {{{"Start Remote Control", {}}}, {{"Link / relink device", {}}}};
  } else {
    rows = {{{"Start Remote Control \u00B7 native runtime pending", {}}},
            {{"Link device \u00B7 native runtime pending", {}}}};
  }
  // The update action is added only when an update is available, after the two fixed actions.
  if (app.update.available())
    rows.push_back({{fmt::format("Update PALIX Remote Control to v{}", app.update.version), {}}});
  render_selectable_list(frame, split.lower, " Actions ", rows, app.focus);
}

std::string_view environment_note(HostEnvironment environment) {
  switch (environment) {
    case HostEnvironment::NativeLinux:
      return "No WSL/Lima host-integration toggles are needed on native Linux.";
    case HostEnvironment::Wsl1:
      return "WSL1 is not a supported hardened target; use WSL2.";
    case HostEnvironment::Wsl2:
    case HostEnvironment::LimaGuest:
      return "Policy only: PALIX does not edit WSL or Lima host settings automatically.";
    case HostEnvironment::NativeMacos:
      return "macOS CLI. Run without sudo; macOS privacy permissions still apply. Verify Developer ID "
             "signing and "
             "notarization of the download. No automatic updates.";
    case HostEnvironment::NativeWindows:
      return "Windows CLI preview. Run as a standard user; keep this terminal open. No automatic updates.";
    case HostEnvironment::Other:
      break;
  }
  return "No recognized PALIX client environment detected.";
}

// Only WSL2 and Lima guests get toggles; every other environment shows just the recommended-policy
// row. The third toggle_item argument is the recommended state shown beside each toggle.
void draw_security(Frame& frame, Rect body, const App& app) {
  const auto& p = app.config.security_preferences;
  std::vector<Line> rows;
  if (app.environment == HostEnvironment::Wsl2) {
    rows.push_back(toggle_item("Windows drive access", p.allow_wsl_windows_drives, true));
    rows.push_back(toggle_item("/etc/fstab startup mounts", p.allow_wsl_fstab, false));
    rows.push_back(toggle_item("Windows app interop", p.allow_wsl_interop, false));
    rows.push_back(toggle_item("Windows PATH import", p.allow_wsl_windows_path, false));
  } else if (app.environment == HostEnvironment::LimaGuest) {
    rows.push_back(toggle_item("macOS host filesystem mounts", p.allow_lima_host_mounts, false));
    rows.push_back(toggle_item("SSH-agent forwarding", p.allow_lima_ssh_agent_forwarding, false));
  }
  rows.push_back({{"[ Use recommended policy ]", {}}});
  render_selectable_list(frame, shrink(body, 1),
                         fmt::format(" Host integration policy \u00B7 {} ", platform::display_name(app.environment)),
                         rows, app.focus);
  page_note(frame, body, environment_note(app.environment));
}

void draw_access(Frame& frame, Rect body, const App& app) {
  std::vector<Line> rows = {toggle_item("File changes", app.config.allow_mutations, false),
                            toggle_item("Command execution", app.config.allow_execution, false),
                            {{"[ Add project root ]", {}}}};
  for (const auto& root : app.config.allowed_roots) rows.push_back({{"Root  ", kDark}, {root, {}}});
  render_selectable_list(frame, shrink(body, 1), " Permissions & project roots ", rows, app.focus);
  // Focus 0 to 2 are the two toggles and the add-root row; higher focus values select roots, so
  // the note switches to the delete hint.
  page_note(frame, body,
            app.focus <= 2 ? "Read-only is the recommended default."
                           : "Delete removes the selected root. At least one root is required.");
}

// Counts characters, not columns: more than 20 keeps the first 19 and adds an ellipsis, giving 20.
// The caller passes lossy_utf8 output, so decode_at reads valid input.
std::string shortened_device_id(const std::string& id) {
  std::vector<Glyph> glyphs = glyphs_of(id);
  if (glyphs.size() <= 20) return id;
  std::string out;
  size_t pos = 0;
  for (int i = 0; i < 19; ++i) text::append_utf8(out, text::decode_at(id, pos));
  return out + "\u2026";
}

// False when identity_path gives no path or stat fails for any reason; the check runs on each draw
// of the settings page.
bool identity_exists() {
  auto path = identity_path();
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

void draw_settings(Frame& frame, Rect body, const App& app) {
  const Split split = split_page(body);
  info_block(frame, split.upper, " Client ",
             {label_value("Device", app.config.device_name),
              label_value("Device id", shortened_device_id(text::lossy_utf8(app.config.device_id))),
              label_value("Platform", platform::display_name(app.environment)),
              label_value("Runtime", runtime_text(app)), label_value("Update", app.update.summary()),
              label_value("Identity", identity_exists() ? "Ready" : "Not created"),
              label_value("Project roots", std::to_string(app.config.allowed_roots.size()))});
  std::vector<Line> rows = {
      {{"Link / relink device", {}}}, {{"Use recommended security policy", {}}}, {{"Check for updates", {}}}};
  if (app.update.available()) rows.push_back({{fmt::format("Update to v{}", app.update.version), {}}});
  rows.push_back({{"Quit", {}}});
  render_selectable_list(frame, split.lower, " Actions ", rows, app.focus);
}

// The area's bottom row becomes a full-width rule; titles go on the top row only when there are
// two rows or more. The highlight compares Page's integer value with the title's position, so
// kTitles must follow Page's order.
void draw_tabs(Frame& frame, Rect area, Page page) {
  if (area.height <= 0) return;
  const int line_y = area.bottom() - 1;
  for (int x = area.x; x < area.right(); ++x) frame.at(x, line_y) = Cell{"\u2500", {}};
  if (area.height < 2) return;
  static constexpr std::string_view kTitles[] = {"Overview", "Security", "Access", "Settings"};
  int x = area.x;
  for (int i = 0; i < 4; ++i) {
    x = put_text(frame, x, area.y, " ", {}, area.right());
    x = put_text(frame, x, area.y, kTitles[i], static_cast<int>(page) == i ? kHighlight : Style{}, area.right());
    x = put_text(frame, x, area.y, " ", {}, area.right());
    if (i < 3) x = put_text(frame, x, area.y, "\u2502", {}, area.right());
  }
}

void draw_header(Frame& frame, Rect area) {
  if (area.height <= 0) return;
  // The product name is bold and the version plain; both are centred together using their combined
  // width.
  const Line line = {{std::string(build::kProductName), kBold}, {fmt::format("   v{}", build::kVersion), {}}};
  const int w = line_width(line);
  put_line(frame, area.x + std::max(0, (area.width - w) / 2), area.y, line, area.right());
}

// A popup area centred in the frame.
Rect popup_area(Rect frame, int percent, int height) {
  const int width = static_cast<int>(std::min<long>(static_cast<long>(frame.width) * percent, 65535) / 100);
  const int h = std::min(height, frame.height);
  return {(frame.width - width) / 2, frame.height > height ? (frame.height - height) / 2 : 0, width, h};
}

}  // namespace

// Negative sizes become 0, and one cell is kept for each column and row.
Frame::Frame(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), cells_(static_cast<size_t>(width_) * height_) {}

std::string Frame::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

// A fixed list of East Asian wide ranges and some emoji blocks count as 2 columns; everything
// else, including combining and zero-width characters, counts as 1.
int char_width(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
                    (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                    (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                    (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

Line label_value(std::string_view label, std::string_view value) {
  // The label is padded to 11 columns so the values line up; longer labels are not cut and push
  // their value right.
  return {{fmt::format("{:<11}", label), kDark}, {std::string(value), {}}};
}

Line toggle_item(std::string_view label, bool value, bool recommended) {
  return {{fmt::format("{:<30} ", label), {}},
          {value ? "ON " : "OFF", Style{value ? Color::Green : Color::DarkGray, true}},
          {fmt::format("   recommended {}", recommended ? "ON" : "OFF"), kDark}};
}

void draw(Frame& frame, const App& app) {
  const Rect all = frame.area();
  // Header 2, tabs 3, status 2, the body takes the rest; a window lower than
  // the fixed areas gives them its rows from the top.
  int left = all.height;
  const auto take = [&](int wanted) {
    const int got = std::min(wanted, std::max(0, left));
    left -= got;
    return got;
  };
  const int header_h = take(2);
  const int tabs_h = take(3);
  const int status_h = take(2);
  const int body_h = std::max(0, left);
  const Rect header{0, 0, all.width, header_h};
  const Rect tabs{0, header_h, all.width, tabs_h};
  const Rect body{0, header_h + tabs_h, all.width, body_h};
  const Rect status{0, body.bottom(), all.width, status_h};

  draw_header(frame, header);
  draw_tabs(frame, tabs, app.page);
  switch (app.page) {
    case Page::Overview:
      draw_overview(frame, body, app);
      break;
    case Page::Security:
      draw_security(frame, body, app);
      break;
    case Page::Access:
      draw_access(frame, body, app);
      break;
    case Page::Settings:
      draw_settings(frame, body, app);
      break;
  }
  // The status message goes before the key help; the text is wrapped with trim and centred, and
  // only the status area's rows are shown.
  const std::string status_text = app.status ? fmt::format("{}   {}", *app.status, kKeyHelp) : std::string(kKeyHelp);
  paragraph(frame, status, status_text, kDark, true, Align::Center);

  // The confirmation popup needs an available update as well as the mode; it is drawn after the
  // page so it covers it.
  if (app.mode == InputMode::ConfirmUpdate && app.update.available()) {
    const Rect area = popup_area(all, 78, 7);
    clear(frame, area);
    const Rect inner = block(frame, area, " Confirm CLI update ");
    paragraph(frame, inner,
              fmt::format("Update CLI and agent to v{}? Downloads use HTTPS with SHA-256 checksums. CLI archives do "
                          "not have detached updater signatures. Enter/Y installs; Esc/N cancels.",
                          app.update.version),
              {}, true, Align::Left);
  } else if (app.mode == InputMode::AddRoot) {
    const Rect area = popup_area(all, 70, 5);
    clear(frame, area);
    const Rect inner = block(frame, area, " Add project root \u00B7 Enter save \u00B7 Esc cancel ");
    // An empty input shows a dimmed hint. Typed input wraps without trim, so its spaces stay
    // visible in the popup's three inner rows.
    if (app.input.empty()) {
      paragraph(frame, inner, "Type an absolute path or ~/path", kDark, false, Align::Left);
    } else {
      paragraph(frame, inner, app.input, {}, false, Align::Left);
    }
  }
}

}  // namespace palix::cli
