// Applying a patch's edits: each edit replaces the non-overlapping, leftmost
// first occurrences of its `old` text in the text as the edits before it left
// it. The text is kept as a list of pieces (stretches of the original text or
// of an edit's `new` text), so that an edit neither copies the whole text nor
// scans it again: the occurrences of every `old` text in the original are
// found in one pass per anchor byte before the first edit, and each edit only
// searches the few bytes around the pieces that earlier edits put in. The
// result is built once, at the end. Edits that would need too many pieces or
// too many candidate checks go the plain way: scan, then rebuild, per edit.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>

#include "files/filesystem_files.h"
#include "files/mutations.h"

namespace palix::files {

namespace {

std::unexpected<ReadFailure> refuse(std::string text) { return std::unexpected(ReadFailure::message(std::move(text))); }

// Counts of each byte value in a text, to pick the rarest byte of a needle.
using ByteCounts = std::array<uint64_t, 256>;

ByteCounts count_bytes(std::string_view text) {
  ByteCounts counts{};
  for (unsigned char c : text) ++counts[c];
  return counts;
}

// The offset in `needle` of its rarest byte by `counts`.
size_t anchor_of(std::string_view needle, const ByteCounts& counts) {
  size_t anchor = 0;
  for (size_t i = 1; i < needle.size(); ++i) {
    if (counts[static_cast<unsigned char>(needle[i])] < counts[static_cast<unsigned char>(needle[anchor])]) anchor = i;
  }
  return anchor;
}

// Offsets of the non-overlapping occurrences of `needle`, leftmost first.
// Candidates come from memchr of the needle's rarest byte (by `counts`),
// each verified whole; when candidates turn out mostly false, the rest of
// the text is searched with memmem, so no text makes the scan quadratic.
std::vector<size_t> occurrences(std::string_view text, std::string_view needle, const ByteCounts& counts) {
  std::vector<size_t> found;
  const size_t n = needle.size();
  const size_t anchor = anchor_of(needle, counts);
  const char key = needle[anchor];
  size_t pos = 0;
  uint64_t misses = 0;
  while (pos + n <= text.size()) {
    if (misses > 64 + pos / 32) {
      const void* hit = ::memmem(text.data() + pos, text.size() - pos, needle.data(), n);
      if (!hit) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      found.push_back(at);
      pos = at + n;
      continue;
    }
    const size_t last = text.size() - n + anchor;  // the last place the key can sit
    const void* hit = std::memchr(text.data() + pos + anchor, key, last - (pos + anchor) + 1);
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - anchor;
    if (std::memcmp(text.data() + at, needle.data(), n) == 0) {
      found.push_back(at);
      pos = at + n;
    } else {
      ++misses;
      pos = at + 1;
    }
  }
  return found;
}

// The checks and messages every edit shares, whichever way it is applied.
struct EditChecks {
  const std::string* batch_target;

  Mutation<void> valid(const protocol::TextPatchEdit& edit) const {
    if (edit.old_text.empty()) return refuse("patch old text must not be empty");
    if (edit.expected_occurrences == 0) return refuse("expected_occurrences must be at least 1");
    return {};
  }

  Mutation<void> count(const protocol::TextPatchEdit& edit, size_t found) const {
    if (found == edit.expected_occurrences) return {};
    if (batch_target) {
      return refuse(fmt::format("patch precondition failed for {}: expected {} occurrence(s), found {}",
                                path_string(*batch_target), edit.expected_occurrences, found));
    }
    return refuse(fmt::format("patch precondition failed: expected {} occurrence(s), found {}",
                              edit.expected_occurrences, found));
  }

  // The size of the text after the edit, known before anything is built.
  Mutation<size_t> size_after(const protocol::TextPatchEdit& edit, size_t current, size_t found) const {
    const unsigned __int128 size = static_cast<unsigned __int128>(current) -
                                   static_cast<unsigned __int128>(found) * edit.old_text.size() +
                                   static_cast<unsigned __int128>(found) * edit.new_text.size();
    if (size > kMaxPatchResultBytes) {
      if (batch_target) {
        return refuse(
            fmt::format("patch result exceeds {} byte limit: {}", kMaxPatchResultBytes, path_string(*batch_target)));
      }
      return refuse(fmt::format("patch result exceeds {} byte limit", kMaxPatchResultBytes));
    }
    return static_cast<size_t>(size);
  }
};

void add_replacements(PatchedText& out, uint64_t count) {
  const uint64_t room = std::numeric_limits<uint64_t>::max() - out.replacements;
  out.replacements += std::min(room, count);
}

// The plain way: for each edit, scan the whole current text, then replace
// (in place when the lengths agree, else into a new text).
Mutation<void> apply_plainly(PatchedText& out, std::span<const protocol::TextPatchEdit> edits,
                             const EditChecks& checks) {
  // Byte counts of the text as it stands now: close enough for later texts,
  // since they only steer the search.
  const ByteCounts counts = count_bytes(out.text);
  for (const auto& edit : edits) {
    if (auto ok = checks.valid(edit); !ok) return ok;
    auto found = occurrences(out.text, edit.old_text, counts);
    if (auto ok = checks.count(edit, found.size()); !ok) return ok;
    auto size = checks.size_after(edit, out.text.size(), found.size());
    if (!size) return std::unexpected(size.error());
    if (edit.new_text.size() == edit.old_text.size()) {
      for (size_t at : found) out.text.replace(at, edit.new_text.size(), edit.new_text);
    } else {
      std::string next;
      next.reserve(*size);
      size_t from = 0;
      for (size_t at : found) {
        next.append(out.text, from, at - from);
        next.append(edit.new_text);
        from = at + edit.old_text.size();
      }
      next.append(out.text, from, std::string::npos);
      out.text = std::move(next);
    }
    add_replacements(out, edit.expected_occurrences);
  }
  return {};
}

// Limits of the piece list: past them the remaining edits go the plain way.
constexpr size_t kMaxPieces = 1 << 16;
// Candidate checks and occurrences allowed to the first pass, per byte of text.
constexpr size_t kFirstPassWorkPerByte = 4;
constexpr size_t kMaxOriginalOccurrences = 1 << 20;

// A stretch of the current text: bytes of the original text (`original`
// set; `data` then points into it) or of an edit's `new` text.
struct Piece {
  const char* data;
  size_t size;
  bool original;
};

// Every occurrence, overlapping ones included, of each distinct `old` text of
// `edits` in `text`, by one memchr pass per distinct anchor byte. Empty when
// the pass would cost more than the plain way could.
std::optional<std::map<std::string_view, std::vector<size_t>>> original_occurrences(
    std::string_view text, std::span<const protocol::TextPatchEdit> edits, const ByteCounts& counts) {
  struct Needle {
    std::string_view text;
    size_t anchor;
    std::vector<size_t>* found;
  };
  std::map<std::string_view, std::vector<size_t>> occurrences;
  std::array<std::vector<Needle>, 256> by_anchor;
  for (const auto& edit : edits) {
    if (edit.old_text.empty() || edit.old_text.size() > text.size()) continue;
    auto [it, inserted] = occurrences.try_emplace(edit.old_text);
    if (!inserted) continue;
    const size_t anchor = anchor_of(edit.old_text, counts);
    by_anchor[static_cast<unsigned char>(edit.old_text[anchor])].push_back({edit.old_text, anchor, &it->second});
  }
  // Each candidate costs one comparison per needle of its anchor byte.
  uint64_t work = 0;
  for (size_t c = 0; c < 256; ++c) work += counts[c] * by_anchor[c].size();
  if (work > kFirstPassWorkPerByte * text.size() + 4096) return std::nullopt;
  size_t total = 0;
  for (size_t c = 0; c < 256; ++c) {
    const auto& needles = by_anchor[c];
    if (needles.empty()) continue;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
      const char* hit = static_cast<const char*>(std::memchr(p, static_cast<int>(c), static_cast<size_t>(end - p)));
      if (!hit) break;
      const size_t at = static_cast<size_t>(hit - text.data());
      for (const auto& needle : needles) {
        if (at < needle.anchor || at - needle.anchor + needle.text.size() > text.size()) continue;
        const size_t start = at - needle.anchor;
        if (std::memcmp(text.data() + start, needle.text.data(), needle.text.size()) == 0) {
          needle.found->push_back(start);
          if (++total > kMaxOriginalOccurrences) return std::nullopt;
        }
      }
      p = hit + 1;
    }
  }
  // Each list is in order: a needle's starts are its anchor hits less a fixed offset.
  return occurrences;
}

// The text as pieces, with the start of each piece in the current text.
class PieceText {
 public:
  explicit PieceText(std::string_view original) : original_(original) {
    if (!original.empty()) pieces_.push_back({original.data(), original.size(), true});
    size_ = original.size();
  }

  size_t size() const { return size_; }
  size_t piece_count() const { return pieces_.size(); }

  // Every occurrence of `needle` (overlapping ones included) in the current
  // text, in order: from `in_original` (all its occurrences in the original)
  // those lying inside one original piece, plus those found by searching the
  // bytes around every inserted piece and every seam between two original
  // pieces.
  std::vector<size_t> find_all(std::string_view needle, const std::vector<size_t>& in_original) const {
    const size_t n = needle.size();
    std::vector<size_t> inside;
    std::vector<size_t> starts(pieces_.size());
    // Occurrences within original pieces; those pieces keep the original order.
    size_t pos = 0, next = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& piece = pieces_[i];
      starts[i] = pos;
      if (piece.original) {
        const size_t from = static_cast<size_t>(piece.data - original_.data());
        while (next < in_original.size() && in_original[next] < from) ++next;
        for (size_t k = next; k < in_original.size() && in_original[k] + n <= from + piece.size; ++k) {
          inside.push_back(pos + (in_original[k] - from));
        }
      }
      pos += piece.size;
    }
    // Windows that any other occurrence lies in, merged where they meet.
    std::vector<std::pair<size_t, size_t>> windows;
    auto add_window = [&](size_t from, size_t to) {
      from = from > n - 1 ? from - (n - 1) : 0;
      to = std::min(size_, to + (n - 1));
      if (to - from < n) return;
      if (!windows.empty() && from <= windows.back().second) {
        windows.back().second = std::max(windows.back().second, to);
      } else {
        windows.emplace_back(from, to);
      }
    };
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (!pieces_[i].original) {
        add_window(starts[i], starts[i] + pieces_[i].size);
      } else if (i > 0 && pieces_[i - 1].original) {
        add_window(starts[i], starts[i]);
      }
    }
    std::vector<size_t> around;
    std::string bytes;
    for (const auto& [from, to] : windows) {
      bytes.clear();
      copy_range(from, to, starts, bytes);
      for (size_t at = 0; at + n <= bytes.size();) {
        const void* hit = ::memmem(bytes.data() + at, bytes.size() - at, needle.data(), n);
        if (!hit) break;
        const size_t offset = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
        const size_t start = from + offset;
        if (!inside_original_piece(start, n, starts)) around.push_back(start);
        at = offset + 1;
      }
    }
    std::vector<size_t> all(inside.size() + around.size());
    std::merge(inside.begin(), inside.end(), around.begin(), around.end(), all.begin());
    return all;
  }

  // Replaces `n` bytes at each of `at` (sorted, non-overlapping) by `text`.
  void replace(const std::vector<size_t>& at, size_t n, std::string_view text, size_t new_size) {
    std::vector<Piece> out;
    out.reserve(pieces_.size() + 2 * at.size());
    size_t pos = 0;  // start of pieces_[i] in the current text
    size_t i = 0;
    size_t skip = 0;  // bytes of pieces_[i] already consumed
    auto take = [&](size_t upto) {
      // Copies the pieces up to position `upto` (exclusive) into `out`.
      while (pos + skip < upto) {
        const Piece& p = pieces_[i];
        const size_t room = p.size - skip;
        const size_t want = std::min(room, upto - (pos + skip));
        out.push_back({p.data + skip, want, p.original});
        skip += want;
        if (skip == p.size) pos += p.size, skip = 0, ++i;
      }
    };
    auto drop = [&](size_t count) {
      while (count > 0) {
        const Piece& p = pieces_[i];
        const size_t room = p.size - skip;
        const size_t gone = std::min(room, count);
        skip += gone;
        count -= gone;
        if (skip == p.size) pos += p.size, skip = 0, ++i;
      }
    };
    for (size_t start : at) {
      take(start);
      drop(n);
      if (!text.empty()) out.push_back({text.data(), text.size(), false});
    }
    take(size_);
    pieces_ = std::move(out);
    size_ = new_size;
  }

  std::string flatten() const {
    std::string out;
    out.resize_and_overwrite(size_, [&](char* buffer, size_t) {
      size_t pos = 0;
      for (const Piece& p : pieces_) {
        std::memcpy(buffer + pos, p.data, p.size);
        pos += p.size;
      }
      return pos;
    });
    return out;
  }

 private:
  size_t piece_at(size_t position, const std::vector<size_t>& starts) const {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), position) - starts.begin()) - 1;
  }

  void copy_range(size_t from, size_t to, const std::vector<size_t>& starts, std::string& out) const {
    for (size_t i = piece_at(from, starts); i < pieces_.size() && starts[i] < to; ++i) {
      const size_t a = std::max(from, starts[i]);
      const size_t b = std::min(to, starts[i] + pieces_[i].size);
      out.append(pieces_[i].data + (a - starts[i]), b - a);
    }
  }

  bool inside_original_piece(size_t start, size_t n, const std::vector<size_t>& starts) const {
    const size_t i = piece_at(start, starts);
    return pieces_[i].original && start + n <= starts[i] + pieces_[i].size;
  }

  std::string_view original_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// The leftmost-first, non-overlapping choice among all occurrences.
std::vector<size_t> leftmost_non_overlapping(const std::vector<size_t>& all, size_t n) {
  std::vector<size_t> chosen;
  size_t free_from = 0;
  for (size_t at : all) {
    if (at < free_from) continue;
    chosen.push_back(at);
    free_from = at + n;
  }
  return chosen;
}

}  // namespace

Mutation<PatchedText> apply_edits(std::string_view text, std::span<const protocol::TextPatchEdit> edits,
                                  const std::string* batch_target) {
  const EditChecks checks{batch_target};
  PatchedText out;
  const ByteCounts counts = count_bytes(text);
  auto original = original_occurrences(text, edits, counts);
  if (!original) {
    out.text = std::string(text);
    if (auto ok = apply_plainly(out, edits, checks); !ok) return std::unexpected(ok.error());
    return out;
  }
  PieceText pieces(text);
  static const std::vector<size_t> none;
  size_t done = 0;
  for (const auto& edit : edits) {
    if (pieces.piece_count() > kMaxPieces) break;
    if (auto ok = checks.valid(edit); !ok) return std::unexpected(ok.error());
    auto listed = original->find(edit.old_text);
    auto all = pieces.find_all(edit.old_text, listed == original->end() ? none : listed->second);
    auto found = leftmost_non_overlapping(all, edit.old_text.size());
    if (auto ok = checks.count(edit, found.size()); !ok) return std::unexpected(ok.error());
    auto size = checks.size_after(edit, pieces.size(), found.size());
    if (!size) return std::unexpected(size.error());
    pieces.replace(found, edit.old_text.size(), edit.new_text, *size);
    add_replacements(out, edit.expected_occurrences);
    ++done;
  }
  out.text = pieces.flatten();
  if (done < edits.size()) {
    if (auto ok = apply_plainly(out, edits.subspan(done), checks); !ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace palix::files
