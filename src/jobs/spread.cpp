#include "jobs/spread.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_park.h"

namespace palix::jobs::detail {

namespace {

// One kept thread. A caller claims it with `busy`, leaves its work in
// `run`/`context` and moves `assigned` on; the thread runs the work, frees
// itself and sets `finished` to that same count. Each side parks on the
// word the other moves, and the words outlive every caller, so a wake-up
// never touches a caller's memory.
struct Helper {
  std::atomic<bool> busy{false};
  std::atomic<uint32_t> assigned{0};
  std::atomic<uint32_t> finished{0};
  void (*run)(void*) = nullptr;
  void* context = nullptr;

  void serve() {
    uint32_t seen = 0;
    for (;;) {
      uint32_t turn;
      while ((turn = assigned.load(std::memory_order_acquire)) == seen) park_while(assigned, seen);
      seen = turn;
      run(context);
      // Free before the caller learns the work is done, so a caller that
      // comes straight back finds this helper idle. The next work may be
      // assigned from here on: this turn's run and context are no longer read.
      busy.store(false, std::memory_order_release);
      finished.store(turn, std::memory_order_release);
      unpark_one(finished);
    }
  }
};

// The threads the pool keeps parked between callers: enough for one job
// spread over four threads. Helpers wanted beyond the idle ones are started
// for the one call and end with it.
constexpr size_t kKeptHelpers = 3;

class Pool {
 public:
  struct Lent {
    Helper* helper;
    uint32_t turn;
  };

  // Hands the work to up to `wanted` kept helpers, starting them on first
  // need; writes them to `lent`.
  size_t lend(size_t wanted, void (*run)(void*), void* context, Lent* lent) {
    size_t count = 0;
    const size_t started = started_.load(std::memory_order_acquire);
    for (size_t i = 0; i < started && count < wanted; ++i) {
      Helper& h = helpers_[i];
      if (h.busy.load(std::memory_order_relaxed) || h.busy.exchange(true, std::memory_order_acquire)) continue;
      lent[count++] = assign(h, run, context);
    }
    if (count < wanted && started < kKeptHelpers) count += start_more(wanted - count, run, context, lent + count);
    return count;
  }

 private:
  static Lent assign(Helper& h, void (*run)(void*), void* context) {
    h.run = run;
    h.context = context;
    const uint32_t turn = h.assigned.load(std::memory_order_relaxed) + 1;
    h.assigned.store(turn, std::memory_order_release);
    unpark_one(h.assigned);
    return {&h, turn};
  }

  size_t start_more(size_t wanted, void (*run)(void*), void* context, Lent* lent) {
    std::lock_guard lock(start_mutex_);
    size_t count = 0;
    for (size_t i = started_.load(std::memory_order_relaxed); i < kKeptHelpers && count < wanted; ++i) {
      Helper& h = helpers_[i];
      h.busy.store(true, std::memory_order_relaxed);
      const Lent given = assign(h, run, context);
      try {
        std::thread([&h] { h.serve(); }).detach();
      } catch (const std::system_error&) {
        // No more threads to be had: undo the claim; those lent so far will do.
        h.assigned.store(given.turn - 1, std::memory_order_relaxed);
        h.busy.store(false, std::memory_order_relaxed);
        break;
      }
      started_.store(i + 1, std::memory_order_release);
      lent[count++] = given;
    }
    return count;
  }

  std::array<Helper, kKeptHelpers> helpers_;
  std::atomic<size_t> started_{0};
  std::mutex start_mutex_;
};

Pool& pool() {
  // Never destroyed: its threads stay parked until the process ends.
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

void run_shared(size_t helpers, void (*run)(void*), void* context) {
  std::array<Pool::Lent, kKeptHelpers> lent{};
  const size_t kept = pool().lend(std::min(helpers, kKeptHelpers), run, context, lent.data());
  std::vector<std::jthread> extra;
  if (kept < helpers) {
    extra.reserve(helpers - kept);
    try {
      for (size_t t = kept; t < helpers; ++t) extra.emplace_back([run, context] { run(context); });
    } catch (const std::system_error&) {
      // No more threads to be had: those running share the rest.
    }
  }
  run(context);
  for (auto& t : extra) t.join();
  for (size_t i = 0; i < kept; ++i) {
    Helper& h = *lent[i].helper;
    // The helper may have finished this turn and even a later caller's before
    // this look: the count only grows (modulo 2^32).
    uint32_t done;
    while (static_cast<int32_t>((done = h.finished.load(std::memory_order_acquire)) - lent[i].turn) < 0)
      park_while(h.finished, done);
  }
}

}  // namespace palix::jobs::detail
