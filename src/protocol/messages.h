#pragma once
// The two message envelopes of the gateway connection and the records of the
// device-authentication exchange. Every message is one JSON object with
// "type" and "payload" (a heartbeat has no payload).
//
//   auto message = GatewayToAgent::deserialize(text);   // Result<GatewayToAgent>
//   if (!message) return fail(message.error());          // "missing field `type` at line 1 column 27"
//   if (auto* job = message->get_if<JobEnvelope>()) queue.push(std::move(*job));
//
//   std::string frame = AgentToGateway(AgentToGateway::Heartbeat{}).serialize();  // {"type":"heartbeat"}

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "protocol/json_writer.h"
#include "protocol/requests.h"
#include "protocol/results.h"

namespace palix::protocol {

/// The gateway's challenge: the text the agent signs with its device identity.
struct AgentChallenge {
  std::string nonce;
  bool operator==(const AgentChallenge&) const = default;
};

/// The gateway's acceptance of the device.
struct AgentWelcome {
  std::string device_id;
  std::string gateway_version;
  bool operator==(const AgentWelcome&) const = default;
};

/// Why the gateway refuses the device.
enum class AgentRejectionCode { authorization_required = 0, pairing_code_invalid = 1 };
inline constexpr std::array<std::string_view, 2> kAgentRejectionCodeNames = {"authorization_required",
                                                                             "pairing_code_invalid"};
constexpr std::string_view wire_name(AgentRejectionCode c) { return kAgentRejectionCodeNames[static_cast<size_t>(c)]; }
/// "AuthorizationRequired" or "PairingCodeInvalid", the form used in logs and error texts.
constexpr std::string_view display_name(AgentRejectionCode c) {
  return c == AgentRejectionCode::authorization_required ? "AuthorizationRequired" : "PairingCodeInvalid";
}
template <>
struct EnumInfo<AgentRejectionCode> {
  static constexpr auto& names = kAgentRejectionCodeNames;
};

struct AgentRejection {
  AgentRejectionCode code = AgentRejectionCode::authorization_required;
  bool operator==(const AgentRejection&) const = default;
};

/// The first message of every session.
struct AgentIdentify {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string arch;
  /// Left out of the JSON when none.
  std::optional<std::string> agent_version;
  std::vector<std::string> capabilities;
  std::string public_key;
  /// Left out of the JSON when none.
  std::optional<std::string> security_contract;
  /// Written as null when none.
  std::optional<std::string> pairing_code;
  bool operator==(const AgentIdentify&) const = default;
};

/// The answer to a challenge.
struct AgentChallengeResponse {
  std::string signature;
  bool operator==(const AgentChallengeResponse&) const = default;
};

/// A job's result as sent: the job id exactly as the job envelope gave it.
struct JobResultEnvelope {
  std::string job_id;
  JobResult result;
  bool operator==(const JobResultEnvelope&) const = default;
};

/// A message from the gateway.
struct GatewayToAgent {
  using Variant = std::variant<AgentChallenge, AgentWelcome, AgentRejection, JobEnvelope>;
  static constexpr std::array<std::string_view, 4> kTypeNames = {"challenge", "welcome", "rejected", "job"};

  Variant value;

  /// Decodes the text of one WebSocket text message. The error's message is
  /// the reader's text, ending in " at line {} column {}". With
  /// `Utf8::known_valid` (the text is known to be valid UTF-8, as a message
  /// the transport has checked) its strings' non-ASCII bytes are not checked
  /// again.
  static Result<GatewayToAgent> deserialize(std::string_view text, Utf8 utf8 = Utf8::check);

  std::string_view type_name() const { return kTypeNames[value.index()]; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  bool operator==(const GatewayToAgent&) const = default;
};

/// A message from the agent.
struct AgentToGateway {
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  using Variant = std::variant<AgentIdentify, AgentChallengeResponse, Heartbeat, JobResultEnvelope>;
  static constexpr std::array<std::string_view, 4> kTypeNames = {"identify", "challenge_response", "heartbeat",
                                                                 "job_result"};

  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, AgentToGateway>)AgentToGateway(T&& v)
      : value(std::forward<T>(v)) {}

  /// The compact JSON text of the message; "type" always comes first.
  std::string serialize() const;
  /// Appends the compact JSON text to `out`.
  void serialize_into(std::string& out) const;
};

void write_json(JsonWriter& w, const AgentIdentify& v);
void write_json(JsonWriter& w, const AgentChallengeResponse& v);
void write_json(JsonWriter& w, const JobResultEnvelope& v);

}  // namespace palix::protocol
