/*
 * Serves scripted HTTP answers on a loopback socket from one background thread, one connection at
 * a time. start binds a free port and hands the socket to Server, whose constructor launches
 * serve. serve polls in short slices so the destructor's stop flag is noticed, reads one request,
 * picks its answer and writes it, then closes the connection. routes_ and requests_ are shared
 * between the test thread and the serving thread and are touched only under mutex_. The destructor
 * joins the thread before it closes the listening socket.
 */
#include "test_pairing_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/json_writer.h"

namespace palix::testing {

namespace {

// Folds only A to Z by adding 32, so "Content-Length" matches "content-length", but any byte
// outside that range must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs from both ends and a trailing carriage return, so a header value of "
// 12\t" becomes "12".
std::string trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Retries after EINTR and resumes after partial writes. MSG_NOSIGNAL stops a peer that has already
// closed from raising SIGPIPE. Any other error, or a zero-byte send, silently drops the rest.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one request from `fd` within a few seconds; false when the client
// went away or sent something that is not HTTP.
bool read_request(int fd, RecordedRequest& request) {
  std::string data;
  // The five-second deadline covers the whole request, not each read, so one slow client holds the
  // single serving thread for at most that long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  for (;;) {
    // Headers are parsed once, when the blank line first shows up; after that the loop only waits
    // for the body bytes.
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        // Splits the request line at its first and last space, so "GET /a b HTTP/1.1" gives the
        // target "/a b". A line with fewer than two spaces rejects the request.
        const size_t sp1 = first.find(' ');
        const size_t sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return false;
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // Walks the header lines that follow the request line; a line without a colon is skipped
        // rather than failing the request.
        while (line_end != std::string::npos) {
          const size_t start = line_end + 2;
          line_end = head.find("\r\n", start);
          const std::string line =
              head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          request.headers.emplace_back(line.substr(0, colon), trim_ows(line.substr(colon + 1)));
        }
        // Without a Content-Length header, content_length stays 0 and the body is empty.
        if (auto length = request.header("content-length")) content_length = std::stoul(*length);
      }
    }
    // Done once the headers, the four bytes of the blank line and content_length body bytes are
    // all buffered; any bytes past that are ignored.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) {
      request.body = data.substr(header_end + 4, content_length);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // A poll timeout or error goes back to the deadline check instead of failing at once.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection (0) or a read error before the request is complete means no answer is
    // sent.
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// close_silent writes nothing, so the client sees only the caller's shutdown and close. truncated
// announces 100 bytes more than it sends: a 20-byte body goes out with Content-Length: 120, so the
// connection ends mid-body.
void send_answer(int fd, const HttpAnswer& answer) {
  switch (answer.action) {
    case HttpAnswer::Action::close_silent:
      return;
    case HttpAnswer::Action::raw:
      send_all(fd, answer.body);
      return;
    case HttpAnswer::Action::respond:
    case HttpAnswer::Action::truncated: {
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
      for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
      const size_t length = answer.body.size() + (answer.action == HttpAnswer::Action::truncated ? 100 : 0);
      out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
      out += answer.body;
      send_all(fd, out);
      return;
    }
  }
}

class Server final : public TestPairingServer {
 public:
  // The thread starts here, so a request that arrives before on() has set its route is answered
  // 404.
  Server(int listen_fd, uint16_t port) : listen_fd_(listen_fd), port_(port) {
    thread_ = std::thread([this] { serve(); });
  }
  // serve notices stop_ within one 20 ms poll. A request still being read can delay the join by up
  // to its five-second deadline.
  ~Server() override {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  uint16_t port() const override { return port_; }
  std::string origin() const override { return "http://127.0.0.1:" + std::to_string(port_); }

  void on(std::string prefix, std::vector<HttpAnswer> answers) override {
    std::lock_guard lock(mutex_);
    routes_[std::move(prefix)] = std::move(answers);
  }

  std::vector<RecordedRequest> requests() const override {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::vector<RecordedRequest> requests_to(std::string_view prefix) const override {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
      if (r.target.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  // Records the request before choosing, so unmatched requests still show in requests(). The
  // longest matching prefix wins: with "/v1" and "/v1/p" both set, "/v1/p/x" uses "/v1/p". Each
  // call pops the front answer until one is left, which then repeats for good. An empty script
  // answers 404, like a missing route.
  HttpAnswer answer_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    std::vector<HttpAnswer>* best = nullptr;
    size_t best_length = 0;
    for (auto& [prefix, answers] : routes_) {
      if (request.target.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
        best = &answers;
        best_length = prefix.size();
      }
    }
    if (best == nullptr || best->empty()) return HttpAnswer{.status = 404};
    HttpAnswer answer = best->front();
    if (best->size() > 1) best->erase(best->begin());
    return answer;
  }

  // Each accepted socket is half-closed for writing and then closed, whether or not a whole
  // request was read.
  void serve() {
    while (!stop_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      RecordedRequest request;
      if (read_request(fd, request)) send_answer(fd, answer_for(request));
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int listen_fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  // Mutable so the const accessors can lock it too.
  mutable std::mutex mutex_;
  // Keyed by prefix, so on() with a prefix already present replaces its whole script.
  std::map<std::string, std::vector<HttpAnswer>> routes_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace

// Returns the value of the first matching header in arrival order; later duplicates are ignored.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpAnswer json_answer(int status, std::string body) {
  return HttpAnswer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

HttpAnswer pairing_start_answer(std::string_view session_id, std::string_view poll_token, std::string_view browser_url,
                                std::string_view verification_code, uint64_t expires_in_seconds) {
  std::string body;
  protocol::JsonWriter w(body);
  w.begin_object();
  w.field("sessionId", session_id);
  w.field("pollToken", poll_token);
  w.field("browserUrl", browser_url);
  w.field("verificationCode", verification_code);
  w.field("expiresInSeconds", expires_in_seconds);
  w.end_object();
  return json_answer(200, std::move(body));
}

HttpAnswer status_answer(std::string_view status) {
  std::string body;
  protocol::JsonWriter w(body);
  w.begin_object();
  w.field("status", status);
  w.end_object();
  return json_answer(200, std::move(body));
}

// Binds port 0 on the loopback address so the kernel picks a free port, then reads it back with
// getsockname. If any step fails, it prints the error, closes the socket and returns nullptr.
std::unique_ptr<TestPairingServer> TestPairingServer::start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test pairing server");
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Server>(fd, ntohs(addr.sin_port));
}

}  // namespace palix::testing
