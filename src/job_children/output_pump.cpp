#include "job_children/output_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "common/fd_wait.h"

namespace palix::job_children {

namespace {

constexpr size_t kPumpChunk = 8192;
// A pump sleeps in the kernel until its pipe is ready or its stop comes; this
// only bounds each single wait.
constexpr auto kIdleWait = std::chrono::seconds(60);

}  // namespace

void pump_output(UniqueFd pipe, SharedOutputBuffer& buffer, const std::function<void()>& wake,
                 const std::stop_token& stop) {
  const int flags = ::fcntl(pipe.get(), F_GETFL);
  if (flags >= 0) ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
  std::string chunk(kPumpChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
    if (n > 0) {
      {
        std::lock_guard lock(buffer.mutex);
        buffer.buffer.push(std::string_view(chunk.data(), static_cast<size_t>(n)));
      }
      wake();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto ready = wait_readable(pipe.get(), std::chrono::steady_clock::now() + kIdleWait, stop);
      if (ready && (*ready || !stop.stop_requested())) continue;
    }
    break;  // end of stream, a read error, or a stop
  }
}

}  // namespace palix::job_children
