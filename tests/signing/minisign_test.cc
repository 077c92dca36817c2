// The verifier against signatures made by Debian's minisign tool: an implementation that is not
// ours, so that a fault shared by a signer and a verifier of our own cannot hide.
#include "signing/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <regex>

#include <fmt/format.h>

#include "signing/package_check.h"
#include "testing/fake_http_client.h"
#include "testing/temp_dir.h"

namespace tavik::signing {
namespace {

using testing::ReadFile;
using testing::WriteFile;

// Runs a shell command line; fails the test when it does not succeed.
void RunShell(const std::string& command) {
  // Stdin comes from /dev/null so minisign cannot block on a prompt, and all output is dropped; a
  // nonzero status, whether from the shell or the tool, fails the test and shows the command.
  int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// One generated key: the secret key file to sign with, plus the two texts from the public key file
// that the parser's results are compared against.
struct KeyPair {
  std::string secret_file;
  std::string public_line;  // the base64 line of the .pub file
  std::string printed_id;   // the key ID in minisign's comment line
};

class MinisignTest : public ::testing::Test {
 protected:
  // A fresh minisign key pair (unencrypted secret key) named `name`.
  KeyPair MakeKey(const std::string& name) {
    // Both key files go into the fixture's TempDir, so keys never outlive a test.
    KeyPair k;
    k.secret_file = dir_.Join(name + ".key");
    std::string pub = dir_.Join(name + ".pub");
    RunShell(fmt::format("minisign -G -W -s {} -p {}", k.secret_file, pub));
    std::string text = ReadFile(pub);
    std::smatch m;
    // The first group takes the hex ID from the comment line, and the second takes the base64 line
    // starting with RW that follows it; when nothing matches, the failure shows the whole file.
    EXPECT_TRUE(std::regex_search(text, m, std::regex("public key ([0-9A-F]+)\n(RW[^\n]+)")))
        << text;
    k.printed_id = m[1];
    k.public_line = m[2];
    return k;
  }

  // Signs `file` into `file`.minisig; `legacy` makes minisign's legacy (not prehashed) format.
  std::string Sign(const KeyPair& key, const std::string& file, const std::string& comment,
                   bool legacy = false) {
    // -l is passed only for legacy signatures; the trusted comment goes through -t inside single
    // quotes, so its spaces stay one argument. minisign writes the signature beside the file, and
    // it is read back as text.
    RunShell(fmt::format("minisign -S {} -s {} -m {} -t '{}'", legacy ? "-l" : "", key.secret_file,
                    file, comment));
    return ReadFile(file + ".minisig");
  }

  // On a parse failure the test is marked failed but carries on with an empty PublicKey.
  PublicKey Key(const KeyPair& k) {
    auto key = ParsePublicKey(k.public_line);
    EXPECT_TRUE(key) << key.error().Message();
    return key ? *key : PublicKey{};
  }

  testing::TempDir dir_;
};

TEST_F(MinisignTest, PublicKeyParsesWithTheIDMinisignPrints) {
  KeyPair k = MakeKey("k");
  auto key = ParsePublicKey("  " + k.public_line + " ");
  // The spaces around the line check that surrounding whitespace is trimmed; the padding below
  // turns, for example, a 14-digit printed ID into 16 digits by adding two leading zeros.
  ASSERT_TRUE(key) << key.error().Message();
  // minisign drops leading zeros; the ID is always shown here in 16 digits.
  EXPECT_EQ(KeyIDText(key->id), std::string(16 - k.printed_id.size(), '0') + k.printed_id);
}

TEST_F(MinisignTest, VerifiesHashedAndLegacySignaturesAndRefusesEveryAlteration) {
  KeyPair signer = MakeKey("signer");
  KeyPair other = MakeKey("other");
  const std::vector<PublicKey> trusted = {Key(signer)};
  std::string file = dir_.Join("package.zip");
  // Larger than one read, so that the digest is taken over several pieces.
  std::string content(700 * 1024, 'x');
  // Every 97th byte becomes i % 251, so the content is not uniform, and flipping any one byte, as
  // the alteration cases do, changes what was signed.
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>(i % 251);

  struct Case {
    const char* name;
    bool legacy;
    bool other_key;
    std::function<void(std::string& content, std::string& sig_text)> alter;
    const base::ErrorKind* want;  // nullptr: verifies
    bool empty = false;           // an empty file in place of `content`
  };
  const Case cases[] = {
      {"hashed", false, false, nullptr, nullptr},
      {"legacy", true, false, nullptr, nullptr},
      {"empty file", false, false, nullptr, nullptr, true},
      {"empty legacy file", true, false, nullptr, nullptr, true},
      {"file changed after signing", false, false,
       [](std::string& c, std::string&) { c[1000] ^= 1; }, &kBadSignature},
      {"legacy file changed after signing", true, false,
       [](std::string& c, std::string&) { c.back() ^= 1; }, &kBadSignature},
      {"file grown after signing", false, false, [](std::string& c, std::string&) { c += "!"; },
       &kBadSignature},
      {"trusted comment changed", false, false,
       [](std::string&, std::string& s) {
         // The trusted comment is covered by the global signature, so editing it must fail as a
         // bad signature even though the file is intact.
         s = std::regex_replace(s, std::regex("linux amd64"), "linux arm64");
       },
       &kBadSignature},
      {"signed by an untrusted key", false, true, nullptr, &kUntrustedKey},
      {"untrusted comment changed (not covered)", false, false,
       [](std::string&, std::string& s) {
         // The untrusted comment line is not signed, so rewriting it must still verify.
         s = std::regex_replace(s, std::regex("untrusted comment: [^\n]*"),
                                "untrusted comment: anything");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the file and signs it afresh, so one case's alteration never reaches the
    // next.
    std::string data = c.empty ? std::string() : content;
    WriteFile(file, data);
    std::string sig_text = Sign(c.other_key ? other : signer, file,
                                "tavik-package agent 1.2.3 linux amd64", c.legacy);
    // Alterations happen after signing, and the changed bytes are written back so that VerifyFile
    // reads them from disk.
    if (c.alter) {
      c.alter(data, sig_text);
      WriteFile(file, data);
    }
    auto sig = ParseSignature(sig_text);
    ASSERT_TRUE(sig) << sig.error().Message();
    // The default format is prehashed; -l yields the legacy format, which ParseSignature must
    // report as not prehashed.
    EXPECT_EQ(sig->prehashed, !c.legacy);
    auto key = VerifyFile(*sig, trusted, file);
    if (c.want == nullptr) {
      EXPECT_TRUE(key) << key.error().Message();
    } else {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().Is(*c.want)) << key.error().Message();
    }
  }
}

TEST_F(MinisignTest, EitherKeyOfARotationVerifies) {
  KeyPair old_key = MakeKey("old");
  KeyPair new_key = MakeKey("new");
  // Keys are separated by a comma, and spaces around it are tolerated; trusting both keys lets
  // either the old or the new key sign during a rotation.
  auto trusted = ParsePublicKeys(old_key.public_line + " , " + new_key.public_line);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  ASSERT_EQ(trusted->size(), 2u);
  std::string file = dir_.Join("p");
  WriteFile(file, "payload");
  for (const KeyPair* k : {&old_key, &new_key}) {
    auto sig = ParseSignature(Sign(*k, file, "c"));
    ASSERT_TRUE(sig);
    auto key = VerifyFile(*sig, *trusted, file);
    ASSERT_TRUE(key) << key.error().Message();
    // VerifyFile returns the trusted key that matched, so its ID tells which of the two signed.
    EXPECT_EQ(key->id, Key(*k).id);
  }
}

// A blank list parses as no keys rather than as an error; in error messages, keys are numbered
// from 1.
TEST(ParsePublicKeysTest, ListsAndTheirErrors) {
  // minisign's example key and another with a different ID.
  const std::string a = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  const std::string b = "RWTkIGm0pocj0uhndLKsADEnYTqJqYzh6Lr8VxN8DUzroZaN34pAWeda";
  auto none = ParsePublicKeys("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = ParsePublicKeys(a + "," + b);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->size(), 2u);

  struct Case {
    std::string text;
    std::string want;
  };
  // A duplicate is refused by its key ID, and a trailing comma leaves an empty second entry that
  // is not base64. The byte counts follow from base64 length: 52 characters give 39 bytes, and 60
  // characters (the 56-character key plus AAAA) give 45, against the 42 a key needs.
  const Case bad[] = {
      {a + "," + a, "public key 2: key ID"},
      {a + ",", "public key 2: invalid public key: not base64"},
      {a.substr(0, 52), "public key 1: invalid public key: 39 bytes, 42 expected"},
      {a + "AAAA", "45 bytes"},
      {"RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GF*3", "not base64"},
      {"RW Qf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", "not base64"},
      // "Ex" in place of "Ed".
      {"RXgf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", "not an Ed25519 key"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    auto keys = ParsePublicKeys(c.text);
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().Message().find(c.want), std::string::npos) << keys.error().Message();
  }
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefused) {
  KeyPair k = MakeKey("k");
  std::string file = dir_.Join("f");
  WriteFile(file, "x");
  // One real signature supplies the four lines that each case damages one at a time.
  const std::string good = Sign(k, file, "tavik-package agent 1 linux amd64");
  auto lines = [&good] {
    std::vector<std::string> out;
    std::istringstream in(good);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
  // the global signature, as the case names below rely on.
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& ls, const char* eol = "\n") {
    std::string out;
    for (const auto& l : ls) out += l + eol;
    return out;
  };
  // The line endings of another system and a missing last one are fine.
  EXPECT_TRUE(ParseSignature(join(lines, "\r\n")));
  EXPECT_TRUE(ParseSignature(good.substr(0, good.size() - 1)));

  // Copies the four lines, swaps line i and rejoins them with LF endings.
  auto with = [&lines, &join](std::size_t i, std::string line) {
    auto copy = lines;
    copy[i] = std::move(line);
    return join(copy);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Cutting 4 base64 characters removes 3 bytes, leaving the signature short of its 74; the global
  // signature cut to 84 characters decodes to 63 bytes, one short of 64. Replacing the first two
  // characters gives an unknown algorithm, and a trusted comment of kMaxSignatureSize characters
  // alone pushes the file past the limit, which the message gives as 4096.
  const Case cases[] = {
      {"empty", "", "0 lines"},
      {"three lines", join({lines[0], lines[1], lines[2]}), "3 lines"},
      {"five lines", good + "extra\n", "5 lines"},
      {"no untrusted comment", with(0, "comment: x"), "first line"},
      {"no trusted comment", with(2, "trusted: x"), "third line"},
      {"signature not base64", with(1, lines[1].substr(0, 40) + "!" + lines[1].substr(41)),
       "not base64"},
      {"signature cut", with(1, lines[1].substr(0, lines[1].size() - 4)), "bytes, 74 expected"},
      {"unknown algorithm", with(1, "Rd" + lines[1].substr(2)), "unknown signature algorithm"},
      {"global signature cut", with(3, lines[3].substr(0, 84)), "bytes, 64 expected"},
      {"too large", with(2, "trusted comment: " + std::string(kMaxSignatureSize, 'c')),
       "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = ParseSignature(c.text);
    ASSERT_FALSE(sig);
    // Every refusal carries the shared "invalid signature file" text as well as its specific
    // cause.
    EXPECT_NE(sig.error().Message().find("invalid signature file"), std::string::npos);
    EXPECT_NE(sig.error().Message().find(c.want), std::string::npos) << sig.error().Message();
  }
}

TEST_F(MinisignTest, PackageCheckNamesWhyItRefuses) {
  KeyPair k = MakeKey("release");
  KeyPair stranger = MakeKey("stranger");
  const std::vector<PublicKey> trusted = {Key(k)};
  // The identity's four parts, joined by single spaces after the tavik-package tag, form the
  // trusted comment a release signature must carry.
  const PackageIdentity id{"agent", "2.0.4", "linux", "amd64"};
  ASSERT_EQ(TrustedComment(id), "tavik-package agent 2.0.4 linux amd64");
  const std::string url = "https://downloads.example/agentv2/linux/pkg.zip";
  std::string file = dir_.Join("pkg.zip");
  WriteFile(file, "the package");
  logging::Logger& log = logging::NewPackageLogger("signing_test", "Test");

  struct Case {
    const char* name;
    std::function<base::Result<transfer::HTTPResponse>()> answer;
    const base::ErrorKind* want;  // nullptr: accepted
  };
  // Signing happens when a case is built, so the returned answer replays fixed signature text over
  // the file's current content.
  auto signed_by = [&](const KeyPair& key, const std::string& comment) {
    std::string text = Sign(key, file, comment);
    return [text] { return base::Result<transfer::HTTPResponse>(testing::Respond(200, text)); };
  };
  // The comment is compared as exact text, so an extra space inside it counts as a wrong package,
  // not as a tolerated variant.
  const Case cases[] = {
      {"signed for this package", signed_by(k, "tavik-package agent 2.0.4 linux amd64"), nullptr},
      {"no signature", [] { return base::Result<transfer::HTTPResponse>(testing::Respond(404)); },
       &kNoSignature},
      {"untrusted key", signed_by(stranger, "tavik-package agent 2.0.4 linux amd64"),
       &kUntrustedKey},
      {"another version", signed_by(k, "tavik-package agent 2.0.3 linux amd64"), &kWrongPackage},
      {"another architecture", signed_by(k, "tavik-package agent 2.0.4 linux arm64"),
       &kWrongPackage},
      {"another product", signed_by(k, "tavik-package supervisor 2.0.4 linux amd64"),
       &kWrongPackage},
      {"double space", signed_by(k, "tavik-package agent  2.0.4 linux amd64"), &kWrongPackage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case lets the request list show exactly one fetch: the URL with
    // .minisig appended, with a body limit of kMaxSignatureSize.
    testing::FakeHTTPClient http([&c](const transfer::HTTPRequest&) { return c.answer(); });
    base::Status st = CheckPackage(http, {}, url, file, id, trusted, log);
    ASSERT_EQ(http.Requests().size(), 1u);
    EXPECT_EQ(http.Requests()[0].url, url + ".minisig");
    EXPECT_EQ(http.Requests()[0].max_body, kMaxSignatureSize);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
      // Each refusal names the expected package first, whatever the cause.
      EXPECT_TRUE(st.error().Message().starts_with(
          "signature check of tavik-package agent 2.0.4 linux amd64 failed: "))
          << st.error().Message();
    }
  }

  // A peer's comment reaches the error cut short and printable.
  std::string text = Sign(k, file, std::string(300, 'a') + "\tz");
  // The signed comment is 300 letters plus a tab and a letter; the error must quote only the first
  // 200 letters followed by "...", so an overlong text from the server is cut short.
  testing::FakeHTTPClient long_comment([&text](const transfer::HTTPRequest&) {
    return base::Result<transfer::HTTPResponse>(testing::Respond(200, text));
  });
  base::Status refused = CheckPackage(long_comment, {}, url, file, id, trusted, log);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("\"" + std::string(200, 'a') + "...\", not"),
            std::string::npos)
      << refused.error().Message();

  // A server error is a failed download, not a missing signature; nothing is fetched without keys.
  testing::FakeHTTPClient failing([](const transfer::HTTPRequest&) {
    return base::Result<transfer::HTTPResponse>(testing::Respond(503));
  });
  base::Status st = CheckPackage(failing, {}, url, file, id, trusted, log);
  ASSERT_FALSE(st);
  // A 503 is not kNoSignature, unlike the 404 above, and its status code reaches the message.
  EXPECT_FALSE(st.error().Is(kNoSignature));
  EXPECT_NE(st.error().Message().find("unexpected status code 503"), std::string::npos);
  // With an empty trusted list the check passes without making a request; the request count stays
  // at the 1 left by the call above.
  EXPECT_TRUE(CheckPackage(failing, {}, url, file, id, {}, log));
  EXPECT_EQ(failing.Requests().size(), 1u);
}

}  // namespace
}  // namespace tavik::signing
