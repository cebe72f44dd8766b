#pragma once
// Capturing a one-shot child's standard output and standard error: each pipe
// is read to its end, at most the output limit plus a margin is kept (so a
// secret that straddles the limit still reaches the scan), and every byte is
// counted.
//
//   processes::OutputCapture capture(child.take_stdout(), child.take_stderr(), limit);
//   capture.pump_until(deadline, stop_fd, child.pidfd());  // reads while the child runs
//   capture.drain(stop_fd);                                 // after it ended
//   auto out = capture.stdout_result();

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace palix::processes {

/// What one stream produced: the kept bytes and whether anything was lost
/// (more bytes than the output limit, or the stream was abandoned).
struct CapturedOutput {
  std::string bytes;
  bool truncated = false;
};

/// The bytes kept beyond the output limit.
inline constexpr uint64_t kCaptureMargin = 4096;
/// How long a stream may stay open after the child ended, per stream.
inline constexpr auto kDrainLimit = std::chrono::seconds(1);

class OutputCapture {
 public:
  /// `limit` is the output limit (already clamped); up to `limit` + 4096 bytes
  /// of each stream are kept.
  OutputCapture(UniqueFd out, UniqueFd err, uint64_t limit);

  /// What stopped a pump.
  enum class Pumped { exited, deadline, stopped, streams_ended };

  /// Reads both pipes until `exit_fd` (a pidfd; -1 for none) is readable,
  /// `deadline` passes, `stop_fd` (-1 for none) is readable, or, without an
  /// `exit_fd`, both streams have ended.
  Result<Pumped> pump_until(std::chrono::steady_clock::time_point deadline, int stop_fd, int exit_fd);

  /// After the child ended: reads standard output to its end, at most 1
  /// second, then standard error likewise, its second counted from the end of
  /// standard output's (each stream is read on meanwhile). A stream still
  /// open then is abandoned: its reading stops, what it kept stays, and it is
  /// marked truncated, with a WARN. A stop abandons both at once.
  void drain(int stop_fd);

  CapturedOutput stdout_result() const { return out_.result(limit_); }
  CapturedOutput stderr_result() const { return err_.result(limit_); }

 private:
  struct Stream {
    UniqueFd fd;
    std::string kept;
    uint64_t total = 0;
    bool abandoned = false;
    void take(const char* data, size_t n, uint64_t keep_limit);
    CapturedOutput result(uint64_t limit) const { return {kept, abandoned || total > limit}; }
  };
  /// `pump_until`, also ending as soon as `until_ended` (one of the two
  /// streams, or none) has reached its end.
  Result<Pumped> pump_until(std::chrono::steady_clock::time_point deadline, int stop_fd, int exit_fd,
                            const Stream* until_ended);
  void read_once(Stream& stream);
  void abandon(Stream& stream, const char* label, bool log);

  uint64_t limit_;
  uint64_t keep_limit_;
  Stream out_;
  Stream err_;
};

}  // namespace palix::processes
