/*
 * Drives one process batch from a scheduler loop. Each pass checks the stop token and the cancel
 * flag, then starts commands in order through start_managed until the concurrency is full. It then
 * polls every running child in one managed_child_states call and writes each change into the
 * shared BatchState rows under its mutex, notifying after each change. When every command has been
 * tried and none runs, the batch succeeds only if every row exited with code zero; on cancel, the
 * running children are stopped in parallel and the unfinished rows are marked cancelled.
 */
#include "processes/batch_runner.h"

#include <algorithm>
#include <future>

#include "common/text.h"
#include "jobs/event_wait.h"

namespace palix::processes {

namespace {

using protocol::ProcessBatchChildStatus;

// Overwrites one child row under the batch mutex; index must be a valid position in info.children.
void set_row(BatchState& state, size_t index, ProcessBatchChildStatus status, std::optional<int32_t> exit_code) {
  std::lock_guard lock(state.mutex);
  auto& row = state.info.children[index];
  row.status = status;
  row.exit_code = exit_code;
}

// Marks the child running, with the serial of the record it got.
void set_started(BatchState& state, size_t index, uint64_t serial) {
  std::lock_guard lock(state.mutex);
  auto& row = state.info.children[index];
  row.status = ProcessBatchChildStatus::running;
  // A running row carries no exit code.
  row.exit_code.reset();
  // Written under the same lock as the row, so a reader holding the mutex sees status and serial
  // together.
  state.child_serials[index] = serial;
}

// `serials` is indexed by command index, not by position in `running`.
void cancel_batch(const BatchRunnerInputs& in, const job_children::JobVisibility& visibility,
                  const std::vector<size_t>& running, const std::vector<uint64_t>& serials) {
  std::vector<std::future<void>> stops;
  for (size_t index : running) {
    // The serial pins the stop to the record this child got, so a later record reusing the id is
    // left alone.
    const RecordRef child{&in.commands[index].process_id, serials[index]};
    // The lambda captures `in` and `visibility` by reference, which holds because every future is
    // waited on below.
    stops.push_back(std::async(std::launch::async,
                               [&in, &visibility, child] { stop_managed_child(*in.shared, child, visibility); }));
  }
  // Waiting keeps those references alive and has every child stopped before the batch is reported
  // cancelled.
  for (auto& stop : stops) stop.wait();
  {
    std::lock_guard lock(in.state->mutex);
    for (auto& row : in.state->info.children) {
      // Rows already marked exited or start_failed keep their outcome.
      if (row.status == ProcessBatchChildStatus::queued || row.status == ProcessBatchChildStatus::running) {
        row.status = ProcessBatchChildStatus::cancelled;
        row.exit_code.reset();
      }
    }
    in.state->info.status = protocol::ProcessBatchStatus::cancelled;
    // Never earlier than creation: created 1000, clock reading 990 gives 1000.
    in.state->info.completed_unix_ms = std::max(unix_ms(), in.state->info.created_unix_ms);
  }
  in.notify->notify();
}

}  // namespace

// `next` is the first command not yet tried and `running` holds started command indices not yet
// seen ended; each command is started at most once.
void run_batch_scheduler(const BatchRunnerInputs& in, const std::stop_token& stop) {
  // Compiled once here, outside every lock, for all the passes.
  const job_children::JobVisibility visibility(in.job);
  size_t next = 0;
  std::vector<size_t> running;
  // The serial of each started child's record: its id alone may come to name
  // another record once the child's has been stopped, evicted or pruned.
  std::vector<uint64_t> serials(in.commands.size(), 0);
  const std::string cwd = text::lossy_utf8(in.cwd);
  for (;;) {
    // The runner waits on `wake`, which the manager-wide notification feeds
    // and a stop fires; what the runner fires itself (`notify`) never ends
    // its own wait, so passes pause until something happens or 50 ms pass.
    const uint64_t armed = in.wake->arm();
    // A stop returns at once, leaving rows and batch status as they are.
    if (stop.stop_requested()) return;
    if (in.cancel->load()) {
      cancel_batch(in, visibility, running, serials);
      return;
    }
    // Fills free slots in command order: with concurrency 2 and 5 commands, the first pass starts
    // 0 and 1, and later passes start the next as each ends.
    while (next < in.commands.size() && running.size() < in.concurrency) {
      if (stop.stop_requested()) return;
      const size_t index = next++;
      const auto& command = in.commands[index];
      // Without an idempotency key each start makes a new record or fails, for instance when the
      // process id is already taken.
      const Outcome<uint64_t> started = start_managed(*in.shared,
                                                      ProcessStartSpec{.program = command.program,
                                                                       .args = command.args,
                                                                       .cwd = cwd,
                                                                       .process_id = command.process_id,
                                                                       .idempotency_key = std::nullopt},
                                                      *in.policy, in.job, visibility);
      if (started) {
        serials[index] = *started;
        set_started(*in.state, index, *started);
        running.push_back(index);
      } else {
        // A refused start ends its row at once and takes no slot.
        set_row(*in.state, index, ProcessBatchChildStatus::start_failed, std::nullopt);
      }
      in.notify->notify();
    }
    // One look at the registry for every running child of this pass.
    std::vector<size_t> polled;
    // `running` is emptied here and refilled below with only the children still running.
    polled.swap(running);
    std::vector<RecordRef> children;
    for (size_t index : polled) children.push_back(RecordRef{&in.commands[index].process_id, serials[index]});
    // The answer lines up index for index with `children`.
    const std::vector<std::optional<ChildState>> states = polled.empty()
                                                              ? std::vector<std::optional<ChildState>>{}
                                                              : managed_child_states(*in.shared, children, visibility);
    for (size_t i = 0; i < polled.size(); ++i) {
      const size_t index = polled[i];
      // An empty state means the record was not found or is blocked for this job.
      if (const auto& state = states[i]) {
        if (state->status == protocol::ManagedProcessStatus::running) {
          running.push_back(index);
          continue;  // nothing changed: no notification
        }
        // Any status other than running counts as exited, with whatever exit code the record
        // holds, possibly none.
        set_row(*in.state, index, ProcessBatchChildStatus::exited, state->exit_code);
      } else {
        set_row(*in.state, index, ProcessBatchChildStatus::start_failed, std::nullopt);
      }
      in.notify->notify();
    }
    if (next == in.commands.size() && running.empty()) {
      {
        std::lock_guard lock(in.state->mutex);
        auto& info = in.state->info;
        // A start_failed row, a non-zero code or a missing code makes the batch failed; all_of
        // over zero rows is true, so an empty batch succeeds.
        const bool all_zero = std::all_of(info.children.begin(), info.children.end(), [](const auto& row) {
          return row.status == ProcessBatchChildStatus::exited && row.exit_code == 0;
        });
        info.status = all_zero ? protocol::ProcessBatchStatus::succeeded : protocol::ProcessBatchStatus::failed;
        info.completed_unix_ms = std::max(unix_ms(), info.created_unix_ms);
      }
      in.notify->notify();
      return;
    }
    // Returns when wake fires after `armed`, stop is requested, or the fallback interval passes.
    jobs::event_wait::notification_or_fallback(*in.wake, armed, jobs::event_wait::kFallback,
                                               jobs::event_wait::kFallback, stop);
  }
}

}  // namespace palix::processes
