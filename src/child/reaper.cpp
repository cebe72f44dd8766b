#include "child/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace palix::child {
namespace {

// One thread, started when there is something to reap and ending when there
// is nothing left, polls the pidfds it holds and reaps each exited child.
class Reaper {
 public:
  void adopt(UniqueFd pidfd) {
    std::unique_lock lock(mutex_);
    if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    pending_.push_back(std::move(pidfd));
    if (running_) {
      wake_up();
      return;
    }
    running_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the child has been sent SIGKILL, so reap it here.
      running_ = false;
      std::vector<UniqueFd> left = std::move(pending_);
      pending_.clear();
      lock.unlock();
      for (auto& fd : left) reap_blocking(fd.get());
    }
  }

 private:
  static bool reap_now(int pidfd) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 || info.si_pid != 0;  // an error means there is nothing left to reap
  }

  static void reap_blocking(int pidfd) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

  void wake_up() {
    if (!wake_) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [](const UniqueFd& fd) { return reap_now(fd.get()); });
        if (pending_.empty()) {
          running_ = false;
          return;
        }
        fds.clear();
        if (wake_) fds.push_back({wake_.get(), POLLIN, 0});
        for (const auto& fd : pending_) fds.push_back({fd.get(), POLLIN, 0});
      }
      // A bounded poll: the pending list is re-read at least once a second.
      if (::poll(fds.data(), fds.size(), 1000) > 0 && wake_ && (fds[0].revents & POLLIN)) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  std::mutex mutex_;
  std::vector<UniqueFd> pending_;
  UniqueFd wake_;
  bool running_ = false;
};

// Never destroyed: the detached thread may still use it while the program exits.
Reaper& reaper() {
  static Reaper* instance = new Reaper;
  return *instance;
}

}  // namespace

void adopt_for_reaping(UniqueFd pidfd) {
  if (!pidfd) return;
  reaper().adopt(std::move(pidfd));
}

}  // namespace palix::child
