/*
 * Parses gitignore-style files into compiled glob rules and answers whether a relative path is
 * ignored, whitelisted or untouched; it also locates the user's global excludes file from git
 * configuration. `parse` compiles each line into its own rule and into one combined set used to
 * reject paths quickly, and `matched` then checks the rules from last to first.
 */
#include "search/ignore.h"

#include <cstdlib>

#include "common/text.h"
#include "search/bounded_read.h"

namespace palix::search {

namespace {

// Ignore files are small; a larger one is not honoured rather than read whole.
constexpr uint64_t kMaxIgnoreFileBytes = 16 * 1024 * 1024;

// Case-sensitive, with "*" stopping at "/" and backslash escapes enabled, as the gitignore dialect
// reads patterns.
constexpr security::GlobOptions kIgnoreGlobOptions{.case_insensitive = false,
                                                   .star_crosses_separator = false,
                                                   .backslash_escape = true,
                                                   .dialect = security::GlobDialect::gitignore};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string expand_home(std::string_view value, const std::string& home) {
  if (value == "~") return home;
  // Only "~" alone or a leading "~/" expands: with home "/h", "~/x" becomes "/h/x", while
  // "~user/x" is returned unchanged.
  if (value.starts_with("~/")) return home + std::string(value.substr(1));
  return std::string(value);
}

// The value of `core.excludesFile` in one git configuration text, if set
// (the last assignment wins). Only what this key needs of the format is read.
std::optional<std::string> excludes_file_setting(std::string_view config) {
  std::optional<std::string> found;
  bool in_core = false;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = text::trim_ascii(config.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without "]" yields an empty section name, so it leaves the core section.
      std::string section = text::ascii_lower(text::trim_ascii(line.substr(1, close == line.npos ? 0 : close - 1)));
      in_core = section == "core";
      if (close == line.npos) continue;
      line = text::trim_ascii(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::equals_ignore_ascii_case(text::trim_ascii(line.substr(0, eq)), "excludesfile")) continue;
    std::string_view raw = text::trim_ascii(line.substr(eq + 1));
    std::string value;
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Double quotes toggle quoting and are dropped; inside them "#" and ";" do not start a
      // comment.
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        value += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    // Each assignment overwrites the earlier one, so the last one in the text wins.
    found = std::string(text::trim_ascii(value));
  }
  return found;
}

}  // namespace

std::optional<IgnoreLine> parse_ignore_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // Before the markers are read: "build/ " is a directory pattern.
  line = security::trim_gitignore_trailing_spaces(line);
  IgnoreLine out;
  if (line.starts_with('!')) {
    out.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    out.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  // A pattern without "/" matches a name at any depth; with one, it is
  // anchored to the ignore file's directory (a leading "/" only says so).
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with('/')) line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  out.glob = anchored ? std::string(line) : "**/" + std::string(line);
  return out;
}

IgnoreFile IgnoreFile::parse(std::string_view content) {
  IgnoreFile file;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  security::GlobSetBuilder all(kIgnoreGlobOptions);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    auto line = parse_ignore_line(content.substr(pos, end - pos));
    pos = end + 1;
    if (!line) continue;
    const std::string_view glob = line->glob;
    // A line whose glob does not compile on its own, or is refused by the combined builder, is
    // dropped, so the kept rules and the combined set hold the same globs.
    auto compiled = security::GlobSet::compile(std::span<const std::string_view>(&glob, 1), kIgnoreGlobOptions);
    if (!compiled) continue;
    if (!all.add(glob)) continue;
    file.rules_.push_back({std::move(*compiled), line->negated, line->dir_only});
  }
  if (auto any = all.build()) file.any_ = std::move(*any);
  return file;
}

std::optional<IgnoreFile> IgnoreFile::load(const std::string& path, Links links) {
  std::string content;
  // Any result of the bounded read other than `ok` yields no ignore file at all.
  if (read_bounded(path, kMaxIgnoreFileBytes, content, links) != BoundedRead::ok) return std::nullopt;
  return parse(content);
}

IgnoreMatch IgnoreFile::matched(std::string_view relative, bool is_dir) const {
  if (rules_.empty() || !any_.matches(relative)) return IgnoreMatch::none;
  // Rules are tried from the last line up, so a later line overrides an earlier one: with "*.log"
  // then "!keep.log", keep.log is whitelisted.
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->dir_only && !is_dir) continue;
    if (rule->glob.matches(relative)) return rule->negated ? IgnoreMatch::whitelist : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

std::optional<std::string> global_excludes_path() {
  auto home = env("HOME");
  if (!home) return std::nullopt;
  // XDG_CONFIG_HOME falls back to $HOME/.config when unset or empty.
  const std::string xdg = env("XDG_CONFIG_HOME").value_or(*home + "/.config");
  std::optional<std::string> setting;
  std::string content;
  // Both configs are read in this order, so a setting found in ~/.gitconfig replaces one from the
  // XDG config.
  const std::string configs[] = {xdg + "/git/config", *home + "/.gitconfig"};
  for (const std::string& config : configs) {
    if (read_bounded(config, kMaxIgnoreFileBytes, content, Links::follow) != BoundedRead::ok) continue;
    if (auto value = excludes_file_setting(content)) setting = std::move(value);
  }
  if (setting) {
    // An explicitly empty setting disables the global file instead of falling back to the default
    // path.
    if (setting->empty()) return std::nullopt;
    std::string path = expand_home(*setting, *home);
    // A path that is still relative after "~" expansion is not used.
    if (!path.starts_with('/')) return std::nullopt;
    return path;
  }
  return xdg + "/git/ignore";
}

}  // namespace palix::search
