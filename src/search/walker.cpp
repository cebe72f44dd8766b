/*
 * Walks a directory tree depth first for the search worker, keeping a stack of frames whose
 * listings are read whole on entry. Ignore rules are collected per directory as it is entered, and
 * once for every ancestor of the root; `ignored` consults them deepest first. next() yields the
 * root, then any directory it returns is entered on the following call, so a directory always
 * precedes its own contents. The string `path` is reused for each entry and backs the views that
 * are returned.
 */
#include "search/walker.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/text.h"
#include "search/bounded_read.h"
#include "search/directory.h"
#include "search/ignore.h"
#include "security/safe_open.h"

namespace palix::search {

namespace {

// Bounds the read of a ".git" file or a "commondir" file, each of which holds a single path.
constexpr uint64_t kMaxGitFileBytes = 64 * 1024;

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // Adds a "/" only when `dir` lacks one, so join("/", "a") gives "/a", not "//a".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

Error path_error(std::string_view path, int err) {
  // The path is rendered lossily so the message stays valid text even for non-UTF-8 names.
  return Error(fmt::format("{}: {}", text::lossy_utf8(path), os_error_text(err)));
}

// "a/b/../c" as "a/c": the link-refusing opener takes no ".." component.
std::string normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// Unlike the walk itself, stat follows symbolic links, so a broken link counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The repository's git directory for a working tree whose ".git" is at
// `dot_git`: the directory itself, or the one a "gitdir: " file names; for a
// linked worktree, its common directory (where "info/exclude" lives).
std::optional<std::string> common_git_dir(const std::string& dir, const std::string& dot_git) {
  std::string git_dir;
  // A ".git" directory is the git directory itself. A ".git" file, as git writes for linked
  // worktrees and submodules, points elsewhere.
  if (is_directory(dot_git)) {
    git_dir = dot_git;
  } else {
    std::string content;
    if (read_bounded(dot_git, kMaxGitFileBytes, content) != BoundedRead::ok) return std::nullopt;
    const std::string_view whole = content;
    // Only the first line counts. "gitdir:" is 7 bytes, so substr(7) leaves the path to trim.
    std::string_view line = text::trim_ascii(whole.substr(0, whole.find('\n')));
    if (!line.starts_with("gitdir:")) return std::nullopt;
    std::string_view target = text::trim_ascii(line.substr(7));
    if (target.empty()) return std::nullopt;
    // A relative target is resolved against the working tree: "gitdir: ../x/.git" under "/r/w"
    // gives "/r/w/../x/.git", normalised to "/r/x/.git".
    git_dir = normal(target.starts_with('/') ? std::string(target) : join(dir, target));
  }
  std::string common;
  // A readable, non-empty "commondir" leads to the shared directory, with relative paths resolved
  // against the git dir. Otherwise the git dir itself is used.
  if (read_bounded(join(git_dir, "commondir"), kMaxGitFileBytes, common) == BoundedRead::ok) {
    std::string_view target = text::trim_ascii(common);
    if (!target.empty()) return normal(target.starts_with('/') ? std::string(target) : join(git_dir, target));
  }
  return git_dir;
}

}  // namespace

struct DepthFirstWalker::Impl {
  // The ignore rules of one directory.
  struct Rules {
    std::string dir;
    std::optional<IgnoreFile> dot_ignore;
    std::optional<IgnoreFile> gitignore;
    std::optional<IgnoreFile> exclude;  // the repository's info/exclude, at its top
    bool has_git = false;               // holds ".git" or ".jj"
    bool inside_repo = false;           // this directory or one above is a repository's top

    bool any_file() const { return dot_ignore || gitignore || exclude; }
  };

  // A directory being walked: its listing, read whole when entered.
  struct Frame {
    Rules rules;
    uint32_t depth = 0;
    DirectoryEntries entries;
    size_t next = 0;
  };

  std::string root;
  WalkOptions options;
  std::vector<Rules> parents;  // the root's ancestors, outermost first
  std::optional<IgnoreFile> global;
  std::vector<Frame> stack;
  size_t frames_with_rules = 0;  // frames and parents that hold an ignore file
  bool root_done = false;
  std::optional<std::pair<std::string, uint32_t>> descend;  // a directory to enter next
  std::string path;                                         // the entry last yielded

  Impl(std::string r, WalkOptions o) : root(std::move(r)), options(std::move(o)) {
    // With ignore files off, `parents` stays empty and no rule file is ever read.
    if (options.use_ignore_files) load_parents();
  }

  // Loads only the files the caller saw and counts this directory once if any of them loaded; for
  // frames, pop undoes the count. A ".jj" marks a repository top but loads no exclude file.
  void load_rules(Rules& rules, bool has_dot_ignore, bool has_gitignore, bool has_dot_git, bool has_dot_jj) {
    if (has_dot_ignore) rules.dot_ignore = IgnoreFile::load(join(rules.dir, ".ignore"));
    if (has_gitignore) rules.gitignore = IgnoreFile::load(join(rules.dir, ".gitignore"));
    rules.has_git = has_dot_git || has_dot_jj;
    if (has_dot_git) {
      if (auto git_dir = common_git_dir(rules.dir, join(rules.dir, ".git"))) {
        rules.exclude = IgnoreFile::load(join(*git_dir, "info/exclude"));
      }
    }
    if (rules.any_file()) ++frames_with_rules;
  }

  void load_parents() {
    // "/a/b/root" has the parents "/", "/a", "/a/b".
    std::vector<std::string> dirs;
    // Collects every prefix that ends before a "/", deepest first. The bound slash > 0 leaves the
    // leading "/" to the next line. For root "/a" the loop adds nothing and only "/" is pushed;
    // for root "/" the list stays empty.
    for (size_t slash = root.rfind('/'); slash != std::string::npos && slash > 0; slash = root.rfind('/', slash - 1)) {
      dirs.push_back(root.substr(0, slash));
    }
    if (root != "/") dirs.push_back("/");
    bool inside = false;
    // Goes outermost first so that `inside` carries a repository top down to every parent below
    // it.
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
      Rules rules;
      rules.dir = *dir;
      // Parents are never listed, so their ignore files and markers are probed with stat.
      load_rules(rules, exists(join(*dir, ".ignore")), exists(join(*dir, ".gitignore")), exists(join(*dir, ".git")),
                 exists(join(*dir, ".jj")));
      inside = inside || rules.has_git;
      rules.inside_repo = inside;
      parents.push_back(std::move(rules));
    }
    if (options.global_excludes) global = IgnoreFile::load(*options.global_excludes, Links::follow);
  }

  // The repository state around the directory being entered: the top frame, or for the root
  // itself, the nearest parent.
  bool parent_inside_repo() const {
    if (!stack.empty()) return stack.back().rules.inside_repo;
    return !parents.empty() && parents.back().inside_repo;
  }

  // Reads the directory `dir` whole and pushes it.
  Result<void> enter(const std::string& dir, uint32_t depth) {
    auto entries = read_directory(dir);
    // A read error without an OS code is reported as EIO. No frame is pushed, so the walk resumes
    // with the enclosing frame's next entry.
    if (!entries) return fail(path_error(dir, entries.error().os_error().value_or(EIO)));
    Frame frame;
    frame.rules.dir = dir;
    frame.depth = depth;
    frame.entries = std::move(*entries);
    if (options.use_ignore_files) {
      bool dot_ignore = false, gitignore = false, dot_git = false, dot_jj = false;
      for (const auto& item : frame.entries.items) {
        std::string_view name = frame.entries.name(item);
        // Only dot names can be ignore files or repository markers, so every other name is
        // skipped.
        if (name.front() != '.') continue;
        dot_ignore = dot_ignore || name == ".ignore";
        gitignore = gitignore || name == ".gitignore";
        dot_git = dot_git || name == ".git";
        dot_jj = dot_jj || name == ".jj";
      }
      load_rules(frame.rules, dot_ignore, gitignore, dot_git, dot_jj);
      // Computed before the push, so parent_inside_repo still sees the enclosing frame.
      frame.rules.inside_repo = parent_inside_repo() || frame.rules.has_git;
    }
    stack.push_back(std::move(frame));
    return {};
  }

  void pop() {
    // Keeps frames_with_rules in step with the stack, which lets `ignored` return early.
    if (stack.back().rules.any_file()) --frames_with_rules;
    stack.pop_back();
  }

  static std::string_view relative_to(std::string_view full, const std::string& dir) {
    // With "/" there is no separator to skip: "/a/b" relative to "/" is "a/b", and relative to
    // "/a" it is "b".
    if (dir == "/") return full.substr(1);
    return full.substr(dir.size() + 1);
  }

  // Whether the ignore rules leave `full` out: the deepest ".ignore" that has
  // an opinion decides, else the deepest ".gitignore" up to the repository's
  // top, else its info/exclude, else the global excludes (git rules only
  // inside a repository).
  bool ignored(std::string_view full, bool is_dir) const {
    const bool inside_repo = stack.back().rules.inside_repo;
    // Fast path: no ignore file is loaded anywhere, and the global excludes do not apply here.
    if (frames_with_rules == 0 && !(inside_repo && global)) return false;
    IgnoreMatch by_ignore = IgnoreMatch::none, by_git = IgnoreMatch::none, by_exclude = IgnoreMatch::none;
    const Rules* top = nullptr;  // the repository's top directory
    bool saw_git = false;
    // Each kind keeps the first answer it finds, deepest first. Git rules above the first
    // repository top are never read, and `top` records that top so the global file is matched
    // relative to it.
    auto visit = [&](const Rules& rules) {
      if (!rules.any_file() && !rules.has_git) return;
      std::string_view relative = relative_to(full, rules.dir);
      if (by_ignore == IgnoreMatch::none && rules.dot_ignore) by_ignore = rules.dot_ignore->matched(relative, is_dir);
      if (inside_repo && !saw_git) {
        if (by_git == IgnoreMatch::none && rules.gitignore) by_git = rules.gitignore->matched(relative, is_dir);
        if (by_exclude == IgnoreMatch::none && rules.exclude) by_exclude = rules.exclude->matched(relative, is_dir);
      }
      if (rules.has_git && !saw_git) {
        top = &rules;
        saw_git = true;
      }
    };
    // Frames run from the deepest, the back of the stack, up to the root, then the root's parents
    // from nearest to outermost.
    for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame) visit(frame->rules);
    for (auto rules = parents.rbegin(); rules != parents.rend(); ++rules) visit(*rules);
    IgnoreMatch decided = by_ignore;
    if (decided == IgnoreMatch::none) decided = by_git;
    if (decided == IgnoreMatch::none) decided = by_exclude;
    if (decided == IgnoreMatch::none && inside_repo && global && top) {
      decided = global->matched(relative_to(full, top->dir), is_dir);
    }
    // Only an explicit ignore leaves the entry out; any other answer keeps it.
    return decided == IgnoreMatch::ignore;
  }

  std::optional<Result<WalkEntry>> next() {
    if (!root_done) {
      root_done = true;
      path = root;
      struct stat st {};
      protocol::FileKind kind = protocol::FileKind::directory;
      // The root is never checked against the ignore rules. If lstat fails, it is still reported
      // as a directory.
      if (::lstat(root.c_str(), &st) == 0) kind = kind_of_type(type_of_mode(st.st_mode));
      // With max_depth 0 only the root is yielded; otherwise the root is entered on the next call.
      if (options.max_depth > 0) descend.emplace(root, 0);
      return WalkEntry{path, path, 0, kind};
    }
    if (descend) {
      auto [dir, depth] = std::move(*descend);
      descend.reset();
      if (auto entered = enter(dir, depth); !entered) return std::unexpected(std::move(entered.error()));
    }
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next >= frame.entries.items.size()) {
        pop();
        continue;
      }
      // The index advances before any skip or early return, so each entry is taken exactly once.
      DirectoryEntries::Item& item = frame.entries.items[frame.next++];
      std::string_view name = frame.entries.name(item);
      // A hidden directory is skipped here, before it could be entered, so nothing under it
      // appears.
      if (!options.include_hidden && name.front() == '.') continue;
      path.assign(frame.rules.dir);
      if (!path.ends_with('/')) path += '/';
      path += name;
      // When the listing gives no type, lstat fills it in without following links and caches it in
      // the item. A failing lstat returns an error, and that entry is dropped.
      if (item.type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path_error(path, errno));
        item.type = type_of_mode(st.st_mode);
      }
      const bool is_dir = item.type == DT_DIR;
      if (options.use_ignore_files && ignored(path, is_dir)) continue;
      const uint32_t depth = frame.depth + 1;
      // Only a real directory is entered, never a link to one, and it is entered on the next call.
      // With max_depth 2, a directory at depth 1 is entered; one at depth 2 is yielded but not
      // entered.
      if (is_dir && depth < options.max_depth) descend.emplace(path, depth);
      std::string_view full = path;
      // The name is the tail of `path`, so both views end when `path` is next rewritten.
      return WalkEntry{full, full.substr(full.size() - name.size()), depth, kind_of_type(item.type)};
    }
    return std::nullopt;
  }
};

DepthFirstWalker::DepthFirstWalker(std::string root, WalkOptions options)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(options))) {}

DepthFirstWalker::~DepthFirstWalker() = default;

std::optional<Result<WalkEntry>> DepthFirstWalker::next() { return impl_->next(); }

}  // namespace palix::search
