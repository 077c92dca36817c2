// Signed packages end to end: the development executable trusts the development backend's
// release key and a second one (a key rotation); the backend signs what it serves, and the
// packages and signatures a test needs beside are made with Debian's minisign tool. A package
// that is unsigned, signed by another key, changed after signing or signed for another version or
// architecture is refused while the installed agent keeps running; the self-upgrade and the forced
// reinstall refuse an unsigned installer and stay on their version.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/e2e_prelude.h"
#include "testing/fake_systemctl.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::TempDir;

#if defined(TAVIK_E2E_DEV_SECRETS) && defined(TAVIK_E2E_FROM_SUPERVISOR)

constexpr char kSigningPrelude[] = R"sh(
set -u
fail_diagnostics() { echo "--- supervisor"; tail -n 60 "$W/sup.log" "$OLD_LOG" 2>/dev/null; }
case $(uname -m) in x86_64) ARCH=amd64 ;; aarch64) ARCH=arm64 ;; *) ARCH=$(uname -m) ;; esac
export PATH="$W/bin:$PATH" FAKE_SYSTEMD_DIR=$W/systemd TAVIK_HOME=$H
OLD_LOG=$H/logs/tavik-supervisor-$OLD.log
# A key pair the executable does not trust.
minisign -G -W -p $W/stranger.pub -s $W/stranger.key < /dev/null > /dev/null || fail "minisign -G"
# sign <key file> <package file> <trusted comment>: replaces the package's signature.
sign() { minisign -S -s "$1" -m "$2" -t "$3" < /dev/null > /dev/null || fail "minisign -S $2"; }
# package <version> [signed]: a new agent package of the demo agent; prints its file.
package() {
  admin POST /agent-packages "{\"version\": \"$1\", \"signed\": ${2:-true}}" | jq -r .file
}
install() {
  config "{\"applications\": {\"agent\": {\"action_type\": \"install\", \"version\": \"$1\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
}
)sh";

class SigningE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Sandbox::Available(&why)) GTEST_SKIP() << why;
    testing::WriteFile(work_.path() / "bin/systemctl", testing::kFakeSystemctl);
    std::filesystem::permissions(work_.path() / "bin/systemctl",
                                 std::filesystem::perms::owner_all);
  }
  void RunExpecting(const std::string& body, const std::vector<std::string>& markers) {
    testing::RunExpectingMarkers(testing::kE2EPrelude + std::string(kSigningPrelude) + body,
                                 {"W=" + work_.path().string(), "H=" + home_.path().string(),
                                  "BIN=" TAVIK_E2E_SUPERVISOR,
                                  "FROM_BIN=" TAVIK_E2E_FROM_SUPERVISOR,
                                  "NEW_BIN=" TAVIK_E2E_SUPERVISOR,
                                  "OLD=" TAVIK_E2E_FROM_VERSION, "NEW=" TAVIK_E2E_VERSION,
                                  "DEVBACKEND=" TAVIK_E2E_DEVBACKEND,
                                  "DEV_KEY=" TAVIK_E2E_DEV_JWT_KEY,
                                  "DEV_TOKEN=" TAVIK_E2E_DEV_ROLLBAR_TOKEN,
                                  "DEV_SECRETS=" TAVIK_E2E_DEV_SECRETS},
                                 90s, markers);
  }

  TempDir work_;
  TempDir home_;
};

TEST_F(SigningE2ETest, AgentPackagesInstallOnlyWhenSignedForThemByATrustedKey) {
  RunExpecting(R"sh(
start_backend $W/backend --agent-version 1.0.0
export DEMO_AGENT_LOG=$W/agent.log
KEY=$(agent_key 1001) || fail "no agent key"
agent_record 1001 "$KEY" > $H/db.local
install 1.0.0
"$BIN" > $W/sup.log 2>&1 & SUP=$!

wait_for "started, version 1.0.0" $W/agent.log 30
grep -q "Package signature verified: \"tavik-package agent 1.0.0 linux $ARCH\" (key 2ACCA1937EB32F16)" \
  $W/sup.log && echo SIGNED_INSTALLED
AGENT=$(pgrep -x -P $SUP tavik-agent)

# refused <version> <text>: the instruction to install <version> fails with <text>, and the
# installed agent runs on, untouched.
refused() {
  install $1
  trigger
  wait_for "signature check of tavik-package agent $1 linux $ARCH failed: $2" $W/sup.log 20
  wait_for "error while installing agent" $W/sup.log 5 $(( ++REFUSALS ))
  kill -0 $AGENT || fail "the installed agent stopped after the refusal of $1"
  [ "$(cat $H/apps/agent/current_version.txt)" = 1.0.0 ] || fail "version file changed by $1"
  [ "$(pgrep -x tavik-agent | wc -l)" = 1 ] || fail "a second agent runs after the refusal of $1"
  echo "REFUSED_$1"
}
REFUSALS=0
package 2.0.0 false > /dev/null
refused 2.0.0 "no signature at $TAVIK_DOWNLOAD_BASE_URL/agentv2/"
grep -q "tavik-software-agentv2-2.0.0-linux-$ARCH.zip.minisig (404 Not Found)" $W/sup.log ||
  fail "the refusal does not name the signature's URL"
F=$(package 2.0.1); sign $W/stranger.key $F "tavik-package agent 2.0.1 linux $ARCH"
# minisign prints the key ID without leading zeros.
STRANGER=$(sed -n 's/.*public key \([0-9A-F]*\)$/\1/p' $W/stranger.pub)
refused 2.0.1 "signed by key $(printf '%16s' $STRANGER | tr ' ' 0), which is not trusted"
F=$(package 2.0.2); printf 'appended after signing' >> $F
refused 2.0.2 "the signature of"
F=$(package 2.0.3); sign $DEV_SECRETS/dev_release.key $F "tavik-package agent 2.0.4 linux $ARCH"
refused 2.0.3 "the signature is for \"tavik-package agent 2.0.4 linux $ARCH\", not \"tavik-package agent 2.0.3 linux $ARCH\""
F=$(package 2.0.5); sign $DEV_SECRETS/dev_release.key $F "tavik-package agent 2.0.5 linux not$ARCH"
refused 2.0.5 "the signature is for \"tavik-package agent 2.0.5 linux not$ARCH\""

# -check reads the next package's signature without downloading the package.
"$BIN" -check > $W/check.txt 2>&1
grep -q "trusted keys .*packages checked against the trusted keys 2ACCA1937EB32F16, D22387A6B46920E4" \
  $W/check.txt && echo CHECK_KEYS
grep -q "signature .*FAILED .*the signature is for" $W/check.txt && echo CHECK_REFUSES

# The rotation's next key is trusted as well.
F=$(package 2.1.0); sign $DEV_SECRETS/dev_rotation.key $F "tavik-package agent 2.1.0 linux $ARCH"
install 2.1.0
trigger
wait_for "started, version 2.1.0" $W/agent.log 30
grep -q "Package signature verified: \"tavik-package agent 2.1.0 linux $ARCH\" (key D22387A6B46920E4)" \
  $W/sup.log && echo ROTATION_KEY_INSTALLED
"$BIN" -check > $W/check2.txt 2>&1
grep -q "signature .*ok .*is there and verifies: \"tavik-package agent 2.1.0 linux $ARCH\", trusted key D22387A6B46920E4" \
  $W/check2.txt && echo CHECK_VERIFIES
"$BIN" -status > $W/status.txt 2>&1
grep -q "^Signatures: *packages checked against the trusted keys 2ACCA1937EB32F16, D22387A6B46920E4" \
  $W/status.txt && echo STATUS_KEYS
kill -TERM $SUP; wait $SUP; echo "supervisor=$?"
)sh",
               {"SIGNED_INSTALLED", "REFUSED_2.0.0", "REFUSED_2.0.1", "REFUSED_2.0.2",
                "REFUSED_2.0.3", "REFUSED_2.0.5", "CHECK_KEYS", "CHECK_REFUSES",
                "ROTATION_KEY_INSTALLED", "CHECK_VERIFIES", "STATUS_KEYS", "supervisor=0"});
}

TEST_F(SigningE2ETest, SelfUpgradeAndReinstallRefuseAnUnsignedInstaller) {
  RunExpecting(R"sh(
start_backend $W/backend --http-port 8080 --agent-version 1.0.0
mkdir -p $H/$OLD $H/logs
cp "$FROM_BIN" $H/$OLD/TavikSupervisorService
ln -s $H/$OLD/TavikSupervisorService $H/TavikSupervisorService
admin POST /installers "{\"version\": \"$NEW\", \"executable\": \"$NEW_BIN\", \"signed\": false}" > /dev/null
config '{"applications": {}, "next_request_interval_sec": 3600}'
$H/TavikSupervisorService > $W/old.out 2>&1 & OLD_PID=$!
wait_for "Supervisor registered with ID" $OLD_LOG 20
config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$NEW\", \"checksum\": \"auto\"}}, \"next_request_interval_sec\": 3600}"
trigger
wait_for "signature check of tavik-package supervisor $NEW linux $ARCH failed: no signature at" $OLD_LOG 30
echo REFUSED
kill -0 $OLD_PID && echo OLD_RUNS
[ "$(readlink $H/TavikSupervisorService)" = $H/$OLD/TavikSupervisorService ] && echo LINK_KEPT
[ -e $H/$NEW/TavikSupervisorService ] || echo NOT_EXTRACTED
# A forced reinstall of the running version takes the same check: its executable stays.
admin POST /installers "{\"version\": \"$OLD\", \"executable\": \"$NEW_BIN\", \"signed\": false}" > /dev/null
config "{\"applications\": {\"supervisor\": {\"action_type\": \"install\", \"version\": \"$OLD\", \"checksum\": \"auto\", \"force_install\": true}}, \"next_request_interval_sec\": 3600}"
trigger
wait_for "signature check of tavik-package supervisor $OLD linux $ARCH failed: no signature at" $OLD_LOG 30
kill -0 $OLD_PID && cmp -s $H/$OLD/TavikSupervisorService "$FROM_BIN" && echo REINSTALL_REFUSED
[ -e $H/$OLD/TavikSupervisorService.previous ] && fail "a previous executable was kept for a refused reinstall"
grep -q "Package signature verified" $OLD_LOG || echo NOTHING_VERIFIED
kill -TERM $OLD_PID; wait $OLD_PID; echo "supervisor=$?"
)sh",
               {"REFUSED", "OLD_RUNS", "LINK_KEPT", "NOT_EXTRACTED", "REINSTALL_REFUSED",
                "NOTHING_VERIFIED", "supervisor=0"});
}

#endif

}  // namespace
}  // namespace tavik
