#pragma once
// The one observer of child exits, for every owner that keeps a child beyond
// the job that started it (managed processes, batch children, terminal
// shells). One thread waits on the pidfds of all watched children at once and
// calls each owner back when its child has exited. The child is not reaped:
// its pid, and with it its process group id, stay reserved until the owner
// has killed the group and reaps it (`Child::peek_exit` reads the status in
// the meantime).
//
//   auto watch = child::watch_exit(record.child, [weak = std::weak_ptr(registry), id] {
//     if (auto r = weak.lock()) r->refresh(id);   // may take the owner's lock
//   });
//   if (!watch) log(watch.error());
//   record.exit_watch = std::move(*watch);         // dropping it ends the watch
//
// A callback runs on the observer's thread, at most once, without any lock of
// the observer held, so it may take its owner's locks; an owner may drop a
// watch while holding those same locks. A callback can therefore still run
// (or be running) while its watch is dropped: it must reach its owner through
// weak references and look the child up again.

#include <cstdint>
#include <functional>

#include "child/child.h"
#include "common/error.h"

namespace palix::child {

/// A watch on one child's exit; dropping it ends the watch without waiting for
/// a callback that is already running.
class ExitWatch {
 public:
  ExitWatch() = default;
  ExitWatch(ExitWatch&& other) noexcept;
  ExitWatch& operator=(ExitWatch&& other) noexcept;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  /// True while the callback has neither run nor been cancelled.
  bool active() const;

 private:
  friend Result<ExitWatch> watch_exit(const Child& child, std::function<void()> on_exit);
  explicit ExitWatch(uint64_t key) : key_(key) {}
  void cancel();

  uint64_t key_ = 0;
};

/// Calls `on_exit` once, on the observer's thread, as soon as `child` has
/// exited (at once when it already has). `child` must not have been reaped.
/// Fails when the child's pidfd cannot be watched (no descriptor or thread to
/// be had); the owner then learns of the exit only when it looks.
Result<ExitWatch> watch_exit(const Child& child, std::function<void()> on_exit);

}  // namespace palix::child
