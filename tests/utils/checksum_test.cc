/*
 * Checks ValidateChecksum, which hashes a file and compares the result with an expected digest
 * string. The tests cover exact, case-sensitive comparison, a file larger than any single read
 * buffer (checked against a one-shot OpenSSL digest), logging in which both digests appear only
 * masked by MaskKeepLast5, and a false result when the file cannot be opened or read.
 */
#include "utils/checksum.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "testing/temp_dir.h"
#include "utils/masking.h"
#include "utils/transfer_test_helpers.h"

namespace tavik::utils {
namespace {

using tavik::testing::TempDir;
using tavik::testing::WriteFile;
using testing::LogCapture;

// This digest is expected to validate a file whose content is exactly "abc".
constexpr char kAbcSHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each char is converted to unsigned char first, because passing a negative char to toupper is
// undefined.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ChecksumTest, ComparesTheLowerCaseDigestExactly) {
  TempDir dir;
  std::string path = dir.Join("abc.bin");
  WriteFile(path, "abc");
  // Only the exact lower-case string is accepted. The upper-case form, a trailing space, 63
  // characters, all zeros and an empty string all fail.
  struct {
    std::string expected;
    bool valid;
  } cases[] = {
      {kAbcSHA256, true},
      {Upper(kAbcSHA256), false},  // the comparison is case-sensitive
      {std::string(kAbcSHA256) + " ", false},
      {std::string(kAbcSHA256).substr(0, 63), false},
      {std::string(64, '0'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ValidateChecksum(path, c.expected), c.valid);
  }
}

TEST(ChecksumTest, StreamsFilesLargerThanItsBuffer) {
  TempDir dir;
  // The file is 5 MiB plus 123 bytes (5,243,003 bytes), so the last read is a partial block.
  std::string content(5 * 1024 * 1024 + 123, '\0');
  std::mt19937 gen(7);
  for (auto& c : content) c = static_cast<char>(gen());
  std::string path = dir.Join("big.bin");
  WriteFile(path, content);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The reference digest is computed in one call over the whole string, independently of the
  // streaming code.
  ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Formatting with "{:02x}" gives the two-digit lower-case hex that the comparison requires.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_TRUE(ValidateChecksum(path, hex));
}

TEST(ChecksumTest, LogsBothChecksumsMasked) {
  TempDir dir;
  std::string path = dir.Join("abc.bin");
  WriteFile(path, "abc");
  std::string expected = Upper(kAbcSHA256);
  LogCapture logs;
  EXPECT_FALSE(ValidateChecksum(path, expected));
  EXPECT_TRUE(logs.Contains(fmt::format("Validating checksum of file '{}'", path)));
  // The expected digest is passed upper case, so validation fails and the log shows the two masked
  // forms differing.
  EXPECT_TRUE(logs.Contains(fmt::format("Calculated checksum: {}, Expected checksum: {}",
                                        MaskKeepLast5(kAbcSHA256), MaskKeepLast5(expected))));
  EXPECT_TRUE(logs.Contains("Checksum validity = false"));
  // No line may contain the first eight hex digits in either case, so masking must hide at least
  // the leading part of both digests.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("ba7816bf"), std::string::npos) << line;
    EXPECT_EQ(line.find("BA7816BF"), std::string::npos) << line;
  }
}

TEST(ChecksumTest, UnreadableFileIsInvalid) {
  TempDir dir;
  std::string missing = dir.Join("missing.bin");
  LogCapture logs;
  EXPECT_FALSE(ValidateChecksum(missing, kAbcSHA256));
  EXPECT_TRUE(logs.Contains(fmt::format(
      "Error while calculating checksum: open {}: no such file or directory, ", missing)));
  // A directory opens but cannot be read.
  EXPECT_FALSE(ValidateChecksum(dir.path().string(), kAbcSHA256));
  EXPECT_TRUE(logs.Contains(fmt::format("Error while calculating checksum: read {}: is a directory, ",
                                        dir.path().string())));
  // When the file cannot be read, the validity line is never logged.
  EXPECT_FALSE(logs.Contains("Checksum validity"));
}

}  // namespace
}  // namespace tavik::utils
