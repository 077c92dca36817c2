#include "utils/mask_secrets.h"
#include "utils/masking.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace tavik::utils {
namespace {

TEST(MaskingTest, MaskKeepLast5) {
  EXPECT_EQ(MaskKeepLast5(""), "");
  EXPECT_EQ(MaskKeepLast5("abc"), "***");
  EXPECT_EQ(MaskKeepLast5("abcde"), "*****");
  EXPECT_EQ(MaskKeepLast5("abcdef"), "*bcdef");
  EXPECT_EQ(MaskKeepLast5("12345678"), "***45678");
  std::string sum(64, 'a');
  sum.replace(59, 5, "12345");
  EXPECT_EQ(MaskKeepLast5(sum), std::string(59, '*') + "12345");
}

TEST(MaskingTest, MaskSensitiveMasksOnlySensitiveStringValues) {
  std::string sum = std::string(59, 'f') + "0a1b2";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"checksum":")" + sum + R"(","version":"1.2.3"})",
       R"({"checksum":")" + std::string(59, '*') + R"(0a1b2","version":"1.2.3"})"},
      {"{\"secret_key\" \n:\t \"abcdefgh\"}", "{\"secret_key\" \n:\t \"***defgh\"}"},
      {R"({"agent_secret_key":"k1234567","deployment_key":"D12"})",
       R"({"agent_secret_key":"***34567","deployment_key":"***"})"},
      // Non-string values, other letter case and other key names stay visible.
      {R"({"checksum":null,"secret_key":12345678,"Checksum":"abcdefgh"})",
       R"({"checksum":null,"secret_key":12345678,"Checksum":"abcdefgh"})"},
      {R"({"my_secret_key":"abcdefgh","secret_keys":"abcdefgh"})",
       R"({"my_secret_key":"abcdefgh","secret_keys":"abcdefgh"})"},
      // Every occurrence is masked.
      {R"({"a":{"secret_key":"aaaaaaa1"},"b":{"secret_key":"bbbbbbb2"}})",
       R"({"a":{"secret_key":"***aaaa1"},"b":{"secret_key":"***bbbb2"}})"},
      // An escaped quote ends the value.
      {R"({"secret_key":"abcdefg\"hij"})", R"({"secret_key":"***defg\"hij"})"},
      // Cut before the closing quote (a truncated file): masked whole, to the end of the text.
      {R"({"secret_key":"abcdefg)", R"({"secret_key":"*******)"},
      {R"({"checksum":"abc","deployment_key": "D0123456789)",
       R"({"checksum":"***","deployment_key": "***********)"},
      {R"({"secret_key":")", R"({"secret_key":")"},
      {R"({"secret_key":)", R"({"secret_key":)"},
      {R"(""checksum":"abcdefgh")", R"(""checksum":"***defgh")"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskSensitive(c.in), c.want);
  }
}

// The hand-written matcher agrees with the regular expression it implements.
TEST(MaskingTest, MaskSensitiveAgreesWithTheRegularExpression) {
  static const std::regex re(
      R"re(("(?:secret_key|agent_secret_key|deployment_key|checksum)"[ \t\n\f\r]*:[ \t\n\f\r]*")([^"]*)("|$))re");
  auto reference = [](const std::string& s) {
    std::string out;
    auto begin = std::sregex_iterator(s.begin(), s.end(), re);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      out += s.substr(last, static_cast<std::size_t>(m.position(0)) - last);
      // A value without its closing quote is masked whole.
      std::string value = m[3].length() == 0
                              ? std::string(static_cast<std::size_t>(m[2].length()), '*')
                              : MaskKeepLast5(m[2].str());
      out += m[1].str() + value + m[3].str();
      last = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    return out + s.substr(last);
  };
  const char* alphabet[] = {"\"", "checksum", "secret_key", "agent_", ":", " ", "\n", "x",
                            "deployment_key", "12345678", "{", "}", ","};
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 16);
    for (int j = 0; j < n; ++j) s += alphabet[rng() % std::size(alphabet)];
    ASSERT_EQ(MaskSensitive(s), reference(s)) << s;
  }
}

// What support bundles and library texts are masked with: each kind of secret, in each form it
// takes in the files gathered (JSON, unit and environment lines, command lines, headers, URLs,
// PEM), loses all but its last five characters, or all of it.
TEST(MaskingTest, MaskSecretsCoversEveryForm) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"agent_secret_key":"AGENTSECRET0123456789","name":"x"})",
       R"({"agent_secret_key":"****************56789","name":"x"})"},
      {R"({"access_token": "tok-abcdefghij", "Password":"hunter2-long"})",
       R"({"access_token": "*********fghij", "Password":"*******-long"})"},
      {"Environment=HTTPS_PROXY=http://carol:pw-proxy@proxy:3128 API_TOKEN=abcdefgh12345\n",
       "Environment=HTTPS_PROXY=http://****:****@proxy:3128 API_TOKEN=********12345\n"},
      {"Environment=TAVIK_SIGNING_KEY=0123456789abcdef",
       "Environment=TAVIK_SIGNING_KEY=***********bcdef"},
      {"GET /x?secret=s3cr3tvalue&a=1", "GET /x?secret=******value&a=1"},
      {"Authorization: Bearer eyJhbGciOi.payload.sig\n",
       "Authorization: Bearer *****************d.sig\n"},
      {"a\n-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----\nb",
       "a\n-----BEGIN PRIVATE KEY-----\n(masked)\n-----END PRIVATE KEY-----\nb"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"plain text = fine, version=1.2.3", "plain text = fine, version=1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

TEST(MaskingTest, RemoveSpacesAndNewlines) {
  EXPECT_EQ(RemoveSpacesAndNewlines(" DEV\r\n"), "DEV");
  EXPECT_EQ(RemoveSpacesAndNewlines("D E V"), "DEV");
  EXPECT_EQ(RemoveSpacesAndNewlines("D\tEV"), "D\tEV");
}

}  // namespace
}  // namespace tavik::utils
