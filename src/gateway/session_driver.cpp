#include "gateway/session_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "common/fd_io.h"
#include "gateway/session.h"

namespace palix::gateway {

namespace asio = boost::asio;
using boost::system::error_code;

struct SessionDriver::Impl {
  asio::io_context io{1};
  asio::posix::stream_descriptor descriptor{io};
  int fd = -1;  // our duplicate of the shutdown descriptor, owned by `descriptor`
  bool requested = false;
  std::function<void(const std::string&)> on_watch_failure;
  GatewaySession* session = nullptr;    // the running session, if any
  asio::steady_timer* timer = nullptr;  // the running wait, if any

  void request() {
    requested = true;
    if (session) session->abort();
    if (timer) timer->cancel();
  }

  // One wait for the whole life of the driver: a shutdown is never taken back.
  void watch() {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec && on_watch_failure) on_watch_failure(ec.message());
      request();
    });
  }

  // A shutdown that came while nothing waited is seen at once.
  bool readable() const {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return retry_eintr([&] { return ::poll(&p, 1, 0); }) > 0;
  }
};

namespace {

asio::awaitable<void> run_to_end(GatewaySession& session, std::optional<SessionEnd>& end, asio::io_context& io) {
  end = co_await session.run();
  io.stop();
}

}  // namespace

SessionDriver::SessionDriver(int shutdown_fd, std::function<void(const std::string& error)> on_watch_failure)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_watch_failure = std::move(on_watch_failure);
  // The descriptor is duplicated: Asio closes what it is given.
  const int fd = ::fcntl(shutdown_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    if (impl_->on_watch_failure) impl_->on_watch_failure(os_error_text(errno));
    impl_->requested = true;
    return;
  }
  impl_->fd = fd;
  impl_->descriptor.assign(fd);
  impl_->watch();
}

SessionDriver::~SessionDriver() {
  error_code ignored;
  impl_->descriptor.cancel(ignored);
}

bool SessionDriver::shutdown_requested() {
  if (!impl_->requested && impl_->readable()) impl_->requested = true;
  return impl_->requested;
}

std::optional<SessionEnd> SessionDriver::run_session(const SessionInputs& inputs, const SessionTiming& timing) {
  if (shutdown_requested()) return std::nullopt;
  std::optional<SessionEnd> end;
  {
    GatewaySession session(inputs, timing);
    impl_->session = &session;
    asio::co_spawn(impl_->io, run_to_end(session, end, impl_->io), asio::detached);
    impl_->io.restart();
    impl_->io.run();
    impl_->session = nullptr;
  }  // the session's jobs are told to stop and its threads joined here
  if (impl_->requested || !end) return std::nullopt;
  return end;
}

bool SessionDriver::wait(std::chrono::milliseconds delay) {
  if (shutdown_requested()) return false;
  asio::steady_timer timer(impl_->io);
  timer.expires_after(delay);
  impl_->timer = &timer;
  timer.async_wait([this](error_code) { impl_->io.stop(); });
  impl_->io.restart();
  impl_->io.run();
  impl_->timer = nullptr;
  return !impl_->requested;
}

}  // namespace palix::gateway
