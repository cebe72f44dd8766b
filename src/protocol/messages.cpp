/*
 * Reads gateway-to-agent messages from JSON text and writes agent-to-gateway messages as compact
 * JSON. On reading, `deserialize` runs `read_message` over a `JsonReader`. That accepts a message
 * either as a two-element array `[type, payload]` or as an object with "type" and "payload"
 * members, and `read_payload` chooses the record by the type's index. On writing, `serialize_into`
 * emits an object with a "type" name and, except for `Heartbeat`, a "payload" encoded by the
 * record's `write_json` overload.
 */
#include "protocol/messages.h"

namespace palix::protocol {

// Field tables that `read_record` is handed through the record type; `type_text` names the record
// in error messages.
template <>
struct RecordInfo<AgentChallenge> {
  static constexpr std::string_view type_text = "struct AgentChallenge";
  static constexpr auto fields = std::tuple{required<Str>("nonce", &AgentChallenge::nonce)};
};
template <>
struct RecordInfo<AgentWelcome> {
  static constexpr std::string_view type_text = "struct AgentWelcome";
  static constexpr auto fields = std::tuple{required<Str>("device_id", &AgentWelcome::device_id),
                                            required<Str>("gateway_version", &AgentWelcome::gateway_version)};
};
template <>
struct RecordInfo<AgentRejection> {
  static constexpr std::string_view type_text = "struct AgentRejection";
  static constexpr auto fields = std::tuple{required<Enum<AgentRejectionCode>>("code", &AgentRejection::code)};
};

namespace {

constexpr std::string_view kGatewayToAgentText = "adjacently tagged enum GatewayToAgent";

// Reads the payload of the variant `type` from either source.
template <class S>
JsonResult<GatewayToAgent::Variant> read_payload(size_t type, S& source) {
  // Lifts a record result into the variant while keeping its error.
  auto wrap = [](auto r) -> JsonResult<GatewayToAgent::Variant> {
    if (!r) return std::unexpected(std::move(r.error()));
    return GatewayToAgent::Variant(std::move(*r));
  };
  // The index comes from `kTypeNames`, so the cases follow its order; any index above 2 is read as
  // a `JobEnvelope`.
  switch (type) {
    case 0:
      return wrap(read_record<AgentChallenge>(source));
    case 1:
      return wrap(read_record<AgentWelcome>(source));
    case 2:
      return wrap(read_record<AgentRejection>(source));
    default:
      return wrap(read_record<JobEnvelope>(source));
  }
}

JsonResult<GatewayToAgent::Variant> read_message(JsonReader& reader) {
  const auto& names = GatewayToAgent::kTypeNames;
  // The returned form says whether the message opened as an array or an object.
  auto form = reader.begin_compound(kGatewayToAgentText);
  if (!form) return std::unexpected(std::move(form.error()));
  std::optional<GatewayToAgent::Variant> message;
  if (*form == Form::array) {
    std::optional<size_t> type;
    // Element 0 always comes before element 1, so `*type` is set by the time the payload is read.
    auto count = reader.elements(2, [&](size_t k, JsonReader& element) -> JsonResult<void> {
      if (k == 0) {
        auto t = element.read_identifier(names.data(), names.size());
        if (!t) return std::unexpected(std::move(t.error()));
        type = *t;
        return {};
      }
      auto payload = read_payload(*type, element);
      if (!payload) return std::unexpected(std::move(payload.error()));
      message = std::move(*payload);
      return {};
    });
    // An error or a short array (for example one element, giving an invalid length of 1) is passed
    // to `end_array`, which has the final say on the result.
    JsonResult<void> r;
    if (!count) {
      r = std::unexpected(std::move(count.error()));
    } else if (*count < 2) {
      r = std::unexpected(invalid_length_error(*count, kGatewayToAgentText));
    }
    r = reader.end_array(std::move(r), count ? *count : 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*message);
  }

  // Object form: "type" and "payload" in either order; other members are skipped.
  std::optional<size_t> type;
  // An object may list "payload" before "type". The payload is then kept as a tree and replayed
  // through a `ValueReader` once the type is known.
  std::optional<JsonValue> buffered;  // a payload that came before "type"
  bool have_payload = false;
  auto r = reader.members([&](std::string_view key, JsonReader& value) -> JsonResult<void> {
    if (key == "type") {
      if (type) return std::unexpected(duplicate_field_error("type"));
      auto t = value.read_enum(names.data(), names.size());
      if (!t) return std::unexpected(std::move(t.error()));
      type = *t;
      // Only a payload that arrived earlier is decoded here; otherwise the "payload" branch
      // decodes it directly from the stream.
      if (buffered) {
        ValueReader tree(*buffered);
        auto payload = read_payload(*type, tree);
        if (!payload) return std::unexpected(std::move(payload.error()));
        message = std::move(*payload);
      }
      return {};
    }
    if (key == "payload") {
      if (have_payload) return std::unexpected(duplicate_field_error("payload"));
      have_payload = true;
      if (type) {
        auto payload = read_payload(*type, value);
        if (!payload) return std::unexpected(std::move(payload.error()));
        message = std::move(*payload);
      } else {
        auto tree = value.read_buffered();
        if (!tree) return std::unexpected(std::move(tree.error()));
        buffered = std::move(*tree);
      }
      return {};
    }
    return value.skip();
  });
  // Both members must be present; a later "type" or "payload" of the same name fails as a
  // duplicate rather than overwriting.
  if (r && !type) r = std::unexpected(missing_field_error("type"));
  if (r && !have_payload) r = std::unexpected(missing_field_error("payload"));
  r = reader.end_object(std::move(r));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*message);
}

}  // namespace

Result<GatewayToAgent> GatewayToAgent::deserialize(std::string_view text, Utf8 utf8) {
  JsonReader reader(text, utf8);
  auto message = read_message(reader);
  JsonResult<void> tail;
  // `end` is checked only after a whole message, so trailing text after a valid message is also an
  // error.
  if (message) tail = reader.end();
  if (!message || !tail) {
    // The first failure gets its position from the reader, and `error_text` formats it against the
    // input.
    JsonError e = reader.place(message ? std::move(tail.error()) : std::move(message.error()));
    return fail(error_text(text, e));
  }
  return GatewayToAgent{std::move(*message)};
}

// ---- Writing ----

void write_json(JsonWriter& w, const AgentIdentify& v) {
  w.begin_object();
  w.field("device_id", v.device_id);
  w.field("name", v.name);
  w.field("platform", v.platform);
  w.field("arch", v.arch);
  // `agent_version` and `security_contract` are left out when none. The other members are always
  // written, in this order.
  w.field_or_omit("agent_version", v.agent_version);
  w.field("capabilities", v.capabilities);
  w.field("public_key", v.public_key);
  w.field_or_omit("security_contract", v.security_contract);
  w.field("pairing_code", v.pairing_code);
  w.end_object();
}

void write_json(JsonWriter& w, const AgentChallengeResponse& v) {
  w.begin_object();
  w.field("signature", v.signature);
  w.end_object();
}

void write_json(JsonWriter& w, const JobResultEnvelope& v) {
  w.begin_object();
  w.field("job_id", v.job_id);
  // `key` writes the separator, so the result's own encoder can begin its value directly.
  w.key("result");
  write_json(w, v.result);
  w.end_object();
}

void AgentToGateway::serialize_into(std::string& out) const {
  if (const auto* envelope = std::get_if<JobResultEnvelope>(&value)) {
    // The whole frame in one buffer: a large result is then copied into it
    // once, escapes included, with no growth on the way.
    constexpr std::string_view kFrame = R"({"type":"job_result","payload":{"job_id":"","result":}})";
    // `kFrame` is 55 bytes. With a 9-byte job id and a result estimated at 1000 bytes, that gives
    // 1064, and `json_room` adds 133, reserving 1197 bytes beyond what `out` already holds.
    out.reserve(out.size() + json_room(kFrame.size() + envelope->job_id.size() + json_size_estimate(envelope->result)));
  }
  // A fresh writer starts with no pending comma, so the frame is appended after any existing
  // content without a separator.
  JsonWriter w(out);
  w.begin_object();
  // `kTypeNames` is indexed by the variant's alternative, so its order must match the variant's.
  w.field("type", kTypeNames[value.index()]);
  std::visit(
      [&](const auto& payload) {
        // A `Heartbeat` carries no payload, so its frame holds only the "type" member.
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(payload)>, Heartbeat>) {
          w.key("payload");
          write_json(w, payload);
        }
      },
      value);
  w.end_object();
}

std::string AgentToGateway::serialize() const {
  std::string out;
  serialize_into(out);
  return out;
}

}  // namespace palix::protocol
