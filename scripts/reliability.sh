#!/usr/bin/env bash
# The reliability campaign: the development executable, as root, in namespace sandboxes against the
# development backend, tried against faults with an invariant checked after every one of them.
#
#   1. kills      SIGKILL of the service at random instants while it carries out instructions
#                 (agent install, version change, environment change, removal, self-upgrade to
#                 the older test build and back); after every kill and every convergence: the
#                 state file loads, no stray temporary files, no version file over an incomplete
#                 agent folder, exactly one agent at the instructed version, a link to an existing
#                 executable, no supervisor or agent process outside the service
#   2. full disk  the home on a small tmpfs that fills up during saves, downloads, extraction and
#                 logging: clear errors, the state file intact, no poll storm, recovery by itself
#   3. backend    resets, 5xx, stalls, truncated and garbage bodies, wrong JSON types, huge and
#                 endless bodies, a clock far off: no crash, the back-off table exactly, bounded
#                 memory, recovery on the first good answer
#   4. soak       cycles forced through the trigger file with the agent installed, restarted and
#                 removed along the way: memory, descriptors and threads at start, middle and end
#   5. storms     an agent that crashes at once, forks children that ignore SIGTERM, floods its
#                 output: the crash loop holds, no process is left behind
#   6. combined   a seeded random sequence of agent instructions (good, wrong checksum, missing,
#                 cannot start, crashing), restarts and kills of the service and the agent,
#                 backend outages and forced reinstallations of a broken build: after every step
#                 one supervisor serves the host, the installed agent runs, and no poll comes
#                 sooner than the back-off table unless the trigger file asked
#
# Usage: scripts/reliability.sh [--quick] [--seed N] [--parts 1,2,3,4,5,6] [--build DIR] [--out DIR]
#                               [--kills N] [--cycles N] [--steps N] [--jobs N]
# --quick is the short run of the test command (minutes); without it the long run (an hour or
# more); --jobs runs that many parts side by side (default: all of them with --quick, else one
# after the other); --kills, --cycles and --steps size parts 1, 4 and 6 (part 6's quick run is
# its plan of every step kind once). Every part prints its figures; the first broken invariant
# ends its part with its random seed, a snapshot of the host under the output directory and the
# command that replays it.
# Exits 0 when every part held, 1 otherwise, 2 for bad usage. Needs root, unshare and the build's
# development executable, development backend, demo agent and older test build
# (cmake --build build).
set -uo pipefail
# Where things are: this script parses the flags and drives the parts, each in a sandbox of its own
# (the driver below); scripts/reliability/ holds the rest:
#   lib.sh                 what every part shares: the sandbox, the seeded random sequence and the
#                          figures, the development backend, the service under the stand-in service
#                          manager, processes, the invariant checks, convergence and the cycle feed
#   part1-kills.sh ...     one file a part, defining partN (part2-full-disk, part3-backend,
#   part6-combined.sh      part4-soak, part5-storms)
#   systemctl, unit-runner the stand-in service manager the parts install the service under

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Parts run from a copy of this script and its helpers in the output directory (REL_SCRIPTS), so
# that editing the tree during a long run cannot change a run in progress.
HELPERS=${REL_SCRIPTS:-$ROOT/scripts}/reliability
ARGS=("$@")

QUICK=0
SEED=
PARTS=1,2,3,4,5,6
BUILD=${REL_BUILD:-$ROOT/build}
OUT=
KILLS=
CYCLES=
STEPS=
JOBS=
usage() { sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --quick) QUICK=1 ;;
    --seed) SEED=${2:?}; shift ;;
    --parts) PARTS=${2:?}; shift ;;
    --build) BUILD=$(cd "${2:?}" && pwd) || exit 2; shift ;;
    --out) OUT=${2:?}; shift ;;
    --kills) KILLS=${2:?}; shift ;;
    --cycles) CYCLES=${2:?}; shift ;;
    --steps) STEPS=${2:?}; shift ;;
    --jobs) JOBS=${2:?}; shift ;;
    -h | --help) usage ;;
    *) echo "reliability: unknown argument $1" >&2; usage ;;
  esac
  shift
done
[[ -z $SEED || $SEED =~ ^[0-9]+$ ]] || { echo "reliability: --seed takes a number" >&2; exit 2; }
[[ $PARTS =~ ^[1-6](,[1-6])*$ ]] || { echo "reliability: --parts takes numbers 1 to 6" >&2; exit 2; }
[[ -z $JOBS || $JOBS =~ ^[1-6]$ ]] || { echo "reliability: --jobs takes a number from 1 to 6" >&2; exit 2; }
[[ -z $STEPS || $STEPS =~ ^[1-9][0-9]*$ ]] || { echo "reliability: --steps takes a number" >&2; exit 2; }
if ((QUICK)); then
  # The parts mostly wait (back-off, stalls, crash delays): side by side they take minutes.
  # Part 6's quick run is its plan of every step kind once (--steps makes it random steps).
  KILLS=${KILLS:-24} CYCLES=${CYCLES:-300} JOBS=${JOBS:-6}
else
  KILLS=${KILLS:-320} CYCLES=${CYCLES:-10000} STEPS=${STEPS:-400} JOBS=${JOBS:-1}
fi

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt" 2>/dev/null; }
SUP_BIN=$BUILD/dev/TavikSupervisorService
FROM_BIN=$BUILD/e2e-upgrade-from/TavikSupervisorService
DEVBACKEND=$BUILD/tavik-devbackend
DEMO_AGENT=$BUILD/tavik-demo-agent
DEV_KEY=$(cache_value TAVIK_DEV_JWT_SIGNING_KEY "$BUILD")
DEV_TOKEN=$(cache_value TAVIK_DEV_ROLLBAR_TOKEN "$BUILD")
V_NEW=$(cache_value TAVIK_VERSION "$BUILD")
V_OLD=$(cache_value TAVIK_E2E_FROM_VERSION "$BUILD")

# ================================================================================================
# The driver: one sandbox per part, one after the other.
# ================================================================================================
if [[ -z ${REL_PART:-} ]]; then
  [[ $(id -u) == 0 ]] || { echo "reliability: needs root (namespaces, the service runs as root)" >&2; exit 2; }
  "$ROOT/scripts/install-deps.sh" jq curl || exit 2
  for f in "$SUP_BIN" "$FROM_BIN" "$DEVBACKEND" "$DEMO_AGENT"; do
    [[ -x $f ]] || { echo "reliability: $f is missing; build it first (cmake --build $BUILD)" >&2; exit 2; }
  done
  [[ -n $DEV_KEY && -n $DEV_TOKEN && -n $V_NEW && -n $V_OLD ]] ||
    { echo "reliability: cannot read the versions and development key from $BUILD" >&2; exit 2; }
  SEED=${SEED:-$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000 ))}
  OUT=${OUT:-/tmp/tavik-reliability-$SEED-$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$OUT" || exit 2
  mkdir -p "$OUT/scripts" && cp -r "$0" "$ROOT/scripts/reliability" "$OUT/scripts/" || exit 2
  mode=$( ((QUICK)) && echo quick || echo long)
  echo "reliability: $mode run, seed $SEED, parts $PARTS, artefacts in $OUT"
  echo "reliability: supervisor $V_NEW ($SUP_BIN), older test build $V_OLD"
  started=$SECONDS
  failed=()
  for sig in HUP INT TERM; do trap "echo 'reliability: the driver got SIG$sig'; exit 1" $sig; done
  # One part in its sandbox; its output goes to output.log (and here when `live`), its exit
  # status to rc.
  run_part() {
    local p=$1 live=$2 limit rc part_start=$SECONDS
    mkdir -p "$OUT/part$p"
    # A part that does not end in its time is a finding too (a hang).
    limit=$( ((QUICK)) && echo 1200 || echo 14400)
    timeout -s TERM -k 10 "$limit" \
      unshare --mount --pid --net --fork --mount-proc --kill-child \
      env REL_PART="$p" REL_SEED="$SEED" REL_OUT="$OUT" REL_SCRIPTS="$OUT/scripts" REL_BUILD="$BUILD" \
      bash "$OUT/scripts/reliability.sh" "${ARGS[@]}" \
      2>&1 | if ((live)); then tee "$OUT/part$p/output.log"; else cat > "$OUT/part$p/output.log"; fi
    rc=${PIPESTATUS[0]}
    ((rc == 124 || rc == 137)) && echo "INVARIANT BROKEN (part $p, seed $SEED): the part did not end within ${limit}s" |
      tee -a "$OUT/part$p/broken.txt" >> "$OUT/part$p/output.log"
    echo "$rc" > "$OUT/part$p/rc"
    echo "part $p: $( ((rc == 0)) && echo held || echo BROKEN) in $((SECONDS - part_start))s" >> "$OUT/summary.txt"
  }
  if ((JOBS <= 1)); then
    for p in ${PARTS//,/ }; do run_part "$p" 1; done
  else
    # Parts side by side, at most JOBS at a time; each one's output is shown when it ends.
    running=0
    for p in ${PARTS//,/ }; do
      if ((running >= JOBS)); then wait -n; ((running--)); fi
      (run_part "$p" 0; echo "---- part $p ----"; cat "$OUT/part$p/output.log") &
      ((running++))
    done
    wait
  fi
  for p in ${PARTS//,/ }; do
    [[ $(cat "$OUT/part$p/rc" 2> /dev/null) == 0 ]] || failed+=("$p")
  done
  echo
  echo "================ reliability summary (seed $SEED, $mode run, $((SECONDS - started))s) ================"
  cat "$OUT/summary.txt"
  for p in ${PARTS//,/ }; do
    [[ -s $OUT/part$p/figures.txt ]] && sed "s/^/  part $p: /" "$OUT/part$p/figures.txt"
  done
  if ((${#failed[@]})); then
    echo "BROKEN: parts ${failed[*]}; see $OUT/part*/broken.txt and the snapshots beside them"
    echo "replay: scripts/reliability.sh --seed $SEED --parts $(IFS=,; echo "${failed[*]}")$( ((QUICK)) && echo ' --quick')"
    exit 1
  fi
  echo "all invariants held"
  exit 0
fi

# ================================================================================================
# Inside a part's sandbox (PID 1 of fresh mount, PID and network namespaces): the shared library
# (the sandbox, the backend, the service and the invariant checks), then the part's own file.
# ================================================================================================
P=$REL_PART
part_file=("$HELPERS"/part"$P"-*.sh)
[[ -f ${part_file[0]} ]] || { echo "reliability: no file for part $P in $HELPERS" >&2; exit 2; }
source "$HELPERS/lib.sh"
source "${part_file[0]}"

note "seed $SEED, $( ((QUICK)) && echo quick || echo long) run, kills $KILLS, cycles $CYCLES${STEPS:+, steps $STEPS}"
t_part=$SECONDS
"part$P"
if ((FINDINGS)); then
  note "part $P ended in $((SECONDS - t_part)) s with $FINDINGS broken invariant(s)"
  exit 1
fi
note "part $P held in $((SECONDS - t_part)) s"
exit 0
