#pragma once
// What the terminal user interface shows: every frame is drawn from the `App`
// into an off-screen grid of cells, which the session hands to the terminal
// (only changed cells are written there). Drawing never changes the `App` and
// never writes files; it reads the host only for the workspace doctor's
// summary and the presence of the identity file.
//
//   Frame frame(80, 24);
//   draw(frame, app);
//   frame.at(0, 0).symbol;   // "", " " or one character

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/tui_state.h"

namespace palix::cli {

enum class Color : uint8_t { Default, Cyan, Green, DarkGray };

struct Style {
  Color fg = Color::Default;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Cell {
  /// One character in UTF-8; empty for the second column of a wide character.
  std::string symbol = " ";
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

/// A grid of cells, blank to begin with.
class Frame {
 public:
  Frame(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  Cell& at(int x, int y) { return cells_[static_cast<size_t>(y) * width_ + x]; }
  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y) * width_ + x]; }
  /// The characters of row `y`, wide characters once.
  std::string row_text(int y) const;

 private:
  int width_;
  int height_;
  std::vector<Cell> cells_;
};

/// A piece of a line with one style.
struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

/// Columns a character takes: 2 for wide East Asian characters, else 1.
int char_width(char32_t c);

/// The label padded to 11 columns in dark grey, then the value.
Line label_value(std::string_view label, std::string_view value);
/// A toggle row: label padded to 30 and a space, "ON " or "OFF", then the
/// recommended value.
Line toggle_item(std::string_view label, bool value, bool recommended);

/// Renders one full frame.
void draw(Frame& frame, const App& app);

}  // namespace palix::cli
