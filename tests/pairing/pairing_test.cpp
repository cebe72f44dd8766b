/*
 * Checks pair_browser end to end against TestPairingServer. It POSTs the device details to the
 * start path and checks the returned browser URL against the configured app origin. It then prints
 * the URL and verification code, tries to open a browser, and polls the session path with the poll
 * token until a final status, the deadline or an error. PairingFixture wires the config to the
 * server and captures printed text and opened URLs through PairingHooks; script registers the
 * start answer and the ordered poll answers. Further tables pin require_app_origin_url and
 * http_status_text.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <limits>

#include "cli_test_support.h"
#include "test_pairing_server.h"

namespace palix::cli {
namespace {

using palix::testing::HttpAnswer;
using palix::testing::json_answer;
using palix::testing::pairing_start_answer;
using palix::testing::status_answer;
using palix::testing::TestPairingServer;
using testing::ScopedEnv;

constexpr std::string_view kToken = "poll-token-0123456789abcdef";
constexpr std::string_view kStartPath = "/v1/native/pairing/start";
constexpr std::string_view kPollPath = "/v1/native/pairing/s-1";

identity::DeviceIdentity test_identity() {
  // A fixed seed gives the same identity every run, so the public key in the expected start body
  // is stable.
  auto identity = identity::DeviceIdentity::from_seed(std::string(32, '\x07'));
  EXPECT_TRUE(identity.has_value());
  return std::move(*identity);
}

// A pairing against the test server with fast polls, output and opener captured.
class PairingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the HTTP and ALL proxy variables for the whole test, holding their ScopedEnv objects
    // in env_.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    server_ = TestPairingServer::start();
    ASSERT_TRUE(server_);
    config_.api_origin = server_->origin();
    config_.app_origin = "https://app.example.test";
    config_.device_id = "device-1";
    config_.device_name = "Work laptop";
    // One millisecond between polls keeps multi-poll cases fast.
    hooks_.poll_interval = std::chrono::milliseconds(1);
    hooks_.print = [this](std::string_view text) -> Result<void> {
      output_ += text;
      return {};
    };
    // Records every URL offered to the browser and answers with opener_works_, so each test
    // chooses whether opening succeeds.
    hooks_.open_browser = [this](const std::string& url) {
      opened_.push_back(url);
      return opener_works_;
    };
  }

  // expires becomes the session lifetime in seconds in the start answer; the default browser URL
  // is the one shown_before_polling expects.
  void script(std::vector<HttpAnswer> polls, uint64_t expires = 60,
              std::string browser_url = "https://app.example.test/connect?session=s-1") {
    server_->on(std::string(kStartPath), {pairing_start_answer("s-1", kToken, browser_url, "WXYZ-1234", expires)});
    server_->on(std::string(kPollPath), std::move(polls));
  }

  Result<void> pair() { return pair_browser(config_, identity_, hooks_); }

  // The exact text printed before the first poll: the browser URL, then the verification code
  // given by script.
  std::string shown_before_polling() const {
    return "\nApprove this device in PALIX Remote Control:\n"
           "  https://app.example.test/connect?session=s-1\n"
           "\n"
           "Verification code: WXYZ-1234\n"
           "Confirm that the same code appears in your browser.\n"
           "\n";
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<TestPairingServer> server_;
  CliConfig config_;
  identity::DeviceIdentity identity_ = test_identity();
  PairingHooks hooks_;
  std::string output_;
  std::vector<std::string> opened_;
  bool opener_works_ = true;
};

TEST_F(PairingFixture, ApprovedAfterPendingPolls) {
  script({status_answer("pending"), status_answer("pending"), status_answer("pending"), status_answer("approved")});
  // Extra trailing slashes on the API origin must not change the request target, which is checked
  // below to be exactly the start path.
  config_.api_origin += "//";
  auto paired = pair();
  ASSERT_TRUE(paired) << paired.error().chain();
  EXPECT_EQ(output_,
            shown_before_polling() + "Browser opened. Waiting for approval\u2026\nApproved. Work laptop is paired.\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://app.example.test/connect?session=s-1"});

  const auto starts = server_->requests_to(kStartPath);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].method, "POST");
  EXPECT_EQ(starts[0].target, kStartPath);
  // The start body lists device id, name, platform, architecture and public key in this order. The
  // start request carries the user agent but no poll token, while every poll carries the token.
  EXPECT_EQ(starts[0].body, R"({"deviceId":"device-1","deviceName":"Work laptop","platform":"macos","arch":"aarch64",)"
                            R"("publicKey":")" +
                                identity_.public_key() + R"("})");
  EXPECT_EQ(starts[0].header("user-agent"), "palix/0.1.21");
  EXPECT_EQ(starts[0].header("x-palix-pairing-token"), std::nullopt);
  const auto polls = server_->requests_to(kPollPath);
  // Three pending answers then approved mean four polls, all GET.
  ASSERT_EQ(polls.size(), 4u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.header("x-palix-pairing-token"), kToken);
  }
}

// A failed opener changes only the hint text; pairing still waits and succeeds.
TEST_F(PairingFixture, ABrowserThatCannotBeOpenedIsNoFailure) {
  opener_works_ = false;
  script({status_answer("approved")});
  ASSERT_TRUE(pair());
  EXPECT_EQ(output_, shown_before_polling() +
                         "Could not open a browser automatically.\n"
                         "Open the URL above on a signed-in device. Waiting for approval\u2026\n"
                         "Approved. Work laptop is paired.\n");
}

TEST_F(PairingFixture, EveryPollAnswerThatEndsPairingHasItsText) {
  struct Case {
    HttpAnswer answer;
    std::string message;
  };
  const std::string poll_url = server_->origin() + std::string(kPollPath);
  // Statuses match only in lower case. A 429 quotes a readable Retry-After value as-is and falls
  // back to "retry shortly" when the header is absent or not valid UTF-8. Other non-2xx statuses
  // give the code and reason, plus the body after a colon unless it is only whitespace, with
  // invalid UTF-8 shown as the replacement character. A 200 body must be exactly one JSON object
  // with a status field.
  const std::vector<Case> cases = {
      {status_answer("rejected"), "pairing request was rejected"},
      {status_answer("expired"), "pairing session expired; run palix again"},
      {status_answer("APPROVED"), "PALIX Remote Control returned an unknown pairing status: APPROVED"},
      {json_answer(404, R"({"error":"gone"})"), "pairing session was not found"},
      {HttpAnswer{.status = 429, .headers = {{"Retry-After", "7"}}},
       "PALIX Remote Control pairing is temporarily busy; retry in about 7 seconds"},
      {HttpAnswer{.status = 429, .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
       "PALIX Remote Control pairing is temporarily busy; retry in about Wed, 21 Oct 2026 07:28:00 GMT "
       "seconds"},
      {HttpAnswer{.status = 429, .headers = {{"Retry-After", "7\x80"}}},
       "PALIX Remote Control pairing is temporarily busy; retry shortly"},
      {HttpAnswer{.status = 429}, "PALIX Remote Control pairing is temporarily busy; retry shortly"},
      {HttpAnswer{.status = 500, .body = " \n\t "}, "PALIX Remote Control returned HTTP 500 Internal Server Error"},
      {HttpAnswer{.status = 500, .body = " boom\n"},
       "PALIX Remote Control returned HTTP 500 Internal Server Error:  boom\n"},
      {HttpAnswer{.status = 599, .body = "x\xff"},
       "PALIX Remote Control returned HTTP 599 <unknown status code>: x\uFFFD"},
      {HttpAnswer{.status = 401}, "PALIX Remote Control returned HTTP 401 Unauthorized"},
      {json_answer(200, "not json"), "error decoding response body for url (" + poll_url + ")"},
      {json_answer(200, R"({"state":"approved"})"), "error decoding response body for url (" + poll_url + ")"},
      {json_answer(200, R"({"status":"approved"} x)"), "error decoding response body for url (" + poll_url + ")"},
      {HttpAnswer{.action = HttpAnswer::Action::close_silent}, "error sending request for url (" + poll_url + ")"},
      {HttpAnswer{.action = HttpAnswer::Action::truncated, .status = 200, .body = "{"},
       "request or response body error for url (" + poll_url + ")"},
  };
  for (const auto& c : cases) {
    // Cleared per case so the "Approved." check sees only this run's text.
    output_.clear();
    script({c.answer});
    auto paired = pair();
    ASSERT_FALSE(paired) << c.message;
    EXPECT_EQ(paired.error().message(), c.message);
    EXPECT_EQ(output_.find("Approved."), std::string::npos);
  }
}

TEST_F(PairingFixture, DecodingErrorsCarryTheReadersMessage) {
  // JSON with a duplicate status key is rejected, and the reader's position message is kept as the
  // single cause beneath the URL message.
  script({json_answer(200, R"({"status":"pending","status":"approved"})")});
  auto paired = pair();
  ASSERT_FALSE(paired);
  ASSERT_EQ(paired.error().causes().size(), 1u);
  EXPECT_EQ(paired.error().causes()[0], "duplicate field `status` at line 1 column 28");
}

TEST_F(PairingFixture, AFailedStartPrintsNothingAndNeverPolls) {
  struct Case {
    HttpAnswer start;
    std::string message;
  };
  const std::string start_url = server_->origin() + std::string(kStartPath);
  // A missing or negative expiresInSeconds, a browser URL outside the app origin, an unparsable
  // URL and a non-2xx start all fail before anything is printed or opened and before any poll.
  // output_ is checked once after all cases.
  const std::vector<Case> cases = {
      {json_answer(200, R"({"sessionId":"s-1","pollToken":"t","browserUrl":"https://app.example.test/connect",)"
                        R"("verificationCode":"c"})"),
       "error decoding response body for url (" + start_url + ")"},
      {json_answer(200, R"({"sessionId":"s-1","pollToken":"t","browserUrl":"https://app.example.test/connect",)"
                        R"("verificationCode":"c","expiresInSeconds":-1})"),
       "error decoding response body for url (" + start_url + ")"},
      {pairing_start_answer("s-1", "t", "https://evil.example.test/connect", "c", 60),
       "browser pairing URL does not belong to the configured PALIX Remote Control app origin"},
      {pairing_start_answer("s-1", "t", "::", "c", 60), "browser URL is invalid"},
      {json_answer(503, ""), "PALIX Remote Control returned HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    server_->on(std::string(kStartPath), {c.start});
    server_->on(std::string(kPollPath), {status_answer("approved")});
    auto paired = pair();
    ASSERT_FALSE(paired) << c.message;
    EXPECT_EQ(paired.error().message(), c.message);
  }
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(server_->requests_to(kPollPath).empty());

  // An app origin that does not parse fails with its own message, distinct from a browser URL that
  // does not match it.
  config_.app_origin = "not an origin";
  server_->on(std::string(kStartPath), {pairing_start_answer("s-1", "t", "https://app.example.test/connect", "c", 60)});
  auto invalid_app = pair();
  ASSERT_FALSE(invalid_app);
  EXPECT_EQ(invalid_app.error().message(), "configured app origin is invalid");
}

TEST_F(PairingFixture, ZeroExpiryEndsBeforeAnyPoll) {
  // With expiry 0 the deadline has passed by the time polling would start, yet the URL and code
  // are still printed and the browser opened.
  script({status_answer("approved")}, 0);
  auto paired = pair();
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message(), "pairing session expired before it was approved");
  EXPECT_EQ(output_, shown_before_polling() + "Browser opened. Waiting for approval\u2026\n");
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(server_->requests_to(kPollPath).empty());
}

TEST_F(PairingFixture, AnUnrepresentableExpiryMeansNoDeadline) {
  // A lifetime of 2^64-1 seconds cannot be represented as a deadline, so none is set and polling
  // continues until the second poll approves.
  script({status_answer("pending"), status_answer("approved")}, std::numeric_limits<uint64_t>::max());
  auto paired = pair();
  ASSERT_TRUE(paired) << paired.error().chain();
  EXPECT_EQ(server_->requests_to(kPollPath).size(), 2u);
}

TEST_F(PairingFixture, APollRedirectIsNotFollowed) {
  auto elsewhere = TestPairingServer::start();
  ASSERT_TRUE(elsewhere);
  elsewhere->on("/", {status_answer("approved")});
  // A 302 is an error carrying its status text, and the Location host gets no request.
  script({HttpAnswer{.status = 302, .headers = {{"Location", elsewhere->origin() + std::string(kPollPath)}}}});
  auto paired = pair();
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().message(), "PALIX Remote Control returned HTTP 302 Found");
  EXPECT_TRUE(elsewhere->requests().empty());
}

TEST_F(PairingFixture, TheSessionIdStaysOnePathSegment) {
  // The session id is percent-encoded into one segment, so it cannot change the path or add a
  // query: "/" becomes %2F, "?" %3F, "#" %23, space %20, CR and LF %0D %0A, and "%" itself %25.
  server_->on(std::string(kStartPath),
              {pairing_start_answer("a/../b?c#d e\r\n%", kToken, "https://app.example.test/connect", "c", 60)});
  server_->on("/v1/native/pairing/", {status_answer("approved")});
  ASSERT_TRUE(pair());
  const auto polls = server_->requests_to("/v1/native/pairing/a");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/v1/native/pairing/a%2F..%2Fb%3Fc%23d%20e%0D%0A%25");
}

TEST_F(PairingFixture, ThePollTokenNeverAppearsInAnErrorText) {
  const std::string echoed = "token " + std::string(kToken) + " refused";
  // The token is echoed in a 500 body, returned as an unknown status and embedded in malformed
  // JSON. Unlike "APPROVED" above, the unknown-status text must not repeat it, and no error chain
  // or printed text may contain it.
  for (const auto& answer : {HttpAnswer{.status = 500, .body = echoed}, status_answer(kToken),
                             json_answer(200, R"({"status":)" + std::string(kToken) + "}")}) {
    script({answer});
    auto paired = pair();
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().chain().find(kToken), std::string::npos) << paired.error().chain();
  }
  EXPECT_EQ(output_.find(kToken), std::string::npos);
}

// Only the path /connect on the app origin's scheme, host and port is accepted, with an optional
// query. Host case, an explicit default port and a trailing slash on the app origin do not matter.
// A fragment (even an empty one), user info, a changed path or path case, and any other scheme,
// host or port are refused.
TEST(RequireAppOriginUrl, AcceptsOnlyTheConnectPageOfTheAppOrigin) {
  struct Case {
    std::string app;
    std::string browser;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://app.example.test", "https://app.example.test/connect", true},
      {"https://app.example.test", "https://app.example.test/connect?code=1&x=y", true},
      {"https://app.example.test", "https://APP.example.test:443/connect", true},
      {"https://app.example.test:443/", "https://app.example.test/connect", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/connect", true},
      {"https://app.example.test", "https://app.example.test/connect#x", false},
      {"https://app.example.test", "https://app.example.test/connect#", false},
      {"https://app.example.test", "https://user@app.example.test/connect", false},
      {"https://app.example.test", "https://:pw@app.example.test/connect", false},
      {"https://app.example.test", "https://app.example.test/connect/", false},
      {"https://app.example.test", "https://app.example.test/Connect", false},
      {"https://app.example.test", "https://app.example.test:8443/connect", false},
      {"https://app.example.test", "http://app.example.test/connect", false},
      {"https://app.example.test", "https://other.example.test/connect", false},
      {"https://app.example.test", "data:text/html,/connect", false},
      {"file:///x", "file:///connect", false},
  };
  for (const auto& c : cases) {
    auto result = require_app_origin_url(c.app, c.browser);
    EXPECT_EQ(result.has_value(), c.ok) << c.app << " " << c.browser;
    // The message is checked only for cases that should fail and did.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error().message(),
                "browser pairing URL does not belong to the configured PALIX Remote Control app origin");
    }
  }
}

// Known codes get their standard reason phrase; others get the "<unknown status code>" marker.
TEST(HttpStatusText, CodeAndStandardReason) {
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(302), "302 Found");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace palix::cli
