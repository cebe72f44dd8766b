// test_gateway: a stand-alone gateway for trying the agent by hand.
//
//   test_gateway [--port N] [--tls-cert FILE --tls-key FILE] [--port-file FILE]
//                [--reject CODE] [--timeout-ms N]
//
// Listens on 127.0.0.1, runs the device handshake with whichever agent
// connects (rejecting it with CODE when --reject is given), then reads job
// requests from standard input, one JSON value per line: either a request
// ({"kind":"health"}) or {"request":{...},"security":{...}}. Each job is sent
// to the connected agent and its result printed on standard output as one
// line, {"job_id":...,"result":...}. Ends at the end of standard input.

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "test_gateway.h"

using namespace std::chrono_literals;
using palix::testing::AgentConnection;
using palix::testing::HandshakeScript;
using palix::testing::TestGateway;
using palix::testing::TestGatewayOptions;

namespace {

int usage() {
  std::cerr << "usage: test_gateway [--port N] [--tls-cert FILE --tls-key FILE] [--port-file FILE] "
               "[--reject CODE] [--timeout-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestGatewayOptions options;
  options.keep_history = false;  // results are printed and forgotten
  std::string port_file;
  std::string reject_code;
  long timeout_ms = 30000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--port" && (v = value())) {
      options.port = static_cast<uint16_t>(std::atoi(v));
    } else if (arg == "--tls-cert" && (v = value())) {
      options.tls_cert_file = v;
    } else if (arg == "--tls-key" && (v = value())) {
      options.tls_key_file = v;
    } else if (arg == "--port-file" && (v = value())) {
      port_file = v;
    } else if (arg == "--reject" && (v = value())) {
      reject_code = v;
    } else if (arg == "--timeout-ms" && (v = value())) {
      timeout_ms = std::atol(v);
    } else {
      return usage();
    }
  }
  auto gateway = TestGateway::start(options);
  if (!gateway) return 1;
  if (!reject_code.empty()) gateway->set_script(HandshakeScript::reject_at_welcome, reject_code);
  std::cerr << "test gateway listening on " << gateway->url() << std::endl;
  if (!port_file.empty()) {
    std::ofstream out(port_file + ".tmp");
    out << gateway->port() << "\n";
    out.close();
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  const std::chrono::milliseconds timeout(timeout_ms);

  std::shared_ptr<AgentConnection> agent;
  auto current_agent = [&]() -> std::shared_ptr<AgentConnection> {
    // Follow reconnects: the newest authenticated connection serves the jobs.
    while (auto next = gateway->wait_connection(agent ? 0ms : timeout)) agent = next;
    if (agent && agent->wait_authenticated(timeout)) return agent;
    return nullptr;
  };

  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
      std::cerr << "test gateway: not a JSON object: " << line << std::endl;
      status = 1;
      continue;
    }
    std::string request = line;
    std::string security;
    if (const auto* r = value.as_object().if_contains("request")) {
      request = boost::json::serialize(*r);
      if (const auto* s = value.as_object().if_contains("security")) security = boost::json::serialize(*s);
    }
    auto connection = current_agent();
    if (!connection) {
      std::cerr << "test gateway: no authenticated agent" << std::endl;
      status = 1;
      continue;
    }
    const std::string id = connection->send_job(request, security);
    auto result = connection->take_result(id, timeout);
    if (!result) {
      std::cerr << "test gateway: no result for " << id << std::endl;
      status = 1;
      continue;
    }
    std::cout << R"({"job_id":)" << boost::json::serialize(boost::json::string(id)) << R"(,"result":)"
              << result->result() << "}" << std::endl;
  }
  return status;
}
