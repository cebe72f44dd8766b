// wire_decode: decodes gateway messages, one text frame per line of standard
// input, and prints one line for each:
//   ok challenge | ok welcome | ok rejected | ok job <job_id> <kind> <class>
//   error: <the decoder's error text>

#include <iostream>
#include <string>

#include "protocol/messages.h"

using namespace palix::protocol;

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = GatewayToAgent::deserialize(line);
    if (!message) {
      std::cout << "error: " << message.error().message() << '\n';
      continue;
    }
    if (const auto* job = message->get_if<JobEnvelope>()) {
      const char* cls = job->request.execution_class() == JobExecutionClass::shared ? "shared" : "exclusive";
      std::cout << "ok job " << job->job_id << ' ' << job->request.kind_name() << ' ' << cls << '\n';
    } else {
      std::cout << "ok " << message->type_name() << '\n';
    }
  }
  return 0;
}
