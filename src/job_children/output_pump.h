#pragma once
// Moves one output stream of a child (a pipe) into a shared output buffer
// until the stream ends, a read fails or `stop` is requested. Used by the
// pumps of managed processes and of terminal sessions.
//
//   pump_output(std::move(stdout_pipe), *buffer, [&] { notify->notify(); }, stop);

#include <functional>
#include <stop_token>

#include "common/unique_fd.h"
#include "job_children/output_buffer.h"

namespace palix::job_children {

/// Reads `pipe` without blocking, waiting for it to become readable between
/// reads so a stop ends the pump at once. Every chunk is pushed under the
/// buffer's lock, then `wake` runs (outside the lock). The pipe is closed
/// when this returns; finishing the buffer is left to the caller.
void pump_output(UniqueFd pipe, SharedOutputBuffer& buffer, const std::function<void()>& wake,
                 const std::stop_token& stop);

}  // namespace palix::job_children
