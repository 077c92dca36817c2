#include "service/check_signatures.h"

#include <gtest/gtest.h>

namespace tavik::service {
namespace {

using check::Outcome;

// A key of the development pair, and what a fetch of the next package's signature gives.
const char* const kKey = "RWQWL7N+k6HMKtn8E+EX7s6U5QdfqgtqbYYrj02LML5CgVOfholb7IzJ";

TEST(SignatureStepsTest, SayWhatIsCheckedAndSkipWhatCannotBe) {
  int fetches = 0;
  auto fetch = [&fetches](const std::string&) -> base::Result<signing::Signature> {
    ++fetches;
    return base::Fail(base::Error("no signature at https://d/p.zip.minisig (404 Not Found)",
                                  &signing::kNoSignature));
  };
  struct Case {
    const char* name;
    base::Result<std::vector<signing::PublicKey>> keys;
    std::string package_url;
    Outcome keys_outcome;
    std::string keys_detail;
    Outcome sig_outcome;
    std::string sig_detail;
  };
  const Case cases[] = {
      {"no key built in", std::vector<signing::PublicKey>{}, "https://d/p.zip", Outcome::kOk,
       "packages not checked (no trusted key built in)", Outcome::kSkipped,
       "no package is signature-checked"},
      {"keys that do not parse", base::Fail(base::Error("public key 1: invalid public key")),
       "https://d/p.zip", Outcome::kFailed,
       "packages refused: the built-in keys do not parse (public key 1: invalid public key)",
       Outcome::kSkipped, "no package is signature-checked"},
      {"no package instructed", signing::ParsePublicKeys(kKey), "", Outcome::kOk,
       "packages checked against the trusted key 2ACCA1937EB32F16", Outcome::kSkipped,
       "no agent package instructed"},
      {"the signature is missing", signing::ParsePublicKeys(kKey), "https://d/p.zip",
       Outcome::kOk, "packages checked against the trusted key 2ACCA1937EB32F16",
       Outcome::kFailed, "no signature at https://d/p.zip.minisig (404 Not Found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetches = 0;
    SignatureCheckInputs in{c.keys, c.package_url, {"agent", "1.0.0", "linux", "amd64"}, fetch};
    auto steps = SignatureSteps(in);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].target, "signing");
    EXPECT_EQ(steps[0].name, "trusted keys");
    EXPECT_EQ(steps[0].outcome, c.keys_outcome);
    EXPECT_EQ(steps[0].detail, c.keys_detail);
    EXPECT_EQ(steps[1].name, "signature");
    EXPECT_EQ(steps[1].outcome, c.sig_outcome);
    EXPECT_EQ(steps[1].detail, c.sig_detail);
    EXPECT_EQ(fetches, c.sig_outcome == Outcome::kSkipped ? 0 : 1);
    if (c.sig_outcome == Outcome::kFailed) {
      EXPECT_NE(steps[1].remedy.find("tavik-package agent 1.0.0 linux amd64"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavik::service
