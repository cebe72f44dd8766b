#pragma once
// The glob compiler of the program, to RE2 (linear-time matching, so no
// pattern or path can make a match slow). Protected paths, search globs and
// ignore files (in git's dialect, below) all compile through here.
//
//   GlobOptions options{.case_insensitive = true, .star_crosses_separator = true};
//   auto set = GlobSet::compile(std::vector<std::string>{"**/*.pem", "**/.env"}, options);
//   if (!set) return fail(set.error());
//   bool hit = set->matches("/home/u/.env");  // true
//
// Syntax:
//   *        any run of characters ("/" excluded unless `star_crosses_separator`)
//   ?        any one character (same rule for "/")
//   [abc]    one character of the class; ranges "a-z"; "[!...]" or "[^...]"
//            negates; a "]" right after the opening (or the negation mark) and a
//            "-" first or last are literal. Without `star_crosses_separator`
//            a negated class never matches "/". An unclosed "[" is an error.
//   {a,b}    one of the alternatives (not nested; empty alternatives dropped;
//            an unclosed "{" or an unopened "}" is an error; "," outside braces
//            is literal).
//   **       only as a whole path component, else an error ("a**b"):
//              leading "**/"   any leading components, none, or a leading "/"
//              middle  "/**/"  one or more separators with anything between
//              trailing "/**"  everything below a directory, not the directory
//              alone   "**"    anything
//   \c       the character c literally, when `backslash_escape` is on; a
//            dangling "\" is an error. Off: "\" is an ordinary character.
// A pattern matches the whole text. Matching treats a line feed like any other
// character, so a file name holding one cannot slip past a pattern. Patterns
// must be valid UTF-8; text that is not is matched after each invalid sequence
// became U+FFFD.
//
// The gitignore dialect (`GlobDialect::gitignore`, for ignore files only) reads
// a pattern as git does, byte by byte:
//   *, ?     as above, over bytes ("?" is one byte of a multi-byte character)
//   **       a run of two or more stars that is a whole path component, as
//            above; any other run of stars is one "*"
//   [...]    a set of bytes: "!" or "^" negates; "]" first is literal; "\"
//            escapes; "a-c" is a range (a reversed one holds only its first
//            byte; a "-" first, last, or right after a range or a class is
//            literal); "[:name:]" is one of the POSIX classes alnum, alpha,
//            blank, cntrl, digit, graph, lower, print, punct, space, upper,
//            xdigit (ASCII only); "[:" without its ":]" is a literal "[".
//            Unless `star_crosses_separator`, a set never matches "/".
//   {a,b}    literal characters
//   \c       the byte c literally (always; a dangling "\" is an error)
//   spaces   unescaped trailing spaces are dropped (`trim_gitignore_trailing_spaces`);
//            tabs and escaped spaces stay
// An unknown class name or an unclosed "[" is an error: git never matches
// such a pattern. Text is matched as the bytes it is. Letter case always
// counts in this dialect (`case_insensitive` is refused).

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace re2 {
class RE2;
}

namespace palix::security {

enum class GlobDialect {
  /// The program's own: UTF-8 characters, "{a,b}" alternatives.
  shared,
  /// Git's ignore-file patterns (see above).
  gitignore,
};

struct GlobOptions {
  /// Letter case ignored (Unicode simple case folding).
  bool case_insensitive = false;
  /// "*", "?" and negated classes may match "/".
  bool star_crosses_separator = false;
  /// "\" escapes the next character (always so in the gitignore dialect).
  bool backslash_escape = true;
  GlobDialect dialect = GlobDialect::shared;
};

/// A gitignore pattern without its unescaped trailing spaces, as git reads a
/// line: a\<space> keeps its escaped space, a\\<space> loses its space (the
/// backslash is the escaped character). The gitignore dialect applies it to
/// every pattern; an ignore-file reader applies it first, before it looks for
/// a trailing "/".
std::string_view trim_gitignore_trailing_spaces(std::string_view pattern);

/// Translates one glob into RE2 syntax, to be matched against the whole text
/// with the set's options (case folding and dot-matches-newline are options of
/// the compiled set, not part of the returned text).
Result<std::string> glob_to_regex(std::string_view glob, const GlobOptions& options);

/// A compiled set of globs: one RE2 for the whole set, so a match costs one
/// linear scan whatever the number of patterns. Cheap to copy (shared, immutable)
/// and safe to match from many threads. An empty set matches nothing.
class GlobSet {
 public:
  GlobSet() = default;

  /// Compiles every glob with the same options; the first glob that does not
  /// translate, or a set that RE2 cannot build, is an error.
  static Result<GlobSet> compile(std::span<const std::string> globs, const GlobOptions& options);
  static Result<GlobSet> compile(std::span<const std::string_view> globs, const GlobOptions& options);

  /// True when any glob of the set matches the whole of `text`.
  bool matches(std::string_view text) const;

  bool empty() const { return regex_ == nullptr; }

 private:
  friend class GlobSetBuilder;
  std::shared_ptr<const re2::RE2> regex_;
  bool bytes_ = false;  // the gitignore dialect: text matched as raw bytes
};

/// Collects globs one at a time (so a caller can skip or count the ones that
/// fail to translate) and builds one `GlobSet` from them.
class GlobSetBuilder {
 public:
  explicit GlobSetBuilder(GlobOptions options) : options_(options) {}

  /// Translates `glob` and keeps it; a glob that does not translate is not kept.
  Result<void> add(std::string_view glob);

  /// Compiles the kept globs into one set (an empty set when none were kept).
  Result<GlobSet> build() const;

 private:
  GlobOptions options_;
  std::string below_any_prefix_;  // globs that began with "**/", without it
  std::string anchored_;          // every other glob
  size_t count_ = 0;
};

}  // namespace palix::security
