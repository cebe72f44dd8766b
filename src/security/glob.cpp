#include "security/glob.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <bitset>

#include "common/text.h"

namespace palix::security {

namespace {

// Regex forms of "**" as a whole component.
constexpr std::string_view kLeadingAny = "(?:/?|.*/)";  // "**/" at the start
constexpr std::string_view kMiddleAny = "(?:/|/.*/)";   // "/**/"
constexpr std::string_view kTrailingAny = "/.*";        // "/**" at the end
constexpr std::string_view kAnything = ".*";            // "**" alone

Error glob_error(std::string_view glob, std::string_view what) {
  return Error(fmt::format("invalid glob {}: {}", text::debug_quote(glob), what));
}

void append_literal_byte(std::string& out, unsigned char c) {
  if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '_') {
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\x{{{:02x}}}", c);
  } else {
    out += '\\';
    out += static_cast<char>(c);
  }
}

class Translator {
 public:
  Translator(std::string_view glob, const GlobOptions& options) : glob_(glob), options_(options) {}

  Result<std::string> run() {
    if (options_.dialect == GlobDialect::gitignore) {
      if (options_.case_insensitive) {
        return fail(glob_error(glob_, "letter case always counts in the gitignore dialect"));
      }
      return run_gitignore();
    }
    if (!text::is_valid_utf8(glob_)) return fail(glob_error(glob_, "not valid UTF-8"));
    const size_t n = glob_.size();
    size_t i = 0;
    while (i < n) {
      char c = glob_[i];
      switch (c) {
        case '*':
          if (i + 1 < n && glob_[i + 1] == '*') {
            auto next = double_star(i + 2);
            if (!next) return fail(std::move(next.error()));
            i = *next;
          } else {
            emit(options_.star_crosses_separator ? ".*" : "[^/]*");
            ++i;
          }
          break;
        case '?':
          emit(options_.star_crosses_separator ? "." : "[^/]");
          ++i;
          break;
        case '[': {
          auto next = char_class(i + 1);
          if (!next) return fail(std::move(next.error()));
          i = *next;
          break;
        }
        case '{':
          if (in_braces_) return fail(glob_error(glob_, "nested alternatives are not supported"));
          in_braces_ = true;
          braces_at_component_start_ = at_component_start_;
          alternatives_.clear();
          start_alternative();
          ++i;
          break;
        case ',':
          if (in_braces_) {
            start_alternative();
          } else {
            literal(i);
          }
          ++i;
          break;
        case '}':
          if (!in_braces_) return fail(glob_error(glob_, "\"}\" without an opening \"{\""));
          close_braces();
          ++i;
          break;
        case '\\':
          if (options_.backslash_escape) {
            if (i + 1 >= n) return fail(glob_error(glob_, "dangling \"\\\""));
            i = literal(i + 1);
          } else {
            i = literal(i);
          }
          break;
        default:
          i = literal(i);
          break;
      }
    }
    if (in_braces_) return fail(glob_error(glob_, "unclosed \"{\""));
    return std::move(out_);
  }

 private:
  // Git's reading: bytes, no alternatives, sets with POSIX classes, runs of
  // stars that are "**" only as a whole component, no trailing spaces.
  Result<std::string> run_gitignore() {
    glob_ = trim_gitignore_trailing_spaces(glob_);
    const size_t n = glob_.size();
    size_t i = 0;
    while (i < n) {
      const char c = glob_[i];
      if (c == '*') {
        size_t end = i;
        while (end < n && glob_[end] == '*') ++end;
        if (end - i >= 2 && at_component_start_ && (end == n || glob_[end] == '/')) {
          auto next = double_star(end);
          if (!next) return fail(std::move(next.error()));
          i = *next;
        } else {
          emit(options_.star_crosses_separator ? ".*" : "[^/]*");
          i = end;
        }
      } else if (c == '?') {
        emit(options_.star_crosses_separator ? "." : "[^/]");
        ++i;
      } else if (c == '[') {
        auto next = git_class(i + 1);
        if (!next) return fail(std::move(next.error()));
        i = *next;
      } else if (c == '\\') {
        if (i + 1 >= n) return fail(glob_error(glob_, "dangling \"\\\""));
        literal_byte(i + 1);
        i += 2;
      } else {
        literal_byte(i);
        ++i;
      }
    }
    return std::move(out_);
  }

  void literal_byte(size_t i) {
    const auto c = static_cast<unsigned char>(glob_[i]);
    if (c >= 0x80) {
      out_ += fmt::format("\\x{{{:02x}}}", c);
    } else {
      append_literal_byte(out_, c);
    }
    at_component_start_ = c == '/';
    after_slash_ = c == '/';
  }

  // A git set whose body starts at `pos` (just after "["); returns the index
  // after its "]". The set is built as bytes and written out as ranges.
  Result<size_t> git_class(size_t pos) {
    const size_t n = glob_.size();
    std::bitset<256> set;
    bool negate = false;
    if (pos < n && (glob_[pos] == '!' || glob_[pos] == '^')) {
      negate = true;
      ++pos;
    }
    int previous = -1;  // the byte a "-" would start a range from
    bool first = true;
    auto byte_at = [&](size_t at) { return static_cast<unsigned char>(glob_[at]); };
    for (;;) {
      if (pos >= n) return fail(glob_error(glob_, "unclosed \"[\""));
      const unsigned char c = byte_at(pos);
      if (c == ']' && !first) {
        ++pos;
        break;
      }
      first = false;
      if (c == '\\') {
        if (++pos >= n) return fail(glob_error(glob_, "unclosed \"[\""));
        previous = byte_at(pos++);
        set.set(static_cast<size_t>(previous));
      } else if (c == '-' && previous >= 0 && pos + 1 < n && glob_[pos + 1] != ']') {
        pos += 1;
        if (glob_[pos] == '\\' && ++pos >= n) return fail(glob_error(glob_, "unclosed \"[\""));
        const int last = byte_at(pos++);
        for (int b = previous; b <= last; ++b) set.set(static_cast<size_t>(b));
        previous = -1;
      } else if (c == '[' && pos + 1 < n && glob_[pos + 1] == ':') {
        const size_t name_start = pos + 2;
        const size_t close = glob_.find(']', name_start);
        if (close == std::string_view::npos) return fail(glob_error(glob_, "unclosed \"[\""));
        if (close > name_start && glob_[close - 1] == ':') {
          const std::string_view name = glob_.substr(name_start, close - 1 - name_start);
          if (!add_posix_class(name, set)) {
            return fail(glob_error(glob_, fmt::format("unknown character class {}", text::debug_quote(name))));
          }
          previous = -1;
          pos = close + 1;
        } else {
          // No ":]" before the next "]": the "[" is a member and the ":" is dropped.
          set.set('[');
          previous = '[';
          pos = name_start;
        }
      } else {
        set.set(c);
        previous = c;
        ++pos;
      }
    }
    if (negate) set.flip();
    if (!options_.star_crosses_separator) set.reset('/');
    emit(byte_set_regex(set));
    return pos;
  }

  // The POSIX classes as git's matcher reads them: ASCII only, and "space" is
  // tab, line feed, carriage return and space.
  static bool add_posix_class(std::string_view name, std::bitset<256>& set) {
    struct Range {
      unsigned char low, high;
    };
    struct Class {
      std::string_view name;
      std::array<Range, 4> ranges;  // unused ones are {0, 0} after the first
    };
    static constexpr Class kClasses[] = {
        {"alnum", {{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}}},
        {"alpha", {{{'A', 'Z'}, {'a', 'z'}}}},
        {"blank", {{{'\t', '\t'}, {' ', ' '}}}},
        {"cntrl", {{{0x00, 0x1f}, {0x7f, 0x7f}}}},
        {"digit", {{{'0', '9'}}}},
        {"graph", {{{0x21, 0x7e}}}},
        {"lower", {{{'a', 'z'}}}},
        {"print", {{{0x20, 0x7e}}}},
        {"punct", {{{0x21, 0x2f}, {0x3a, 0x40}, {0x5b, 0x60}, {0x7b, 0x7e}}}},
        {"space", {{{'\t', '\n'}, {'\r', '\r'}, {' ', ' '}}}},
        {"upper", {{{'A', 'Z'}}}},
        {"xdigit", {{{'0', '9'}, {'A', 'F'}, {'a', 'f'}}}},
    };
    for (const Class& c : kClasses) {
      if (c.name != name) continue;
      for (size_t r = 0; r < c.ranges.size(); ++r) {
        if (r > 0 && c.ranges[r].high == 0) break;
        for (int b = c.ranges[r].low; b <= c.ranges[r].high; ++b) set.set(static_cast<size_t>(b));
      }
      return true;
    }
    return false;
  }

  // A set of bytes as a Latin-1 class; an empty set matches nothing.
  static std::string byte_set_regex(const std::bitset<256>& set) {
    if (set.none()) return "[^\\x00-\\x{ff}]";
    std::string out = "[";
    for (size_t b = 0; b < 256;) {
      if (!set.test(b)) {
        ++b;
        continue;
      }
      size_t last = b;
      while (last + 1 < 256 && set.test(last + 1)) ++last;
      out += fmt::format("\\x{{{:02x}}}", b);
      if (last != b) out += fmt::format("-\\x{{{:02x}}}", last);
      b = last + 1;
    }
    out += ']';
    return out;
  }

  std::string& current() { return in_braces_ ? alternatives_.back() : out_; }

  void emit(std::string_view regex) {
    current() += regex;
    at_component_start_ = false;
    after_slash_ = false;
  }

  // Copies the character (a whole UTF-8 sequence) at `i` literally; returns the next index.
  size_t literal(size_t i) {
    size_t end = i;
    text::decode_at(glob_, end);
    for (size_t k = i; k < end; ++k) append_literal_byte(current(), static_cast<unsigned char>(glob_[k]));
    bool slash = glob_[i] == '/';
    at_component_start_ = slash;
    after_slash_ = slash;
    return end;
  }

  // "**" (or, in git's dialect, a longer run of stars) that ends at `j`: must
  // be a whole component. Returns the index after it.
  Result<size_t> double_star(size_t j) {
    const size_t n = glob_.size();
    bool slash_next = j < n && glob_[j] == '/';
    bool at_end = j == n || (in_braces_ && (glob_[j] == ',' || glob_[j] == '}'));
    if (!at_component_start_ || !(slash_next || at_end)) {
      return fail(glob_error(glob_, "\"**\" must be a whole path component"));
    }
    std::string& out = current();
    std::string_view regex;
    if (slash_next) {
      if (after_slash_) out.pop_back();
      regex = after_slash_ ? kMiddleAny : kLeadingAny;
      ++j;
    } else {
      if (after_slash_) out.pop_back();
      regex = after_slash_ ? kTrailingAny : kAnything;
    }
    out += regex;
    at_component_start_ = slash_next;
    after_slash_ = false;
    return j;
  }

  void start_alternative() {
    alternatives_.emplace_back();
    at_component_start_ = braces_at_component_start_;
    after_slash_ = false;
  }

  void close_braces() {
    in_braces_ = false;
    std::string group = "(?:";
    bool first = true;
    for (const auto& alternative : alternatives_) {
      if (alternative.empty()) continue;
      if (!first) group += '|';
      group += alternative;
      first = false;
    }
    group += ')';
    emit(group);
  }

  // One member of a class at `pos` (escape honoured); advances `pos`.
  Result<char32_t> class_member(size_t& pos) {
    if (options_.backslash_escape && glob_[pos] == '\\') {
      ++pos;
      if (pos >= glob_.size()) return fail(glob_error(glob_, "unclosed \"[\""));
    }
    return text::decode_at(glob_, pos);
  }

  // A class whose body starts at `pos` (just after "["); returns the index after "]".
  Result<size_t> char_class(size_t pos) {
    const size_t n = glob_.size();
    bool negate = false;
    if (pos < n && (glob_[pos] == '!' || glob_[pos] == '^')) {
      negate = true;
      ++pos;
    }
    std::string body;
    bool first = true;
    for (;;) {
      if (pos >= n) return fail(glob_error(glob_, "unclosed \"[\""));
      if (glob_[pos] == ']' && !first) {
        ++pos;
        break;
      }
      first = false;
      auto low = class_member(pos);
      if (!low) return fail(std::move(low.error()));
      char32_t high = *low;
      if (pos + 1 < n && glob_[pos] == '-' && glob_[pos + 1] != ']') {
        ++pos;
        auto end = class_member(pos);
        if (!end) return fail(std::move(end.error()));
        if (*end < *low) return fail(glob_error(glob_, "character range out of order"));
        high = *end;
      }
      body += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(*low));
      if (high != *low) body += fmt::format("-\\x{{{:x}}}", static_cast<uint32_t>(high));
    }
    std::string regex = negate ? "[^" : "[";
    regex += body;
    if (negate && !options_.star_crosses_separator) regex += '/';
    regex += ']';
    emit(regex);
    return pos;
  }

  std::string_view glob_;
  const GlobOptions& options_;
  std::string out_;
  std::vector<std::string> alternatives_;
  bool in_braces_ = false;
  bool braces_at_component_start_ = false;
  bool at_component_start_ = true;  // a "**" may start here
  bool after_slash_ = false;        // the last thing emitted is a literal "/"
};

}  // namespace

std::string_view trim_gitignore_trailing_spaces(std::string_view pattern) {
  size_t keep = pattern.size();
  bool in_spaces = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == ' ') {
      if (!in_spaces) keep = i;
      in_spaces = true;
      continue;
    }
    in_spaces = false;
    // A backslash keeps the character after it, a space too; a dangling one
    // leaves the pattern as it is.
    if (c == '\\' && ++i >= pattern.size()) return pattern;
  }
  return in_spaces ? pattern.substr(0, keep) : pattern;
}

Result<std::string> glob_to_regex(std::string_view glob, const GlobOptions& options) {
  return Translator(glob, options).run();
}

Result<void> GlobSetBuilder::add(std::string_view glob) {
  auto regex = glob_to_regex(glob, options_);
  if (!regex) return fail(std::move(regex.error()));
  // Globs that start with "**/" share one copy of that prefix: a set of many
  // such globs then keeps one leading loop instead of one per glob, which
  // keeps RE2's DFA states small (with a prefix each, a few hundred globs
  // outgrow the DFA's memory and matching falls back to a much slower engine).
  bool leading = std::string_view(*regex).starts_with(kLeadingAny);
  std::string& group = leading ? below_any_prefix_ : anchored_;
  if (!group.empty()) group += '|';
  group += "(?:";
  group += std::string_view(*regex).substr(leading ? kLeadingAny.size() : 0);
  group += ')';
  ++count_;
  return {};
}

Result<GlobSet> GlobSetBuilder::build() const {
  GlobSet set;
  if (count_ == 0) return set;
  std::string combined;
  if (!below_any_prefix_.empty()) {
    combined += kLeadingAny;
    combined += "(?:";
    combined += below_any_prefix_;
    combined += ')';
  }
  if (!anchored_.empty()) {
    if (!combined.empty()) combined += '|';
    combined += anchored_;
  }
  const bool bytes = options_.dialect == GlobDialect::gitignore;
  RE2::Options re2_options;
  // Git compares bytes: each byte of a pattern and of a path is one Latin-1
  // character to RE2, so "?" and sets take single bytes as git's matcher does.
  re2_options.set_encoding(bytes ? RE2::Options::EncodingLatin1 : RE2::Options::EncodingUTF8);
  re2_options.set_case_sensitive(!options_.case_insensitive);
  re2_options.set_dot_nl(true);
  re2_options.set_never_capture(true);
  // Only whether the whole text matches is asked, never where a match ends:
  // leftmost-longest gives the same answer with a smaller, faster DFA.
  re2_options.set_longest_match(true);
  re2_options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(combined, re2_options);
  if (!regex->ok()) return fail(fmt::format("glob set does not compile: {}", regex->error()));
  set.regex_ = std::move(regex);
  set.bytes_ = bytes;
  return set;
}

namespace {
template <class String>
Result<GlobSet> compile_all(std::span<const String> globs, const GlobOptions& options) {
  GlobSetBuilder builder(options);
  for (const auto& glob : globs) {
    if (auto added = builder.add(glob); !added) return fail(std::move(added.error()));
  }
  return builder.build();
}
}  // namespace

Result<GlobSet> GlobSet::compile(std::span<const std::string> globs, const GlobOptions& options) {
  return compile_all(globs, options);
}

Result<GlobSet> GlobSet::compile(std::span<const std::string_view> globs, const GlobOptions& options) {
  return compile_all(globs, options);
}

bool GlobSet::matches(std::string_view text) const {
  if (!regex_) return false;
  if (bytes_ || text::is_valid_utf8(text)) return RE2::FullMatch(text, *regex_);
  return RE2::FullMatch(text::lossy_utf8(text), *regex_);
}

}  // namespace palix::security
