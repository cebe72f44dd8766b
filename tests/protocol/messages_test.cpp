/*
 * Tests decoding of GatewayToAgent messages and encoding of AgentToGateway messages against exact
 * JSON texts and error messages. A message arrives as an object with "type" and "payload" in
 * either order or as a two-element array, and each decoding error ends in an " at line {} column
 * {}" suffix that `outcome` strips and `full_error` keeps. The cases cover every accepted form,
 * each error text, truncated and randomly mutated frames, deep nesting, and the compact output of
 * each agent message kind.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace palix::protocol {
namespace {

// The error text without its " at line {} column {}" suffix, or "ok".
std::string outcome(std::string_view text) {
  // The result is truthy on success; only on failure may `error()` be read.
  auto m = GatewayToAgent::deserialize(text);
  if (m) return "ok";
  const std::string& full = m.error().message();
  // rfind takes the last occurrence, so a message that quotes input text still loses only its
  // position suffix. If the suffix is missing, substr with npos returns the whole text and the
  // expectation above reports the failure.
  auto at = full.rfind(" at line ");
  EXPECT_NE(at, std::string::npos) << full;
  return full.substr(0, at);
}

// Keeps the position suffix, for cases that check line and column numbers.
std::string full_error(std::string_view text) {
  auto m = GatewayToAgent::deserialize(text);
  return m ? "ok" : m.error().message();
}

TEST(GatewayToAgent, ChallengeInEveryForm) {
  // Accepted forms: type first, payload first, a two-element array, the payload as an array of its
  // fields in order, the type as a one-key map with a null value, unknown members at the top and
  // inside the payload, and whitespace around the object.
  for (const char* text : {R"({"type":"challenge","payload":{"nonce":"abc"}})",
                           R"({"payload":{"nonce":"abc"},"type":"challenge"})", R"(["challenge",{"nonce":"abc"}])",
                           R"(["challenge",["abc"]])", R"({"type":{"challenge":null},"payload":{"nonce":"abc"}})",
                           R"({"type":"challenge","payload":{"nonce":"abc"},"id":7,"extra":{"a":[1,2]}})",
                           R"({"id":7,"payload":{"nonce":"abc","x":{}},"more":null,"type":"challenge"})",
                           " {\"type\":\"challenge\",\"payload\":{\"nonce\":\"abc\"}}  \n"}) {
    auto m = GatewayToAgent::deserialize(text);
    ASSERT_TRUE(m) << text << ": " << m.error().message();
    // get_if yields null for any other alternative, so asserting here keeps the next line from
    // dereferencing null.
    ASSERT_NE(m->get_if<AgentChallenge>(), nullptr) << text;
    EXPECT_EQ(m->get_if<AgentChallenge>()->nonce, "abc");
  }
}

TEST(GatewayToAgent, WelcomeAndRejection) {
  auto w = GatewayToAgent::deserialize(R"({"type":"welcome","payload":{"device_id":"d","gateway_version":"2"}})");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->get_if<AgentWelcome>(), (AgentWelcome{"d", "2"}));
  // A rejection code may be a plain string or a one-key map whose value is null.
  for (auto [code, expected] :
       {std::pair{R"("authorization_required")", AgentRejectionCode::authorization_required},
        std::pair{R"({"pairing_code_invalid":null})", AgentRejectionCode::pairing_code_invalid}}) {
    auto r = GatewayToAgent::deserialize(std::string(R"({"type":"rejected","payload":{"code":)") + code + "}}");
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->get_if<AgentRejection>()->code, expected);
  }
  // display_name turns the snake_case variant into PascalCase, for example pairing_code_invalid
  // into PairingCodeInvalid.
  EXPECT_EQ(display_name(AgentRejectionCode::pairing_code_invalid), "PairingCodeInvalid");
  EXPECT_EQ(display_name(AgentRejectionCode::authorization_required), "AuthorizationRequired");
}

TEST(GatewayToAgent, ExactErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions follow the last byte read: the empty input reports column 0, and a raw newline
  // inside a string reports column 0 of the new line.
  const Case cases[] = {
      {R"({"type":"challenge"})", "missing field `payload` at line 1 column 20"},
      {R"({"type":"ping","payload":{}})",
       "unknown variant `ping`, expected one of `challenge`, `welcome`, `rejected`, `job` at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Lines count from 1 and columns are bytes from the line's start.
      {"{\n  \"type\": \"challenge\"\n}", "missing field `payload` at line 3 column 1"},
      {"{\"type\":\"ping\u00e9\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(full_error(c.text), c.error) << c.text;
}

TEST(GatewayToAgent, Errors) {
  // 200 nested arrays: within the limit when unknown members are skipped directly, beyond it once
  // the payload is buffered.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::string error;
  };
  // The same fault can read differently by member order: a non-string code gives "expected value"
  // when "type" comes first, but "invalid type" when the payload is buffered. Likewise an
  // over-long payload array gives "trailing characters" read directly and "invalid length" when
  // buffered.
  const Case cases[] = {
      {R"({"payload":{"nonce":"abc"}})", "missing field `type`"},
      {R"({"other":1})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"challenge","type":"welcome","payload":{}})", "duplicate field `type`"},
      {R"({"type":"challenge","payload":{"nonce":"a"},"payload":{}})", "duplicate field `payload`"},
      {R"({"type":"challenge","payload":{"nonce":"a"},"type":"welcome"})", "duplicate field `type`"},
      {R"({"payload":{"nonce":"a"},"payload":{},"type":"challenge"})", "duplicate field `payload`"},
      {R"({"payload":{"nonce":"a"},"type":"challenge","payload":{}})", "duplicate field `payload`"},
      {R"({"type":"Challenge","payload":{"nonce":"a"}})",
       "unknown variant `Challenge`, expected one of `challenge`, `welcome`, `rejected`, `job`"},
      {R"({"type":5,"payload":{}})", "expected value"},
      {R"({"type":"challenge","payload":{"nonce":null}})", "invalid type: null, expected a string"},
      {R"({"type":"challenge","payload":[]})", "invalid length 0, expected struct AgentChallenge with 1 element"},
      {R"({"type":"challenge","payload":"abc"})", "invalid type: string \"abc\", expected struct AgentChallenge"},
      {R"({"type":"challenge","payload":["abc","x"]})", "trailing characters"},
      {R"({"payload":["abc","x"],"type":"challenge"})", "invalid length 2, expected 1 element in sequence"},
      {R"({"payload":[],"type":"challenge"})", "invalid length 0, expected struct AgentChallenge with 1 element"},
      {R"({"type":"welcome","payload":{"device_id":"d"}})", "missing field `gateway_version`"},
      {R"({"type":"welcome","payload":{}})", "missing field `device_id`"},
      {R"({"type":"welcome","payload":["d"]})", "invalid length 1, expected struct AgentWelcome with 2 elements"},
      {R"({"type":"rejected","payload":{"code":"banned"}})",
       "unknown variant `banned`, expected `authorization_required` or `pairing_code_invalid`"},
      {R"({"type":"rejected","payload":{"code":5}})", "expected value"},
      {R"({"payload":{"code":5},"type":"rejected"})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"rejected","payload":[]})", "invalid length 0, expected struct AgentRejection with 1 element"},
      {R"({"type":"challenge","payload":{"nonce":"abc"}}{})", "trailing characters"},
      {R"({"type":"challenge","payload":{"nonce":"abc"}};)", "trailing characters"},
      {R"(["challenge"])", "invalid length 1, expected adjacently tagged enum GatewayToAgent"},
      {R"([])", "invalid length 0, expected adjacently tagged enum GatewayToAgent"},
      {R"(["challenge",["abc"],1])", "trailing characters"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"challenge":null},{}])", "invalid type: map, expected variant identifier"},
      {R"("challenge")", "invalid type: string \"challenge\", expected adjacently tagged enum GatewayToAgent"},
      {R"(42)", "invalid type: integer `42`, expected adjacently tagged enum GatewayToAgent"},
      // Unknown members are skipped at any depth when read directly; inside a
      // payload that is buffered (it came before "type") they count.
      {R"({"type":"challenge","payload":{"nonce":"abc","x":)" + deep + "}}", "ok"},
      {R"({"x":)" + deep + R"(,"type":"challenge","payload":{"nonce":"abc"}})", "ok"},
      {R"({"payload":{"nonce":"abc","x":)" + deep + R"(},"type":"challenge"})", "recursion limit exceeded"},
  };
  // Only the message body is compared; positions are checked in ExactErrorTexts.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;
}

TEST(GatewayToAgent, BadFramesEndInAnError) {
  // A valid job frame with a nested request, an escaped character and a null member, used as the
  // base for truncation and mutation.
  const std::string frame =
      R"({"type":"job","payload":{"job_id":"j\u00e9","security":{"profile":"standard","custom_blocked_paths":["**/x"]},)"
      R"("request":{"kind":"start_process_batch","commands":[{"program":"make","args":["-j4"]},["ls"]],"cwd":"/w",)"
      R"("concurrency":2,"batch_id":null}}})";
  ASSERT_TRUE(GatewayToAgent::deserialize(frame));
  // n stops below the full size, so every strict prefix, the empty one included, must fail.
  for (size_t n = 0; n < frame.size(); ++n) {
    EXPECT_FALSE(GatewayToAgent::deserialize(frame.substr(0, n))) << n;
  }
  // Byte mutations: each decodes or fails with a positioned message, never more.
  std::mt19937 rng(7);
  // Structural characters, escape letters, digits, number signs, a control byte, an invalid byte
  // and a lead byte.
  const std::string alphabet = "{}[]\",:\\ nt0-9.eE\x01\xff\xc3u";
  for (int round = 0; round < 5000; ++round) {
    std::string text = frame;
    // Three overwrites per round; two may land on the same position.
    for (int k = 0; k < 3; ++k) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    auto m = GatewayToAgent::deserialize(text);
    if (!m) {
      // Frames that still decode are fine; a failure must carry a position, which shows decoding
      // ended in a reported error.
      EXPECT_NE(m.error().message().find(" at line "), std::string::npos);
    }
  }
  // A buffered payload of 100000 open arrays stops at the recursion limit instead of reading to
  // the end.
  EXPECT_EQ(outcome(R"({"payload":)" + std::string(100000, '[')), "recursion limit exceeded");
  // The first element of a top-level array must name a variant, so decoding fails at the second
  // bracket, before any deep nesting.
  EXPECT_EQ(outcome(std::string(100000, '[')), "invalid type: sequence, expected variant identifier");
  // An unknown member skipped directly has no depth limit and runs out of input instead.
  EXPECT_EQ(outcome(R"({"x":)" + std::string(100000, '[')), "EOF while parsing a list");
  // An overlong two-byte encoding inside a string is rejected as invalid.
  EXPECT_EQ(outcome("{\"type\":\"challenge\",\"payload\":{\"nonce\":\"\xC0\xAF\"}}"), "invalid unicode code point");
  EXPECT_EQ(outcome(R"({"type":"challenge","payload":{"nonce":"\udfff"}})"), "lone leading surrogate in hex escape");
  // A 5000-digit integer overflows the numeric field.
  EXPECT_EQ(outcome(R"({"type":"job","payload":{"job_id":"j","request":{"kind":"inspect_process","pid":)" +
                    std::string(5000, '9') + "}}}"),
            "number out of range");
}

TEST(AgentToGateway, Heartbeat) {
  // Heartbeat has no payload, so only the type member is written.
  EXPECT_EQ(AgentToGateway(AgentToGateway::Heartbeat{}).serialize(), R"({"type":"heartbeat"})");
}

TEST(AgentToGateway, Identify) {
  // The quotes in name check that string values are escaped on output.
  AgentIdentify id{.device_id = "dev",
                   .name = "Mac \"1\"",
                   .platform = "macos",
                   .arch = "aarch64",
                   .agent_version = "0.1.33",
                   .capabilities = {"fs", "feature:filesystem-advanced-v1"},
                   .public_key = "k",
                   .security_contract = "secret-firewall-v1",
                   .pairing_code = std::nullopt};
  // Members appear in declaration order; an empty pairing_code is written as null.
  EXPECT_EQ(AgentToGateway(id).serialize(),
            R"({"type":"identify","payload":{"device_id":"dev","name":"Mac \"1\"","platform":"macos",)"
            R"("arch":"aarch64","agent_version":"0.1.33","capabilities":["fs","feature:filesystem-advanced-v1"],)"
            R"("public_key":"k","security_contract":"secret-firewall-v1","pairing_code":null}})");
  // With these two optionals empty they are left out entirely, unlike pairing_code, and an empty
  // capabilities list is still written as [].
  id.agent_version.reset();
  id.security_contract.reset();
  id.capabilities.clear();
  id.pairing_code = "plx_1";
  EXPECT_EQ(AgentToGateway(id).serialize(),
            R"({"type":"identify","payload":{"device_id":"dev","name":"Mac \"1\"","platform":"macos",)"
            R"("arch":"aarch64","capabilities":[],"public_key":"k","pairing_code":"plx_1"}})");
}

TEST(AgentToGateway, ChallengeResponseAndJobResult) {
  EXPECT_EQ(AgentToGateway(AgentChallengeResponse{"sig"}).serialize(),
            R"({"type":"challenge_response","payload":{"signature":"sig"}})");
  // The result is written as an object tagged by "kind": error carries a message, blocked carries
  // a category; the newline in the job id is escaped.
  EXPECT_EQ(AgentToGateway(JobResultEnvelope{"j-1", JobResult::error("device is busy; retry shortly")}).serialize(),
            R"({"type":"job_result","payload":{"job_id":"j-1","result":{"kind":"error",)"
            R"("message":"device is busy; retry shortly"}}})");
  EXPECT_EQ(
      AgentToGateway(JobResultEnvelope{"j\n2", JobResult::blocked(SecurityBlockKind::policy_isolation)}).serialize(),
      R"({"type":"job_result","payload":{"job_id":"j\n2","result":{"kind":"security_blocked",)"
      R"("category":"policy_isolation"}}})");
}

}  // namespace
}  // namespace palix::protocol
