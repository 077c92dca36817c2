/*
 * Checks the token and header helpers against values computed outside the code. SignRequestToken
 * builds a three-part HS256 token from a key and an issue time, using Base64URLEncode.
 * CreateReqHeaders pairs a version header with "Authorization: Bearer <token>" and logs the key
 * masked. A fake clock set mid-second supplies the issue time, so the tests also pin how that time
 * is truncated and when the token changes.
 */
#include "api/request_headers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/log_capture.h"

namespace tavik::api {
namespace {

using namespace std::chrono_literals;

// The vectors below were computed independently with the openssl command-line tool:
//   b64u() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
//   KEY=$(printf '%s' 'tavik-test-signing-key-32-bytes!' | openssl base64 -A)   # 44 characters
//   h=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64u)
//   c=$(printf '%s' '{"iat":1700000000,"name":"supervisor","sub":"api"}' | b64u)
//   printf '%s' "$h.$c" | openssl dgst -sha256 -hmac "$KEY" -binary | b64u
//   printf '%s' "$h.$c" | openssl dgst -sha256 -hmac "" -binary | b64u   # the empty key
constexpr std::string_view kKey = "dGF2aWstdGVzdC1zaWduaW5nLWtleS0zMi1ieXRlcyE=";
constexpr int64_t kIat = 1700000000;
constexpr std::string_view kSigningInput =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpYXQiOjE3MDAwMDAwMDAsIm5hbWUiOiJzdXBlcnZpc29yIiwic3ViIjoiYXBpIn0";
constexpr std::string_view kSignature = "CaPua06OwlN4_MPGCExnBWjlAlXanSoAHZ8LJhctzGs";
constexpr std::string_view kEmptyKeySignature = "AkrzoGeKhPb-k6kplVBqcgAw7fxYO2IwpJ3bI3vOXFw";

// Splits at every dot: "a.b.c" gives three parts, a string without dots gives one, and a trailing
// dot gives an empty last part. The tests use it to compare a token's header, claims and signature
// separately.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

TEST(SignRequestTokenTest, MatchesIndependentlyComputedTokens) {
  auto token = SignRequestToken(kKey, kIat);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  // The key is used as its text, not as the 32 bytes that the Base64 text encodes.
  EXPECT_EQ(*token, fmt::format("{}.{}", kSigningInput, kSignature));

  // An empty key is not rejected: signing still succeeds.
  auto empty = SignRequestToken("", kIat);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, fmt::format("{}.{}", kSigningInput, kEmptyKeySignature));
}

TEST(Base64URLEncodeTest, UsesTheURLAlphabetWithoutPadding) {
  EXPECT_EQ(Base64URLEncode(""), "");
  // Padding is dropped: one input byte gives two characters, two give three and three give four.
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("fo"), "Zm8");
  EXPECT_EQ(Base64URLEncode("foo"), "Zm9v");
  // These bytes map to the last two positions of the alphabet, where the URL alphabet uses '-' and
  // '_' instead of '+' and '/'.
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xbf"), "-_-_");
}

class CreateReqHeadersTest : public ::testing::Test {
 protected:
  // Mid-second, so "iat" must be rounded down.
  base::FakeClock clock_{base::SysTime(std::chrono::seconds(kIat) + 700ms)};
  logging::Logger& log_ = SupervisorLog();

 private:
  // A function-local static, so every test of the fixture gets the same logger reference and
  // NewPackageLogger runs only once per process.
  static logging::Logger& SupervisorLog() {
    static logging::Logger& log = logging::NewPackageLogger("supervisor", "Supervisor");
    return log;
  }
};

TEST_F(CreateReqHeadersTest, BuildsTheVersionAndBearerHeaders) {
  struct Case {
    std::string_view version_header;
    std::string_view version;
  } cases[] = {{kSupervisorVersionHeader, "1.6.6"}, {kAgentSupervisorVersionHeader, "2.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_header);
    auto headers = CreateReqHeaders(log_, c.version_header, c.version, clock_, kKey);
    ASSERT_TRUE(headers.has_value()) << headers.error().Message();
    Headers want = {{std::string(c.version_header), std::string(c.version)},
                    {"Authorization", fmt::format("Bearer {}.{}", kSigningInput, kSignature)}};
    EXPECT_EQ(*headers, want);
  }
  // Pins the header names themselves: the supervisor form uses dashes, the agent form is upper
  // case with underscores.
  EXPECT_EQ(kSupervisorVersionHeader, "X-Tavik-Supervisor-Version");
  EXPECT_EQ(kAgentSupervisorVersionHeader, "TAVIK_SUPERVISOR_VERSION");
}

TEST_F(CreateReqHeadersTest, LogsTheKeyOnlyMasked) {
  testing::LogCapture capture;
  ASSERT_TRUE(CreateReqHeaders(log_, kSupervisorVersionHeader, "1.6.6", clock_, kKey));
  ASSERT_TRUE(CreateReqHeaders(log_, kSupervisorVersionHeader, "1.6.6", clock_, ""));
  auto lines = capture.Take();
  ASSERT_EQ(lines.size(), 2u);
  // kKey has 44 characters, and all but the last five are shown as stars, giving 39 '*' and then
  // "lcyE=".
  EXPECT_TRUE(lines[0].ends_with(
      fmt::format("Supervisor: JWT Signing Key loaded: {}lcyE=", std::string(39, '*'))))
      << lines[0];
  EXPECT_EQ(lines[0].find(kKey.substr(0, 10)), std::string::npos);
  // An empty key is still used for signing, but it is logged as INVALID_KEY rather than masked.
  EXPECT_TRUE(lines[1].ends_with("Supervisor: JWT Signing Key loaded: INVALID_KEY")) << lines[1];
}

TEST_F(CreateReqHeadersTest, FreshTokenPerSecond) {
  auto token = [&] {
    auto h = CreateReqHeaders(log_, kSupervisorVersionHeader, "1.6.6", clock_, kKey);
    EXPECT_TRUE(h.has_value());
    // substr(7) strips "Bearer " before the token is split at its dots.
    return Split(h->at("Authorization").substr(7));
  };
  std::vector<std::string> first = token();
  // 700 ms plus 200 ms stays below the next whole second, so "iat" and with it the whole token are
  // unchanged.
  clock_.Advance(200ms);  // same second
  EXPECT_EQ(token(), first);
  // The clock now reads 1700000001.9 s. The header part stays the same, the claims carry "iat"
  // 1700000001, and so the signature differs.
  clock_.Advance(1s);
  std::vector<std::string> later = token();
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0], first[0]);
  EXPECT_EQ(later[1], Base64URLEncode(R"({"iat":1700000001,"name":"supervisor","sub":"api"})"));
  EXPECT_NE(later[2], first[2]);
}

}  // namespace
}  // namespace tavik::api
