#include "agent/reconnect.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "agent/backoff.h"
#include "common/fd_io.h"
#include "logging/logging.h"

namespace palix::agent {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The loop's state, shared with the shutdown watcher on the same thread.
struct LoopState {
  bool shutdown_requested = false;
  gateway::GatewaySession* session = nullptr;  // the running session, if any
  asio::steady_timer* backoff = nullptr;
};

void report_shutdown_signal() {
  logging::event(spdlog::level::info, "corvane_agent", "agent shutdown requested; cleaning up managed work");
}

// A signal that came before the loop first waits is acted on at once.
bool already_readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return retry_eintr([&] { return ::poll(&p, 1, 0); }) > 0;
}

// Waits for the shutdown descriptor; a failing wait counts as a request too.
void watch_shutdown(asio::posix::stream_descriptor& descriptor, std::shared_ptr<LoopState> state) {
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [state](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      logging::event(spdlog::level::warn, "corvane_agent", "failed to listen for shutdown signal",
                     {{"error", ec.message()}});
    }
    state->shutdown_requested = true;
    if (state->session) state->session->abort();
    if (state->backoff) state->backoff->cancel();
  });
}

asio::awaitable<void> reconnect_loop(const ReconnectInputs& in) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<LoopState>();
  asio::posix::stream_descriptor descriptor(ex);
  int fd = ::fcntl(in.shutdown_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    logging::event(spdlog::level::warn, "corvane_agent", "failed to listen for shutdown signal",
                   {{"error", os_error_text(errno)}});
    state->shutdown_requested = true;
  } else {
    descriptor.assign(fd);
    watch_shutdown(descriptor, state);
  }
  asio::steady_timer backoff_timer(ex);
  ReconnectBackoff backoff;

  for (;;) {
    if (state->shutdown_requested || already_readable(fd)) {
      state->shutdown_requested = true;
      break;
    }

    const auto started = Clock::now();
    gateway::SessionEnd end;
    {
      gateway::GatewaySession session(in.session, in.timing);
      state->session = &session;
      end = co_await session.run();
      state->session = nullptr;
    }  // the session's jobs are stopped and joined here
    if (state->shutdown_requested) break;

    if (end.rejected) {
      logging::event(spdlog::level::err, "corvane_agent", "agent authorization rejected; pairing required",
                     {logging::Field::debug_form("code", protocol::display_name(*end.rejected))});
      if (in.shutdown_runtime) in.shutdown_runtime();
      break;
    }
    logging::event(spdlog::level::warn, "corvane_agent",
                   "agent transport session ended; preserving jobs and reconnecting", {{"error", end.error.message()}});

    const ReconnectWait wait = backoff.after_session(Clock::now() - started, random_u16());
    logging::event(spdlog::level::info, "corvane_agent", "waiting before gateway reconnect",
                   {{"reconnect_base_ms", wait.base_ms}, {"reconnect_in_ms", wait.delay_ms}});
    backoff_timer.expires_after(std::chrono::milliseconds(wait.delay_ms));
    state->backoff = &backoff_timer;
    co_await backoff_timer.async_wait(use_tuple);
    state->backoff = nullptr;
    if (state->shutdown_requested) break;
  }
  if (state->shutdown_requested) report_shutdown_signal();
  if (in.shutdown_runtime) in.shutdown_runtime();
  descriptor.cancel();
}

}  // namespace

int run_reconnect_loop(const ReconnectInputs& inputs) {
  asio::io_context io(1);
  asio::co_spawn(io, reconnect_loop(inputs), asio::detached);
  io.run();
  return 0;
}

}  // namespace palix::agent
