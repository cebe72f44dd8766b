#pragma once
// One gateway session: a WebSocket connection from the connection attempt to
// the first error. It authenticates the device (identify, challenge,
// challenge_response, welcome), then sends a heartbeat at once and every 20
// seconds, queues incoming jobs (at most 16 waiting; one more is answered
// "device is busy; retry shortly" at once), hands them to its job runner (up
// to 8 Shared together, an Exclusive one alone) and sends each result back.
// A session never ends well: every end carries an error. Whatever it created
// dies with it; running jobs are told to stop and their results dropped.
//
//   GatewaySession session(inputs);
//   SessionEnd end = co_await session.run();   // on the io_context's thread
//   // elsewhere on the same thread: session.abort() ends it at once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "gateway/session_inputs.h"

namespace palix::gateway {

class GatewaySession {
 public:
  using Timing = SessionTiming;

  /// `inputs` must outlive the session.
  explicit GatewaySession(const SessionInputs& inputs, SessionTiming timing = {});
  ~GatewaySession();
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  /// Runs the session until it fails; returns once its jobs have been stopped
  /// and joined. Call once, on a single-threaded io_context.
  boost::asio::awaitable<SessionEnd> run();

  /// Ends the session at once ("agent session aborted"); call on the
  /// io_context's thread. Safe before, during and after run().
  void abort();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace palix::gateway
