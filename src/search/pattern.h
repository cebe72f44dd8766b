#pragma once
// What a search looks for: the query as a literal or a regular expression
// (RE2: linear time, so no query can pin a worker); and the file-glob gate.
// With letter case ignored, a literal is found in the full Unicode
// lower-casing of the text (jobs/lower_case.h), the needle lower-cased alike;
// a regular expression folds case as RE2 does (Unicode simple case folding).
//
//   auto matcher = PatternMatcher::create("todo", /*literal=*/true, /*ignore_case=*/true);
//   if (!matcher) return fail(matcher.error());   // "invalid search regex: ..."
//   matcher->matches("// TODO: later");          // true
//   matcher->for_each_matching_line(content, [](const LineMatch& line) { ...; return true; });

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "security/glob.h"

namespace re2 {
class RE2;
}

namespace palix::search {

/// One line of a text that matched: its index (from 0) and where it lies,
/// without its line end ("\n", or "\r\n").
struct LineMatch {
  uint64_t index = 0;
  size_t begin = 0;
  size_t end = 0;
};

class PatternMatcher {
 public:
  /// A literal never fails; a regular expression that does not compile fails
  /// with "invalid search regex: {}" and the engine's description.
  static Result<PatternMatcher> create(std::string_view query, bool literal, bool ignore_case);

  /// An unanchored search of `text` (any bytes; invalid UTF-8 is read as U+FFFD).
  bool matches(std::string_view text) const;

  /// True when no line of `bytes` can match, whatever their encoding: a
  /// letter-case-sensitive literal that does not occur in them. False when
  /// that cannot be told without reading them as text. A search skips such
  /// a file without checking it is UTF-8 first.
  bool absent_from(std::string_view bytes) const;

  /// Calls `visit` for every line of `text` (valid UTF-8) that `matches`, in
  /// order, until it returns false. Lines end at "\n" (a "\r" right before it
  /// is not part of the line); a last line without "\n" counts; nothing
  /// follows a final "\n". The text is searched as a whole and only lines that
  /// hold a hit are looked at on their own.
  void for_each_matching_line(std::string_view text, const std::function<bool(const LineMatch&)>& visit) const;

 private:
  PatternMatcher() = default;
  bool matches_valid(std::string_view text) const;
  void for_each_lowered_line(std::string_view text, const std::function<bool(const LineMatch&)>& visit) const;

  // A literal; lower-cased when `lowered_`, and then searched for in the
  // lower-cased text.
  std::string needle_;
  bool lowered_ = false;
  std::shared_ptr<const re2::RE2> line_re_;   // the query as given, per line
  std::shared_ptr<const re2::RE2> whole_re_;  // the same over a whole text: "^"/"$" at line ends
  bool whole_needs_lf_only_ = false;          // `whole_re_` misses a "$" before "\r\n"
};

/// The file-glob gate: the globs as one set (case-sensitive, "*" and "?" also
/// match "/"), or "**/*" when there are none. Fails with "invalid file glob
/// {:?}: {}", "invalid default glob: {}" or "invalid file glob set: {}".
Result<security::GlobSet> build_globs(std::span<const std::string> globs);

}  // namespace palix::search
