#include "search/worker.h"

#include <algorithm>
#include <string_view>

#include "common/text.h"
#include "search/bounded_read.h"
#include "search/pattern.h"
#include "search/walker.h"
#include "security/protected_paths.h"
#include "security/secrets.h"

namespace palix::search {

namespace {

using protocol::FileKind;
using protocol::SearchStatus;

// The line at `line` with up to `context` lines before and after it, joined
// by "\n" without their line ends.
std::string preview_of(std::string_view text, const LineMatch& line, uint64_t context) {
  constexpr size_t npos = std::string_view::npos;
  size_t begin = line.begin;
  for (uint64_t k = 0; k < context && begin > 0; ++k) {
    // text[begin - 1] ends the line before; that line starts after the "\n" before it.
    size_t prev = begin >= 2 ? text.rfind('\n', begin - 2) : npos;
    begin = prev == npos ? 0 : prev + 1;
  }
  std::string out;
  uint64_t after = 0;
  for (size_t pos = begin;;) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == npos ? text.size() : nl;
    const size_t content_end = (nl != npos && end > pos && text[end - 1] == '\r') ? end - 1 : end;
    if (pos != begin) out += '\n';
    out.append(text.substr(pos, content_end - pos));
    if (pos >= line.begin && after++ == context) break;
    if (nl == npos || nl + 1 >= text.size()) break;  // nothing follows a final "\n"
    pos = nl + 1;
  }
  return out;
}

class Worker {
 public:
  Worker(const SearchSpec& spec, SearchShared& shared) : spec_(spec), shared_(shared) {}

  void run() {
    auto matcher = PatternMatcher::create(spec_.query, spec_.literal, spec_.ignore_case);
    if (!matcher) return set_error(shared_, matcher.error().message());
    auto globs = build_globs(spec_.file_globs);
    if (!globs) return set_error(shared_, globs.error().message());
    const security::PathProtection protection(spec_.job);
    const bool developer = spec_.job.profile == protocol::SecurityProfile::developer;

    DepthFirstWalker walk(spec_.root, {.include_hidden = spec_.include_hidden,
                                       .max_depth = static_cast<uint32_t>(std::min<uint64_t>(spec_.max_depth, 32)),
                                       .use_ignore_files = true,
                                       .global_excludes = spec_.global_excludes});
    while (auto item = walk.next()) {
      if (shared_.cancel.load()) return set_status(shared_, SearchStatus::stopped, false);
      if (!*item) return set_error(shared_, item->error().message());
      const WalkEntry& entry = **item;
      if (entry.path == spec_.root) continue;
      if (protection.is_blocked(entry.path)) continue;
      auto scanned = count_scanned(shared_);
      if (!scanned || *scanned > spec_.max_scanned) return set_status(shared_, SearchStatus::completed, true);

      if (entry.kind == FileKind::file && !globs->matches(entry.path)) continue;
      if (spec_.search_type == protocol::SearchType::files) {
        if (!matcher->matches(entry.name)) continue;
        protocol::SearchMatch match{.path = text::lossy_utf8(entry.path), .kind = entry.kind};
        if (!push_match(shared_, std::move(match), spec_.max_results)) {
          return set_status(shared_, SearchStatus::completed, true);
        }
      } else if (entry.kind == FileKind::file) {
        if (!search_content(entry.path, *matcher, developer)) {
          return set_status(shared_, SearchStatus::completed, true);
        }
      }
    }
    set_status(shared_, SearchStatus::completed, false);
  }

 private:
  // False when the result limit ended the search.
  bool search_content(std::string_view path_view, const PatternMatcher& matcher, bool developer) {
    path_.assign(path_view);
    // The entry was a regular file when listed; it is opened without following
    // a link and checked again on the descriptor, so a swap meanwhile is skipped.
    if (read_bounded(path_, kMaxContentFileBytes, content_) != BoundedRead::ok) return true;
    if (!text::is_valid_utf8(content_)) return true;
    const std::string_view text = content_;
    std::string display;
    bool keep_going = true;
    matcher.for_each_matching_line(text, [&](const LineMatch& line) {
      std::string preview = preview_of(text, line, spec_.context_lines);
      if (!developer && secrets::scan_authentication_secret(preview, path_)) return true;
      if (display.empty()) display = text::lossy_utf8(path_);
      protocol::SearchMatch match{
          .path = display, .kind = FileKind::file, .line_number = line.index + 1, .preview = std::move(preview)};
      keep_going = push_match(shared_, std::move(match), spec_.max_results);
      return keep_going;
    });
    return keep_going;
  }

  const SearchSpec& spec_;
  SearchShared& shared_;
  std::string path_;
  std::string content_;  // reused from file to file
};

}  // namespace

void run_search(const SearchSpec& spec, SearchShared& shared) {
  try {
    Worker(spec, shared).run();
  } catch (const std::exception& e) {
    set_error(shared, e.what());
  }
}

}  // namespace palix::search
