#pragma once
// Ignore files (".ignore", ".gitignore", a repository's "info/exclude" and the
// user's global excludes) read with git's rules, so that a search skips what
// `git status` and `git check-ignore` treat as ignored.
//
//   auto rules = IgnoreFile::parse("*.o\n!keep.o\nbuild/\n");
//   rules.matched("src/a.o", false);   // IgnoreMatch::ignore
//   rules.matched("keep.o", false);    // IgnoreMatch::whitelist
//   rules.matched("build", true);      // IgnoreMatch::ignore
//
// Syntax (as git reads it): blank lines and lines starting with "#" are
// skipped; a "\r" before the line end and then unescaped trailing spaces are
// dropped (tabs stay); "!" negates; a trailing "/" matches directories only; a
// pattern with a "/" at its start or in its middle is anchored to the file's
// directory, any other pattern matches a name at any depth. The pattern itself
// is compiled in the glob compiler's gitignore dialect (security/glob.h):
// bytes, "*", "?" and sets that never match "/", POSIX classes, "**" as a
// whole component crossing directories, braces literal, "\" escaping. Letter
// case counts. Within one file the last matching line decides. A line that
// does not compile is skipped, as git never matches it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/bounded_read.h"
#include "security/glob.h"

namespace palix::search {

enum class IgnoreMatch { none, ignore, whitelist };

class IgnoreFile {
 public:
  IgnoreFile() = default;

  /// The rules of one ignore file's content.
  static IgnoreFile parse(std::string_view content);

  /// Reads and parses the file at `path` (absolute); nothing when it is missing,
  /// unreadable, not a regular file, too large, or (unless `links` is
  /// `follow`, as for the user's own global excludes) a symbolic link.
  static std::optional<IgnoreFile> load(const std::string& path, Links links = Links::refuse);

  /// How the last matching rule judges `relative` (the path below the file's
  /// directory, "/"-separated, no leading "/").
  IgnoreMatch matched(std::string_view relative, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    security::GlobSet glob;
    bool negated = false;
    bool dir_only = false;
  };
  std::vector<Rule> rules_;
  security::GlobSet any_;  // every rule at once: most paths match none
};

/// One line of an ignore file turned into a glob of the gitignore dialect,
/// with its flags; nothing for blank lines, comments and lines with no pattern.
struct IgnoreLine {
  std::string glob;
  bool negated = false;
  bool dir_only = false;
};
std::optional<IgnoreLine> parse_ignore_line(std::string_view line);

/// The user's global excludes file as git finds it: `core.excludesFile` from
/// "$XDG_CONFIG_HOME/git/config" (or "~/.config/git/config") and then
/// "~/.gitconfig" (the later wins), else "$XDG_CONFIG_HOME/git/ignore" (or
/// "~/.config/git/ignore"). Nothing without a home directory. The
/// configuration files are read through symbolic links (dotfile managers link
/// them), never blocking on a FIFO and only up to a size limit.
std::optional<std::string> global_excludes_path();

}  // namespace palix::search
