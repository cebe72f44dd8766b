#include "search/pattern.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstring>

#include "common/text.h"
#include "jobs/lower_case.h"

namespace palix::search {

namespace {

RE2::Options regex_options(bool ignore_case) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!ignore_case);
  options.set_log_errors(false);
  return options;
}

// Whether a query may be searched for in a whole text with "^" and "$"
// meaning line starts and ends. Text anchors, quoting and inline flag groups
// (which could switch the line mode off) keep the line-by-line search.
bool whole_text_safe(std::string_view query) {
  for (std::string_view unsafe : {"\\A", "\\z", "\\Q", "(?"}) {
    if (query.find(unsafe) != std::string_view::npos) return false;
  }
  return true;
}

// The position just past the line that starts at `begin`, and the line's end
// without its "\n" or "\r\n".
struct LineBounds {
  size_t content_end;
  size_t next;
};
LineBounds bounds_of(std::string_view text, size_t begin) {
  const void* nl = std::memchr(text.data() + begin, '\n', text.size() - begin);
  if (!nl) return {text.size(), text.size()};
  size_t end = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
  size_t content_end = (end > begin && text[end - 1] == '\r') ? end - 1 : end;
  return {content_end, end + 1};
}

uint64_t count_newlines(std::string_view text, size_t from, size_t to) {
  uint64_t count = 0;
  const char* p = text.data() + from;
  const char* end = text.data() + to;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!nl) break;
    ++count;
    p = static_cast<const char*>(nl) + 1;
  }
  return count;
}

}  // namespace

Result<PatternMatcher> PatternMatcher::create(std::string_view query, bool literal, bool ignore_case) {
  PatternMatcher matcher;
  if (literal) {
    matcher.needle_ = ignore_case ? jobs::lower_case(query) : std::string(query);
    matcher.lowered_ = ignore_case;
    return matcher;
  }
  const RE2::Options options = regex_options(ignore_case);
  const std::string pattern(query);
  auto line_re = std::make_shared<const RE2>(pattern, options);
  if (!line_re->ok()) return fail(fmt::format("invalid search regex: {}", line_re->error()));
  matcher.line_re_ = std::move(line_re);
  if (whole_text_safe(query)) {
    auto whole = std::make_shared<const RE2>("(?m)(?:" + pattern + ")", options);
    if (whole->ok()) {
      matcher.whole_re_ = std::move(whole);
      matcher.whole_needs_lf_only_ = query.find('$') != std::string_view::npos;
    }
  }
  return matcher;
}

bool PatternMatcher::matches_valid(std::string_view text) const {
  if (line_re_) return RE2::PartialMatch(text, *line_re_);
  if (!lowered_) return text.find(needle_) != std::string_view::npos;
  std::string lowered;
  jobs::append_lower_case(text, lowered);
  return lowered.find(needle_) != std::string::npos;
}

bool PatternMatcher::absent_from(std::string_view bytes) const {
  if (line_re_ || lowered_) return false;
  return ::memmem(bytes.data(), bytes.size(), needle_.data(), needle_.size()) == nullptr;
}

bool PatternMatcher::matches(std::string_view text) const {
  if (text::is_valid_utf8(text)) return matches_valid(text);
  return matches_valid(text::lossy_utf8(text));
}

void PatternMatcher::for_each_matching_line(std::string_view text,
                                            const std::function<bool(const LineMatch&)>& visit) const {
  if (lowered_) return for_each_lowered_line(text, visit);
  const bool literal = !line_re_;
  const bool whole = literal || (whole_re_ && !(whole_needs_lf_only_ && text.find("\r\n") != std::string_view::npos));
  uint64_t index = 0;  // the number of "\n" before `counted`
  size_t counted = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = pos;
    if (whole) {
      // The next hit anywhere from here on; only its line is then judged.
      size_t hit;
      if (literal) {
        const void* found = ::memmem(text.data() + pos, text.size() - pos, needle_.data(), needle_.size());
        if (!found) return;
        hit = static_cast<size_t>(static_cast<const char*>(found) - text.data());
      } else {
        re2::StringPiece match;
        if (!whole_re_->Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) return;
        hit = static_cast<size_t>(match.data() - text.data());
        if (hit >= text.size() && text.back() == '\n') return;  // no line follows a final "\n"
      }
      const void* nl = hit > pos ? ::memrchr(text.data() + pos, '\n', hit - pos) : nullptr;
      begin = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : pos;
    }
    const LineBounds line = bounds_of(text, begin);
    if (matches_valid(text.substr(begin, line.content_end - begin))) {
      index += count_newlines(text, counted, begin);
      counted = begin;
      if (!visit(LineMatch{index, begin, line.content_end})) return;
    }
    pos = line.next;
  }
}

// Lower-casing keeps every "\n" and "\r" and makes none, and no character's
// lower-casing looks across a line end, so the text is lower-cased in blocks
// of whole lines and a hit's line in a block is the line of the same number
// in the original block.
void PatternMatcher::for_each_lowered_line(std::string_view text,
                                           const std::function<bool(const LineMatch&)>& visit) const {
  if (needle_.find('\n') != std::string::npos) return;  // no line can hold it
  constexpr size_t kBlockBytes = 64 * 1024;
  std::string lowered;
  uint64_t block_first_line = 0;
  for (size_t block = 0; block < text.size();) {
    size_t block_end = text.size();
    if (text.size() - block > kBlockBytes) {
      const void* nl = std::memchr(text.data() + block + kBlockBytes, '\n', text.size() - block - kBlockBytes);
      if (nl) block_end = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    const std::string_view original = text.substr(block, block_end - block);
    lowered.clear();
    jobs::append_lower_case(original, lowered);
    // Both cursors stand at the start of the same line.
    size_t lowered_line = 0, original_line = 0;
    uint64_t index = block_first_line;
    for (size_t pos = 0; pos < lowered.size();) {
      const void* found = ::memmem(lowered.data() + pos, lowered.size() - pos, needle_.data(), needle_.size());
      if (!found) break;
      const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - lowered.data());
      const void* nl = hit > pos ? ::memrchr(lowered.data() + pos, '\n', hit - pos) : nullptr;
      const size_t begin = nl ? static_cast<size_t>(static_cast<const char*>(nl) - lowered.data()) + 1 : pos;
      const LineBounds line = bounds_of(lowered, begin);
      if (hit + needle_.size() <= line.content_end) {
        // Bring the original cursor to the same line.
        for (; lowered_line < begin; ++index) {
          lowered_line = bounds_of(lowered, lowered_line).next;
          original_line = bounds_of(original, original_line).next;
        }
        const LineBounds found_line = bounds_of(original, original_line);
        if (!visit(LineMatch{index, block + original_line, block + found_line.content_end})) return;
      }
      pos = line.next;
    }
    block_first_line += count_newlines(text, block, block_end);
    block = block_end;
  }
}

Result<security::GlobSet> build_globs(std::span<const std::string> globs) {
  constexpr security::GlobOptions options{
      .case_insensitive = false, .star_crosses_separator = true, .backslash_escape = true};
  security::GlobSetBuilder builder(options);
  if (globs.empty()) {
    if (auto added = builder.add("**/*"); !added) {
      return fail(fmt::format("invalid default glob: {}", added.error().message()));
    }
  }
  for (const auto& glob : globs) {
    if (auto added = builder.add(glob); !added) {
      // The compiler's message names the glob itself; keep only its reason.
      std::string_view reason = added.error().message();
      const std::string own_prefix = fmt::format("invalid glob {}: ", text::debug_quote(glob));
      if (reason.starts_with(own_prefix)) reason.remove_prefix(own_prefix.size());
      return fail(fmt::format("invalid file glob {}: {}", text::debug_quote(glob), reason));
    }
  }
  auto set = builder.build();
  if (!set) return fail(fmt::format("invalid file glob set: {}", set.error().message()));
  return std::move(*set);
}

}  // namespace palix::search
