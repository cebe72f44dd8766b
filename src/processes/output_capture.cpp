#include "processes/output_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "logging/logging.h"

namespace palix::processes {
namespace {

constexpr size_t kReadChunk = 8192;
constexpr uint64_t kInitialReserve = 65536;

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, 10000));
}

}  // namespace

OutputCapture::OutputCapture(UniqueFd out, UniqueFd err, uint64_t limit)
    : limit_(limit),
      keep_limit_(limit > std::numeric_limits<uint64_t>::max() - kCaptureMargin ? std::numeric_limits<uint64_t>::max()
                                                                                : limit + kCaptureMargin) {
  out_.fd = std::move(out);
  err_.fd = std::move(err);
  for (Stream* s : {&out_, &err_}) {
    s->kept.reserve(static_cast<size_t>(std::min(keep_limit_, kInitialReserve)));
    // Readiness comes from poll; a read must never wait on its own.
    if (s->fd) ::fcntl(s->fd.get(), F_SETFL, ::fcntl(s->fd.get(), F_GETFL) | O_NONBLOCK);
  }
}

void OutputCapture::Stream::take(const char* data, size_t n, uint64_t keep_limit) {
  total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
  const uint64_t room = keep_limit > kept.size() ? keep_limit - kept.size() : 0;
  kept.append(data, static_cast<size_t>(std::min<uint64_t>(n, room)));
}

void OutputCapture::read_once(Stream& stream) {
  char buf[kReadChunk];
  const ssize_t n = ::read(stream.fd.get(), buf, sizeof buf);
  if (n > 0) {
    stream.take(buf, static_cast<size_t>(n), keep_limit_);
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // The end of the stream, or a read error, which ends it the same way.
  stream.fd.reset();
}

void OutputCapture::abandon(Stream& stream, const char* label, bool log) {
  if (!stream.fd) return;
  stream.fd.reset();
  stream.abandoned = true;
  if (!log) return;
  logging::event(spdlog::level::warn, "corvane_agent::processes",
                 "process output reader drain timed out; output was truncated", {{"stream", label}});
}

Result<OutputCapture::Pumped> OutputCapture::pump_until(std::chrono::steady_clock::time_point deadline, int stop_fd,
                                                        int exit_fd, const Stream* until_ended) {
  for (;;) {
    if (until_ended && !until_ended->fd) return Pumped::streams_ended;
    pollfd fds[4];
    nfds_t count = 0;
    int out_at = -1, err_at = -1, stop_at = -1, exit_at = -1;
    if (out_.fd) out_at = static_cast<int>(count), fds[count++] = {out_.fd.get(), POLLIN, 0};
    if (err_.fd) err_at = static_cast<int>(count), fds[count++] = {err_.fd.get(), POLLIN, 0};
    if (stop_fd >= 0) stop_at = static_cast<int>(count), fds[count++] = {stop_fd, POLLIN, 0};
    if (exit_fd >= 0) exit_at = static_cast<int>(count), fds[count++] = {exit_fd, POLLIN, 0};
    if (exit_fd < 0 && !out_.fd && !err_.fd) return Pumped::streams_ended;

    const int rc = ::poll(fds, count, poll_timeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (stop_at >= 0 && fds[stop_at].revents != 0) return Pumped::stopped;
    // Output first, so what was written before the exit is read in this round.
    if (out_at >= 0 && fds[out_at].revents != 0) read_once(out_);
    if (err_at >= 0 && fds[err_at].revents != 0) read_once(err_);
    if (exit_at >= 0 && fds[exit_at].revents != 0) return Pumped::exited;
    // Checked on every round: a stream that never pauses must not hold the wait open.
    if (std::chrono::steady_clock::now() >= deadline) return Pumped::deadline;
  }
}

Result<OutputCapture::Pumped> OutputCapture::pump_until(std::chrono::steady_clock::time_point deadline, int stop_fd,
                                                        int exit_fd) {
  return pump_until(deadline, stop_fd, exit_fd, nullptr);
}

void OutputCapture::drain(int stop_fd) {
  // Standard output gets its second first and is done as soon as it has
  // ended; standard error is read meanwhile and then gets a second of its own.
  const std::pair<Stream*, const char*> order[] = {{&out_, "stdout"}, {&err_, "stderr"}};
  for (const auto& [stream, label] : order) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    auto pumped = pump_until(deadline, stop_fd, -1, stream);
    if (!pumped || *pumped == Pumped::stopped) {
      abandon(out_, "stdout", false);
      abandon(err_, "stderr", false);
      return;
    }
    abandon(*stream, label, true);
  }
}

}  // namespace palix::processes
