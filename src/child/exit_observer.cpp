#include "child/exit_observer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace palix::child {
namespace {

// The key of the wake-up eventfd in the epoll set; watches count from 1.
constexpr uint64_t kWakeKey = 0;

// One thread, started when there is something to watch and ending when there
// is nothing left, waits in epoll on a duplicate of each watched pidfd.
class Observer {
 public:
  Result<uint64_t> add(int pidfd, std::function<void()> on_exit) {
    UniqueFd own(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    if (!own) return fail_os(errno);
    std::lock_guard lock(mutex_);
    if (auto ready = prepare(); !ready) return fail(std::move(ready.error()));
    const uint64_t key = next_key_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, own.get(), &event) != 0) return fail_os(errno);
    entries_.emplace(key, Entry{std::move(own), std::move(on_exit)});
    if (!running_) {
      try {
        std::thread([this] { run(); }).detach();
        running_ = true;
      } catch (const std::system_error& e) {
        entries_.erase(key);
        return fail(std::string("no thread to observe the child's exit: ") + e.what());
      }
    }
    return key;
  }

  void remove(uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.pidfd.get(), nullptr);
    entries_.erase(it);
    // The thread ends once nothing is left; wake it so that it sees that.
    if (entries_.empty()) wake_up();
  }

  bool contains(uint64_t key) {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
  }

 private:
  // A callback leaves its entry, under the lock, before it runs: dropping the
  // watch meanwhile finds nothing to destroy.
  struct Entry {
    UniqueFd pidfd;
    std::function<void()> on_exit;
  };

  // Called with `mutex_` held: the epoll set and its wake-up, made once.
  Result<void> prepare() {
    if (epoll_) return {};
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return fail_os(errno);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail_os(errno);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return fail_os(errno);
    epoll_ = std::move(epoll);
    wake_ = std::move(wake);
    return {};
  }

  void wake_up() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    epoll_event events[32];
    std::vector<std::function<void()>> due;
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events, 32, -1);
      due.clear();
      {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i) {
          const uint64_t key = events[i].data.u64;
          if (key == kWakeKey) {
            uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
            continue;
          }
          // Gone already when its watch was dropped after the event came.
          auto it = entries_.find(key);
          if (it == entries_.end()) continue;
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.pidfd.get(), nullptr);
          due.push_back(std::move(it->second.on_exit));
          entries_.erase(it);
        }
      }
      // Without the lock: a callback may take its owner's locks, under which
      // the owner may be adding or dropping watches.
      for (const auto& on_exit : due) on_exit();
      due.clear();
      std::lock_guard lock(mutex_);
      if (entries_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_key_ = kWakeKey + 1;
  bool running_ = false;
};

// Never destroyed: the detached thread may still use it while the program exits.
Observer& observer() {
  static Observer* instance = new Observer;
  return *instance;
}

}  // namespace

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : key_(std::exchange(other.key_, 0)) {}

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    key_ = std::exchange(other.key_, 0);
  }
  return *this;
}

ExitWatch::~ExitWatch() { cancel(); }

bool ExitWatch::active() const { return key_ != 0 && observer().contains(key_); }

void ExitWatch::cancel() {
  if (key_ != 0) observer().remove(std::exchange(key_, 0));
}

Result<ExitWatch> watch_exit(const Child& child, std::function<void()> on_exit) {
  if (child.reaped() || child.pidfd() < 0) return fail_os(ECHILD);
  auto key = observer().add(child.pidfd(), std::move(on_exit));
  if (!key) return fail(std::move(key.error()));
  return ExitWatch(*key);
}

}  // namespace palix::child
