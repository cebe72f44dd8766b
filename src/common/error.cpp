/*
 * Builds and formats `Error` chains. OS errors get errno text, and `report` renders the chain with
 * nested, indented causes.
 */
#include "common/error.h"

#include <fmt/format.h>

#include <cstring>

namespace palix {

std::string os_error_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

Error Error::os(int err) {
  Error error(os_error_text(err));
  error.os_errno_ = err;
  return error;
}

std::unexpected<Error> fail_os(int err) { return std::unexpected(Error::os(err)); }

const std::string& Error::message() const {
  // A default-constructed Error has no messages and yields this empty string.
  static const std::string empty;
  return messages_.empty() ? empty : messages_.front();
}

std::span<const std::string> Error::causes() const {
  if (messages_.size() <= 1) return {};
  return std::span<const std::string>(messages_).subspan(1);
}

std::string Error::chain(std::string_view separator) const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += separator;
    out += messages_[i];
  }
  return out;
}

namespace {
// Writes `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  bool first = true;
  // Using `<=` keeps a final empty line, so "a\n" with indent 4 gives "a\n    ".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) {
      out += '\n';
      out.append(indent, ' ');
    }
    out += line;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, message(), 0);
  out += '\n';
  auto rest = causes();
  if (!rest.empty()) {
    out += "\nCaused by:\n";
    // A single cause is indented by four spaces. With several causes, each gets a right-aligned
    // index, as in "    0: first", and its continuation lines are indented 7 spaces to align with
    // the text.
    if (rest.size() == 1) {
      out += "    ";
      append_indented(out, rest[0], 4);
      out += '\n';
    } else {
      for (size_t i = 0; i < rest.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, rest[i], 7);
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace palix
