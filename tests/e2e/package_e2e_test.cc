// The release package made by scripts/package.sh: packing an executable in two folders gives the
// same bytes (both flavours), the archive holds what the self-upgrade takes out of it (names,
// modes, owners, times), and a supervisor of the previous version upgrades itself from it, served
// by the development backend, through a stand-in systemd. Building the executable itself twice is
// the slow half of the release check (scripts/check-reproducible.sh), not part of this suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/e2e_prelude.h"
#include "testing/fake_systemctl.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::TempDir;

#if defined(TAVIK_E2E_FROM_SUPERVISOR) && defined(TAVIK_E2E_PACKAGE_SCRIPT)

constexpr char kScript[] = R"sh(
set -u
fail_diagnostics() { cat $W/*.out 2>/dev/null; tail -n 40 $OLD_LOG $NEW_LOG 2>/dev/null; }
export PATH="$W/bin:$PATH" FAKE_SYSTEMD_DIR=$W/systemd TAVIK_HOME=$H SOURCE_DATE_EPOCH=1700000000
OLD_LOG=$H/logs/tavik-supervisor-$OLD.log
NEW_LOG=$H/logs/tavik-supervisor-$NEW.log
case $(uname -m) in x86_64) arch=amd64 ;; aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac
printf %s "$arch" > $W/arch.txt

# Refused before anything is built: a settings file that others can read, a malformed token.
printf 'TAVIK_JWT_SIGNING_KEY=%s\n' "$DEV_KEY" > $W/settings && chmod 644 $W/settings
"$PACKAGE" "$NEW" --settings $W/settings --out $W/refused > $W/refused1.txt 2>&1 &&
  fail "a settings file readable by others was taken"
chmod 600 $W/settings && echo 'TAVIK_ROLLBAR_TOKEN=0123ABCD' >> $W/settings
"$PACKAGE" "$NEW" --settings $W/settings --out $W/refused > $W/refused2.txt 2>&1 &&
  fail "a malformed token was taken"
# A release signing key that others can read.
cp "$DEV_SECRETS/dev_release.key" $W/release.key && chmod 644 $W/release.key
"$PACKAGE" "$NEW" --executable "$NEW_BIN" --sign-key $W/release.key --out $W/refused \
  > $W/refused3.txt 2>&1 && fail "a secret key readable by others was taken"
chmod 600 $W/release.key
[ -e $W/refused ] && fail "a refused build wrote a package"

# Both flavours' packages of a small executable, each made twice: from another folder, through
# another path to a copy of the executable (the archive's bytes must not depend on either).
mkdir -p $W/one $W/elsewhere/copy
cp "$(type -P true)" $W/one/exe && cp $W/one/exe $W/elsewhere/copy/exe
for os in linux darwin; do
  "$PACKAGE" "$NEW" --os $os --executable $W/one/exe --out $W/one/out > $W/package-$os.out 2>&1 ||
    fail "package.sh --os $os"
  (cd $W/elsewhere && "$PACKAGE" "$NEW" --os $os --executable copy/exe --out out) \
    > $W/package-$os-2.out 2>&1 || fail "package.sh --os $os from another folder"
done
LINUX=TavikSupervisorInstall-linux-$arch-v$NEW.tar.gz
DARWIN=TavikSupervisorInstall-darwin-$arch-v$NEW.pkg
for f in $LINUX $DARWIN; do
  cmp $W/one/out/$f $W/elsewhere/out/$f || fail "$f differs between the two folders"
  (cd $W/one/out && sha256sum --quiet -c $f.sha256) || fail "$f.sha256 does not match"
done
# The darwin form: a xar archive (its checksums checked by the reader) holding PackageInfo and
# the payload, an odc cpio archive of Library/... with the same executable.
mkdir -p $W/pkg/root
bsdtar -xf $W/one/out/$DARWIN -C $W/pkg || fail "the .pkg does not read"
ls $W/pkg > $W/pkg_members.txt
bsdtar -xf $W/pkg/Payload -C $W/pkg/root || fail "the payload does not read"
TZ=UTC bsdtar -tvf $W/pkg/Payload | awk '{print $1, $3, $4, $(NF-1), $NF}' > $W/payload.txt
cmp $W/pkg/root/Library/TavikSupervisor/$NEW/TavikSupervisorService $W/one/exe && echo PKG_PAYLOAD_SAME

# The new version's release package, signed; minisign itself verifies the signature.
"$PACKAGE" "$NEW" --executable "$NEW_BIN" --out $W/dist --sign-key $W/release.key \
  > $W/package.out 2>&1 || fail "package.sh"
minisign -V -p "$DEV_SECRETS/dev_release.pub" -m $W/dist/$LINUX > $W/verify.txt 2>&1 ||
  fail "minisign does not verify the package: $(cat $W/verify.txt)"
TZ=UTC tar -tvzf $W/dist/$LINUX > $W/listing.txt

# The linux package, served by the backend, takes a supervisor of the previous version over.
start_backend $W/backend --http-port 8080 --agent-version 1.0.0
mkdir -p $W/backend/downloads/supervisor/linux $H/$OLD $H/logs
cp $W/dist/$LINUX $W/dist/$LINUX.minisig $W/backend/downloads/supervisor/linux/
cp "$FROM_BIN" $H/$OLD/TavikSupervisorService
ln -s $H/$OLD/TavikSupervisorService $H/TavikSupervisorService
config '{"applications": {}, "next_request_interval_sec": 3600}'
export TAVIK_TEST_UPGRADE_CONFIRM_WAIT_MS=30000
$H/TavikSupervisorService -service install > $W/install.out 2>&1 || fail "install"
$H/TavikSupervisorService -service start || fail "start"
wait_for "Supervisor registered with ID" $OLD_LOG 20
SUM=$(cut -d' ' -f1 $W/dist/$LINUX.sha256)
config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$NEW\", \"checksum\": \"$SUM\"}}, \"next_request_interval_sec\": 3600}"
trigger
wait_for "Old service version '$OLD' cleaned up" $NEW_LOG 60
cmp $H/$NEW/TavikSupervisorService "$NEW_BIN" && echo INSTALLED_SAME
grep -qF "Package signature verified: \"tavik-package supervisor $NEW linux $arch\"" $OLD_LOG &&
  echo INSTALLER_SIGNATURE_VERIFIED
readlink $H/TavikSupervisorService > $W/link.txt
ls -A $H/$NEW > $W/version_dir.txt
$H/TavikSupervisorService -service stop
echo DONE
)sh";

TEST(PackageE2ETest, PackageFromTheScriptInstallsThroughTheSelfUpgrade) {
  std::string why;
  if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
  TempDir work, home;
  testing::WriteFile(work.path() / "bin/systemctl", testing::kFakeSystemctl);
  std::filesystem::permissions(work.path() / "bin/systemctl", std::filesystem::perms::owner_all);
  const std::vector<std::string> env = {"W=" + work.path().string(),
                                        "H=" + home.path().string(),
                                        "FROM_BIN=" TAVIK_E2E_FROM_SUPERVISOR,
                                        "NEW_BIN=" TAVIK_E2E_SUPERVISOR,
                                        "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
                                        "OLD=" TAVIK_E2E_FROM_VERSION,
                                        "NEW=" TAVIK_E2E_VERSION,
                                        "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY,
                                        "PACKAGE=" TAVIK_E2E_PACKAGE_SCRIPT,
                                        "DEV_SECRETS=" TAVIK_E2E_DEV_SECRETS};
  Sandbox sb(std::string(testing::kE2EPrelude) + kScript, env);
  auto rc = sb.Wait(180s);
  std::string out = sb.Output();
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NE(out.find("DONE"), std::string::npos) << out;
  const std::string v = TAVIK_E2E_VERSION;

  // Exactly the self-upgrade's layout, owned by root, every time the fixed one.
  std::string size = std::to_string(std::filesystem::file_size(TAVIK_E2E_SUPERVISOR));
  std::string dir = "Payload/Library/TavikSupervisor/" + v + "/";
  auto entry = [](const std::string& mode, const std::string& size, const std::string& name) {
    return mode + " 0/0 " + std::string(15 - size.size(), ' ') + size + " 2023-11-14 22:13 " +
           name + "\n";
  };
  EXPECT_EQ(ReadFile(work.path() / "listing.txt"),
            entry("drwxr-xr-x", "0", "Payload/") + entry("drwxr-xr-x", "0", "Payload/Library/") +
                entry("drwxr-xr-x", "0", "Payload/Library/TavikSupervisor/") +
                entry("drwxr-xr-x", "0", dir) +
                entry("-rwxr-xr-x", size, dir + "TavikSupervisorService"));
  EXPECT_EQ(ReadFile(work.path() / "pkg_members.txt"), "PackageInfo\nPayload\nroot\n");
  std::string lib = "./Library/TavikSupervisor/";
  EXPECT_EQ(ReadFile(work.path() / "payload.txt"),
            "drwxr-xr-x 0 0 2023 ./Library\ndrwxr-xr-x 0 0 2023 " + lib.substr(0, lib.size() - 1) +
                "\ndrwxr-xr-x 0 0 2023 " + lib + v + "\n-rwxr-xr-x 0 0 2023 " + lib + v +
                "/TavikSupervisorService\n");
  EXPECT_NE(out.find("PKG_PAYLOAD_SAME"), std::string::npos) << out;
  EXPECT_NE(ReadFile(work.path() / "refused1.txt").find("open to other users (mode 644)"),
            std::string::npos);
  EXPECT_NE(ReadFile(work.path() / "refused2.txt").find("TAVIK_ROLLBAR_TOKEN"), std::string::npos);
  EXPECT_NE(ReadFile(work.path() / "refused3.txt").find("secret key and is open to other users"),
            std::string::npos);
  const std::string arch = ReadFile(work.path() / "arch.txt");
  EXPECT_NE(ReadFile(work.path() / "verify.txt")
                .find("Trusted comment: tavik-package supervisor " + v + " linux " + arch),
            std::string::npos)
      << ReadFile(work.path() / "verify.txt");

  EXPECT_NE(out.find("INSTALLED_SAME"), std::string::npos) << out;
  EXPECT_NE(out.find("INSTALLER_SIGNATURE_VERIFIED"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(work.path() / "link.txt"),
            (home.path() / v / "TavikSupervisorService").string() + "\n");
  EXPECT_EQ(ReadFile(work.path() / "version_dir.txt"), "TavikSupervisorService\n");
}

#endif

}  // namespace
}  // namespace tavik
