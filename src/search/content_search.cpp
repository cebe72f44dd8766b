#include "search/content_search.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "search/bounded_read.h"
#include "search/walker.h"
#include "security/secrets.h"

namespace palix::search {

namespace {

using protocol::FileKind;
using protocol::SearchStatus;

// Calls `visit` with each line of the preview of the line at `line`: the
// line with up to `context` lines before and after it, without their line ends.
template <class Visit>
void for_each_preview_line(std::string_view text, const LineMatch& line, uint64_t context, Visit&& visit) {
  constexpr size_t npos = std::string_view::npos;
  size_t begin = line.begin;
  for (uint64_t k = 0; k < context && begin > 0; ++k) {
    // text[begin - 1] ends the line before; that line starts after the "\n" before it.
    size_t prev = begin >= 2 ? text.rfind('\n', begin - 2) : npos;
    begin = prev == npos ? 0 : prev + 1;
  }
  uint64_t after = 0;
  for (size_t pos = begin;;) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == npos ? text.size() : nl;
    const size_t content_end = (nl != npos && end > pos && text[end - 1] == '\r') ? end - 1 : end;
    visit(text.substr(pos, content_end - pos));
    if (pos >= line.begin && after++ == context) break;
    if (nl == npos || nl + 1 >= text.size()) break;  // nothing follows a final "\n"
    pos = nl + 1;
  }
}

// The size of the preview of the line at `line`: its lines joined by "\n".
size_t preview_size(std::string_view text, const LineMatch& line, uint64_t context) {
  size_t size = 0, lines = 0;
  for_each_preview_line(text, line, context, [&](std::string_view piece) {
    size += piece.size();
    ++lines;
  });
  return size + lines - 1;
}

// The preview of the line at `line`, built in storage of its exact `size`
// (from `preview_size`): a preview waits, counted at that size, until it is
// reported, and one grown line by line would hold up to twice as much.
std::string preview_of(std::string_view text, const LineMatch& line, uint64_t context, size_t size) {
  std::string out;
  out.reserve(size);
  bool first = true;
  for_each_preview_line(text, line, context, [&](std::string_view piece) {
    if (!first) out += '\n';
    first = false;
    out.append(piece);
  });
  return out;
}

// What a match of `path_size` and `preview_size` bytes holds.
size_t match_bytes(size_t path_size, size_t preview_size) {
  return sizeof(protocol::SearchMatch) + path_size + preview_size;
}

// Admitted files are handed to the readers a few at a time: waking a
// sleeping reader costs the walk more than reading a small file. Where files
// are few, one waits no longer than the walk of a few more entries.
constexpr uint64_t kPublishBatch = 8;
constexpr uint64_t kPublishSteps = 64;
// How long a reader that has caught up with the walk looks for more before
// it sleeps.
constexpr auto kReaderSpin = std::chrono::microseconds(50);
// A reader's buffer larger than this (1 MiB) is given back after its file.
constexpr size_t kKeptBufferBytes = 1024 * 1024;

// Tells the core that this thread is waiting in a loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The cores this process may run on (fewer than the machine's when its
// affinity is narrowed, as in a container).
unsigned available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

unsigned thread_count(unsigned asked) {
  const unsigned count = asked != 0 ? asked : available_cores();
  return std::clamp(count, 1u, kMaxContentThreads);
}

// The window is a ring of records numbered in walk order. The worker writes
// record n into the ring, publishes it (with a few more) by moving
// `published_` past it, and reports it once it is done; readers claim the
// published records one number at a time and mark each done. A record's
// place is reused only after it was reported, so the worker, the reader that
// claimed it, and nobody else touch it, each in turn.
//
// The matches of claimed files that are not yet reported are counted in
// `held_bytes_` as they are found, each before its preview is built. A file
// other than the front (the first record not yet reported) takes room only
// while the count stays within the window; the front takes what it needs, as
// the report consumes it next. A reader without room waits where it stands,
// before its next file or inside its file, until the report makes room or
// its file reaches the front. The worker cannot wait for room (it alone makes
// it): it gives a file back and reads it again at the front.
class ContentSearch {
 public:
  ContentSearch(const SearchSpec& spec, SearchShared& shared, DepthFirstWalker& walk, const PatternMatcher& matcher,
                const security::GlobSet& globs, const security::PathProtection& protection)
      : spec_(spec),
        shared_(shared),
        matcher_(matcher),
        globs_(globs),
        protection_(protection),
        developer_(spec.job.profile == protocol::SecurityProfile::developer),
        every_file_(spec.file_globs.empty()),
        window_bytes_(spec.content_window_bytes != 0 ? spec.content_window_bytes : kContentWindowBytes),
        walk_(walk),
        ring_(kContentWindowFiles) {}

  ~ContentSearch() {
    // The search has ended: readers drop what they hold and start nothing more.
    stop_.store(true);
    signal(publish_signal_);
    signal(room_signal_);
    readers_.clear();  // joins
  }

  ContentSearch(const ContentSearch&) = delete;
  ContentSearch& operator=(const ContentSearch&) = delete;

  void run() {
    bool walking = true;
    for (;;) {
      while (walking && has_room()) {
        const Step step = walk_one();
        if (step == Step::ended) return;
        walking = step == Step::more;
        const uint64_t unpublished = written_ - published_.load(std::memory_order_relaxed);
        if (unpublished >= kPublishBatch || (unpublished > 0 && ++steps_unpublished_ >= kPublishSteps)) publish();
        if (!report_ready()) return;
      }
      publish();
      if (!report_ready()) return;
      if (reported_.load(std::memory_order_relaxed) == written_) {
        if (!walking) {
          report_end();
          return;
        }
        continue;
      }
      if (walking && has_room()) continue;
      // A stop request need not wait for the file at the front.
      if (shared_.cancel.load()) return set_status(shared_, SearchStatus::stopped, false);
      read_or_wait();
    }
  }

 private:
  // How the reading of a file ended.
  enum class FileEnd {
    whole,         // every match the report can take, or the text of the exception that ended it early
    search_ended,  // the search ended meanwhile: nothing is kept
    no_room,       // (the worker only) the window is full: nothing is kept
  };

  // What one admitted file gave: its matches in line order (previews built,
  // credentials dropped), no more than the report can take, what they hold,
  // and the text of an exception that ended its reading early.
  struct FileOutcome {
    std::vector<protocol::SearchMatch> matches;
    size_t bytes = 0;
    std::optional<std::string> failure;
    FileEnd end = FileEnd::whole;
  };

  // The states of a record.
  static constexpr uint32_t kPending = 0;    // written, perhaps claimed and being read
  static constexpr uint32_t kDone = 1;       // read: its outcome waits to be reported
  static constexpr uint32_t kGivenBack = 2;  // given back by the worker: read again at the front

  // An admitted file and the counted entries walked since the record before
  // it, the file itself the last of them.
  struct Record {
    uint64_t counted = 0;
    std::string path;
    FileOutcome outcome;
    std::atomic<uint32_t> state{kPending};
  };

  // How the walk ended, reported after the last record.
  struct End {
    enum class Kind { walk_end, walk_error, cancelled, capped } kind = Kind::walk_end;
    uint64_t counted = 0;
    std::string error;
  };

  enum class Step { more, walk_over, ended };

  enum class Who { worker, reader };

  // Takes one item of the walk: counts it, admits a file to the window, or
  // ends the walk. `ended` when a count reported straight away ended the search.
  Step walk_one() {
    if (shared_.cancel.load()) return end_walk(End::Kind::cancelled, {});
    auto item = walk_.next();
    if (!item) return end_walk(End::Kind::walk_end, {});
    if (!*item) return end_walk(End::Kind::walk_error, item->error().message());
    const WalkEntry& entry = **item;
    if (entry.path == spec_.root || protection_.is_blocked(entry.path)) return Step::more;
    ++pending_counted_;
    // The walk stops at the entry cap: reporting its counts ends the search there.
    if (++walked_counted_ > spec_.max_scanned) return end_walk(End::Kind::capped, {});
    if (entry.kind == FileKind::file && (every_file_ || globs_.matches(entry.path))) {
      Record& record = ring_[written_ % ring_.size()];
      record.counted = std::exchange(pending_counted_, 0);
      record.path.assign(entry.path);
      record.outcome = {};
      record.state.store(kPending, std::memory_order_relaxed);
      ++written_;
      start_readers();
      return Step::more;
    }
    // Nothing waits to be reported before this entry: count it now, so the
    // count moves while the walk crosses entries that hold no content.
    if (reported_.load(std::memory_order_relaxed) == written_) {
      return report_counts(std::exchange(pending_counted_, 0)) ? Step::more : Step::ended;
    }
    return Step::more;
  }

  Step end_walk(End::Kind kind, std::string error) {
    end_ = End{.kind = kind, .counted = std::exchange(pending_counted_, 0), .error = std::move(error)};
    return Step::walk_over;
  }

  // Whether the walk may admit another file.
  bool has_room() const {
    return written_ - reported_.load(std::memory_order_relaxed) < ring_.size() &&
           held_bytes_.load(std::memory_order_relaxed) < window_bytes_;
  }

  // Hands the written records to the readers.
  void publish() {
    steps_unpublished_ = 0;
    if (published_.load(std::memory_order_relaxed) == written_) return;
    published_.store(written_, std::memory_order_release);
    signal(publish_signal_);
  }

  static void signal(std::atomic<uint32_t>& which) {
    which.fetch_add(1, std::memory_order_release);
    which.notify_all();
  }

  // Reports the finished records at the front of the window; false when the
  // search has ended.
  bool report_ready() {
    bool moved = false, going = true;
    for (uint64_t front = reported_.load(std::memory_order_relaxed); front < written_; ++front) {
      Record& record = ring_[front % ring_.size()];
      const uint32_t state = record.state.load(std::memory_order_acquire);
      if (state == kPending) break;
      if (state == kGivenBack) read(front, buffer_, Who::worker);  // at the front it is read whole
      moved = true;
      reported_.store(front + 1, std::memory_order_release);
      held_bytes_.fetch_sub(record.outcome.bytes, std::memory_order_relaxed);
      FileOutcome outcome = std::move(record.outcome);
      if (!report(record.counted, outcome)) {
        going = false;
        break;
      }
    }
    // Room was made and the front moved: readers waiting for either look again.
    if (moved) signal(room_signal_);
    return going;
  }

  // One file, as the one-file-at-a-time search reports it; false when the
  // search has ended (its final status is then set).
  bool report(uint64_t counted, FileOutcome& outcome) {
    if (!report_counts(counted)) return false;
    // Only a stop request cuts a file short, and its count has ended the search above.
    if (outcome.end != FileEnd::whole) {
      set_status(shared_, SearchStatus::stopped, false);
      return false;
    }
    for (auto& match : outcome.matches) {
      if (!push_match(shared_, std::move(match), spec_.max_results)) {
        set_status(shared_, SearchStatus::completed, true);
        return false;
      }
      ++pushed_;
    }
    reported_matches_.store(pushed_, std::memory_order_relaxed);
    if (outcome.failure) {
      set_error(shared_, std::move(*outcome.failure));
      return false;
    }
    return true;
  }

  void report_end() {
    if (!report_counts(end_.counted)) return;
    switch (end_.kind) {
      case End::Kind::walk_end:
        return set_status(shared_, SearchStatus::completed, false);
      case End::Kind::walk_error:
        return set_error(shared_, std::move(end_.error));
      case End::Kind::cancelled:
        return set_status(shared_, SearchStatus::stopped, false);
      case End::Kind::capped:
        // Counting up to the cap has ended the search unless the count
        // could not be kept; end it all the same.
        return set_status(shared_, SearchStatus::completed, true);
    }
  }

  // Counts `count` walked entries one by one, each after a look at the
  // cancel flag; false when that or the entry cap ended the search.
  bool report_counts(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (shared_.cancel.load()) {
        set_status(shared_, SearchStatus::stopped, false);
        return false;
      }
      auto scanned = count_scanned(shared_);
      if (!scanned || *scanned > spec_.max_scanned) {
        set_status(shared_, SearchStatus::completed, true);
        return false;
      }
    }
    return true;
  }

  // The window is full or the walk is over, and its front is not done: read
  // the next unclaimed file here, or wait for the front (claimed, as every
  // file after it is). Beyond the front the worker starts a file only while
  // the window holds nothing: a file it must give back is read twice.
  void read_or_wait() {
    const uint64_t front = reported_.load(std::memory_order_relaxed);
    const uint64_t next = claimed_.load(std::memory_order_relaxed);
    uint64_t number;
    if ((next == front || held_bytes_.load(std::memory_order_relaxed) == 0) && try_claim(number)) {
      return read(number, buffer_, Who::worker);
    }
    ring_[front % ring_.size()].state.wait(kPending, std::memory_order_acquire);
  }

  // Claims the next published record that nobody reads yet.
  bool try_claim(uint64_t& number) {
    uint64_t next = claimed_.load(std::memory_order_relaxed);
    while (next < published_.load(std::memory_order_acquire)) {
      if (claimed_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        number = next;
        return true;
      }
    }
    return false;
  }

  // Whether record `number` may be started: it is the front, or the window has room.
  bool may_start(uint64_t number) const {
    return number == reported_.load(std::memory_order_acquire) ||
           held_bytes_.load(std::memory_order_relaxed) < window_bytes_;
  }

  void read(uint64_t number, std::string& buffer, Who who) {
    Record& record = ring_[number % ring_.size()];
    FileOutcome outcome = read_and_match(number, record.path, buffer, who);
    // Keep a small buffer from file to file, but not the room of a large one.
    if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
    if (outcome.end == FileEnd::no_room) {
      record.state.store(kGivenBack, std::memory_order_relaxed);  // the worker's own from here on
      return;
    }
    record.outcome = std::move(outcome);
    record.state.store(kDone, std::memory_order_release);
    record.state.notify_one();  // the worker may wait for this one
  }

  void start_readers() {
    if (readers_started_) return;
    readers_started_ = true;
    const unsigned readers = thread_count(spec_.content_threads) - 1;
    for (unsigned i = 0; i < readers; ++i) {
      try {
        readers_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer read, the worker among them
      }
    }
  }

  // Whether the search has ended (the worker is done) or a stop was requested.
  bool ended() const { return stop_.load() || shared_.cancel.load(); }

  // A reader: claims published files in walk order, while the window has
  // room, and reads them until the search ends or is cancelled.
  void serve() {
    std::string buffer;
    for (;;) {
      // The signal is read before the stop flag: a stop set after this read
      // moves the signal again, so the wait below cannot sleep through it.
      const uint32_t signal = publish_signal_.load(std::memory_order_acquire);
      if (ended()) return;
      const uint64_t next = claimed_.load(std::memory_order_relaxed);
      if (next >= published_.load(std::memory_order_acquire)) {
        await_publication(signal);
        continue;
      }
      if (!may_start(next)) {
        await_room([&] { return may_start(next); });
        continue;
      }
      uint64_t number;
      if (try_claim(number)) read(number, buffer, Who::reader);
    }
  }

  // Waits until the publication signal moves from `signal`. A reader that has
  // caught up with the walk looks again for a short while before it sleeps:
  // the walk publishes every few files, and waking a sleeping thread costs it
  // far more than that (on a virtual machine whose idle cores halt, tens of
  // microseconds for each wake).
  void await_publication(uint32_t signal) {
    const auto deadline = std::chrono::steady_clock::now() + kReaderSpin;
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (publish_signal_.load(std::memory_order_acquire) != signal) return;
        cpu_relax();
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    publish_signal_.wait(signal, std::memory_order_acquire);
  }

  // Sleeps until the report makes room or moves its front, or the search
  // ends, unless `ready` (or the end) already holds. The signal is read
  // before `ready` is asked: whatever changes the answer afterwards moves it.
  template <class Ready>
  void await_room(Ready&& ready) {
    const uint32_t signal = room_signal_.load(std::memory_order_acquire);
    if (ended() || ready()) return;
    room_signal_.wait(signal, std::memory_order_acquire);
  }

  // Takes room in the window for `bytes` more of the matches of record
  // `number`. The front always has room; another file waits for it, unless
  // the worker reads it (`no_room`).
  FileEnd take_room(uint64_t number, size_t bytes, Who who) {
    for (;;) {
      if (ended()) return FileEnd::search_ended;
      if (number == reported_.load(std::memory_order_acquire)) {
        held_bytes_.fetch_add(bytes, std::memory_order_relaxed);
        return FileEnd::whole;
      }
      size_t held = held_bytes_.load(std::memory_order_relaxed);
      while (fits(held, bytes)) {
        if (held_bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed)) return FileEnd::whole;
      }
      if (who == Who::worker) return FileEnd::no_room;
      await_room([&] {
        return number == reported_.load(std::memory_order_acquire) ||
               fits(held_bytes_.load(std::memory_order_relaxed), bytes);
      });
    }
  }

  bool fits(size_t held, size_t bytes) const { return held <= window_bytes_ && bytes <= window_bytes_ - held; }

  // Gives back room taken and not used.
  void give_room(size_t bytes) {
    if (bytes == 0) return;
    held_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    signal(room_signal_);
  }

  // The most matches the report can still take from a file not yet reported.
  uint64_t results_left() const {
    return spec_.max_results - std::min(reported_matches_.load(std::memory_order_relaxed), spec_.max_results);
  }

  // Reads admitted file `number` into `buffer` and collects its matches,
  // each counted in the window before it is built. A file that cannot be
  // read whole as UTF-8 within the size limit gives nothing.
  FileOutcome read_and_match(uint64_t number, const std::string& path, std::string& buffer, Who who) {
    FileOutcome out;
    try {
      // The entry was a regular file when listed; it is opened without
      // following a link and checked again on the descriptor, so a swap
      // meanwhile is skipped.
      if (read_bounded(path, kMaxContentFileBytes, buffer) != BoundedRead::ok) return out;
      // A file where the query cannot match gives nothing, UTF-8 or not.
      if (matcher_.absent_from(buffer) || !text::is_valid_utf8(buffer)) return out;
      const std::string_view text = buffer;
      std::string display;
      matcher_.for_each_matching_line(text, [&](const LineMatch& line) {
        if (display.empty()) display = text::lossy_utf8(path);
        const size_t size = preview_size(text, line, spec_.context_lines);
        const size_t bytes = match_bytes(display.size(), size);
        out.end = take_room(number, bytes, who);
        if (out.end != FileEnd::whole) return false;
        out.bytes += bytes;
        std::string preview = preview_of(text, line, spec_.context_lines, size);
        if (!developer_ && secrets::scan_authentication_secret(preview, path)) {
          out.bytes -= bytes;
          give_room(bytes);
          return true;
        }
        out.matches.push_back(
            {.path = display, .kind = FileKind::file, .line_number = line.index + 1, .preview = std::move(preview)});
        // One match past what the report can still take is the most it needs.
        return out.matches.size() <= results_left();
      });
    } catch (const std::exception& e) {
      out.failure = e.what();
    }
    if (out.end != FileEnd::whole) {
      out.matches = {};
      give_room(std::exchange(out.bytes, 0));
    }
    return out;
  }

  const SearchSpec& spec_;
  SearchShared& shared_;
  const PatternMatcher& matcher_;
  const security::GlobSet& globs_;
  const security::PathProtection& protection_;
  const bool developer_;
  const bool every_file_;  // no globs: the gate ("**/*") admits every file
  const size_t window_bytes_;

  // The worker's own.
  DepthFirstWalker& walk_;
  uint64_t pending_counted_ = 0;  // counted entries walked since the last record
  uint64_t walked_counted_ = 0;
  uint64_t written_ = 0;            // records written into the ring
  uint64_t steps_unpublished_ = 0;  // walk steps since the last publication
  uint64_t pushed_ = 0;             // matches reported
  End end_;
  bool readers_started_ = false;
  std::string buffer_;

  // Shared with the readers.
  std::vector<Record> ring_;
  std::atomic<uint64_t> reported_{0};        // records reported: the next is the front (the worker writes it)
  std::atomic<uint64_t> published_{0};       // records the readers may claim
  std::atomic<uint64_t> claimed_{0};         // records claimed by a reader (or the worker)
  std::atomic<uint32_t> publish_signal_{0};  // moves at each publication and at the end
  std::atomic<uint32_t> room_signal_{0};     // moves when room is made, the front moves, and at the end
  std::atomic<bool> stop_{false};
  std::atomic<size_t> held_bytes_{0};          // what the matches claimed and not yet reported hold
  std::atomic<uint64_t> reported_matches_{0};  // `pushed_`, for the readers

  std::vector<std::jthread> readers_;  // last: joined first
};

}  // namespace

void run_content_search(const SearchSpec& spec, SearchShared& shared, DepthFirstWalker& walk,
                        const PatternMatcher& matcher, const security::GlobSet& globs,
                        const security::PathProtection& protection) {
  ContentSearch(spec, shared, walk, matcher, globs, protection).run();
}

}  // namespace palix::search
