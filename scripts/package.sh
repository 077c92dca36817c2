#!/usr/bin/env bash
# Builds a release of the supervisor: the product executable with the build settings, packed as
# the installer the self-upgrade downloads, and its SHA-256 beside it.
#
#   scripts/package.sh VERSION [--os linux|darwin] [--settings FILE] [--out DIR]
#                              [--executable FILE] [--sign-key FILE]
#
# VERSION   the version to build (a dotted decimal triple).
# --os      the flavour (default linux): linux makes TavikSupervisorInstall-linux-<arch>-v<VERSION>.tar.gz,
#           darwin TavikSupervisorInstall-darwin-<arch>-v<VERSION>.pkg; <arch> is this host's
#           processor word (amd64, arm64).
# --settings FILE
#           build settings, one NAME=VALUE a line (# starts a comment): TAVIK_JWT_SIGNING_KEY,
#           TAVIK_ROLLBAR_TOKEN, TAVIK_API_BASE_URL_PROD, TAVIK_API_BASE_URL_DEV,
#           TAVIK_DOWNLOAD_BASE_URL, TAVIK_ROLLBAR_ENDPOINT, TAVIK_RELEASE_PUBLIC_KEYS (the
#           minisign public keys the executable trusts, comma-separated), TAVIK_RELEASE_SIGNING_KEY
#           (the minisign secret key file, as --sign-key). It holds secrets: it must be readable
#           by its owner only. Without it (or for what it leaves out) the signing key and the
#           error-tracking token come from the environment variables of the same names; the URLs
#           come only from the file (the environment variables TAVIK_DOWNLOAD_BASE_URL and
#           TAVIK_ROLLBAR_ENDPOINT are run-time overrides of the product, never baked into a
#           release), else they keep their defaults.
# --out DIR where the package and its .sha256 are written (default ./dist).
# --executable FILE
#           packs FILE, an executable already built with TAVIK_VERSION=VERSION and the wanted
#           flavour, instead of building one (no settings needed).
# --sign-key FILE
#           a minisign secret key (readable by its owner only): the package is signed with it into
#           <package>.minisig beside it, trusted comment "tavik-package supervisor VERSION <os>
#           <arch>" (minisign asks for the key's password when it has one). The package's bytes
#           do not change: the signature is a separate file.
#
# The package is reproducible: the same commit gives the same bytes whatever folder it is built
# in. Every time in it is SOURCE_DATE_EPOCH (the environment's, else the commit time of the
# source tree's HEAD), owners are 0:0, entries are in a fixed order, and the executable is built
# in a fresh private folder with the source and build folders mapped out of it, without a
# compiler cache (the cache would keep the secrets).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage:" >&2
  sed -n '5,6p' "$0" | sed 's/^#//' >&2
  exit 2
}
die() {
  echo "package.sh: $*" >&2
  exit 1
}

version=
os=linux
out=$PWD/dist
settings_file=
executable=
sign_key=
declare -A settings=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --os) [[ $# -ge 2 ]] || usage; os=$2; shift 2 ;;
    --os=*) os=${1#*=}; shift ;;
    --settings) [[ $# -ge 2 ]] || usage; settings_file=$2; shift 2 ;;
    --settings=*) settings_file=${1#*=}; shift ;;
    --out) [[ $# -ge 2 ]] || usage; out=$2; shift 2 ;;
    --out=*) out=${1#*=}; shift ;;
    --executable) [[ $# -ge 2 ]] || usage; executable=$2; shift 2 ;;
    --executable=*) executable=${1#*=}; shift ;;
    --sign-key) [[ $# -ge 2 ]] || usage; sign_key=$2; shift 2 ;;
    --sign-key=*) sign_key=${1#*=}; shift ;;
    -h | --help) usage ;;
    -*) echo "package.sh: unknown option $1" >&2; usage ;;
    *) [[ -z $version ]] || usage; version=$1; shift ;;
  esac
done
[[ -n $version ]] || usage
[[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] ||
  die "VERSION must be a dotted decimal triple, got '$version'"
[[ $os == linux || $os == darwin ]] || die "--os must be linux or darwin, got '$os'"

case $(uname -m) in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac
if [[ $os == darwin ]]; then
  name=TavikSupervisorInstall-darwin-$arch-v$version.pkg
else
  name=TavikSupervisorInstall-linux-$arch-v$version.tar.gz
fi

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    die "no SOURCE_DATE_EPOCH and $src is not a git checkout: set SOURCE_DATE_EPOCH"
  if [[ -z $executable && -n $(git -C "$src" status --porcelain --untracked-files=no) ]]; then
    echo "package.sh: warning: $src has uncommitted changes; the package is not the commit's" >&2
  fi
fi
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH must be a number of seconds"
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# ---- The executable ---------------------------------------------------------------------------
# The build settings (the CMake cache settings baked into the executable).
names=(TAVIK_JWT_SIGNING_KEY TAVIK_ROLLBAR_TOKEN TAVIK_API_BASE_URL_PROD TAVIK_API_BASE_URL_DEV
       TAVIK_DOWNLOAD_BASE_URL TAVIK_ROLLBAR_ENDPOINT TAVIK_RELEASE_PUBLIC_KEYS)
read_settings() {
  [[ -n ${TAVIK_JWT_SIGNING_KEY:-} ]] && settings[TAVIK_JWT_SIGNING_KEY]=$TAVIK_JWT_SIGNING_KEY
  [[ -n ${TAVIK_ROLLBAR_TOKEN:-} ]] && settings[TAVIK_ROLLBAR_TOKEN]=$TAVIK_ROLLBAR_TOKEN
  if [[ -n $settings_file ]]; then
    [[ -f $settings_file && -r $settings_file ]] || die "cannot read $settings_file"
    local mode
    mode=$(stat -L -c %a "$settings_file")
    (( (8#$mode & 8#077) == 0 )) ||
      die "$settings_file holds secrets and is open to other users (mode $mode): chmod 600 it"
    local line n key value
    n=0
    while IFS= read -r line || [[ -n $line ]]; do
      n=$((n + 1))
      line=${line%$'\r'}
      [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
      [[ $line == *=* ]] || die "$settings_file:$n: expected NAME=VALUE"
      key=${line%%=*}
      value=${line#*=}
      [[ " ${names[*]} TAVIK_RELEASE_SIGNING_KEY " == *" $key "* ]] ||
        die "$settings_file:$n: unknown setting '$key'"
      settings[$key]=$value
    done < "$settings_file"
  fi
}

build_executable() {
  local signing_key=${settings[TAVIK_JWT_SIGNING_KEY]:-} token=${settings[TAVIK_ROLLBAR_TOKEN]:-}
  [[ $signing_key =~ ^[A-Za-z0-9+/]{43}=$ ]] ||
    die "TAVIK_JWT_SIGNING_KEY (environment or --settings) must be the 44-character Base64 signing key"
  [[ $token =~ ^[0-9a-f]{32}$ ]] ||
    die "TAVIK_ROLLBAR_TOKEN (environment or --settings) must be 32 lowercase hexadecimal characters"
  local k
  # Minisign public keys: "RW" and 54 more base64 characters each, comma-separated.
  [[ -z ${settings[TAVIK_RELEASE_PUBLIC_KEYS]:-} ||
     ${settings[TAVIK_RELEASE_PUBLIC_KEYS]} =~ ^RW[A-Za-z0-9+/]{54}(,RW[A-Za-z0-9+/]{54})*$ ]] ||
    die "TAVIK_RELEASE_PUBLIC_KEYS must be minisign public keys (the base64 line of a .pub file), comma-separated"
  for k in TAVIK_API_BASE_URL_PROD TAVIK_API_BASE_URL_DEV TAVIK_DOWNLOAD_BASE_URL \
           TAVIK_ROLLBAR_ENDPOINT; do
    [[ -z ${settings[$k]:-} || ${settings[$k]} =~ ^https?://[^[:space:]\"\\\$\;]+$ ]] ||
      die "$k must be an http(s) URL without spaces, quotes, backslashes, '\$' or ';'"
  done

  # The settings reach CMake through an initial-cache file of the private folder, never the
  # command line (which every user of the host can read).
  local build=$work/build init=$work/settings.cmake
  local umask_was
  umask_was=$(umask)
  umask 077
  for k in "${names[@]}"; do
    [[ -n ${settings[$k]:-} ]] && printf 'set(%s "%s" CACHE STRING "" FORCE)\n' "$k" "${settings[$k]}"
  done > "$init"
  umask "$umask_was"
  # Source locations in log lines are mapped by the build itself (relative to the source tree's
  # package folders); a map of the source folder here would take precedence over those.
  local maps="-fdebug-prefix-map=$src/=/s/ -ffile-prefix-map=$build/=/b/"
  echo "=== Building TavikSupervisorService $version ($os flavour) in a private folder"
  for k in TAVIK_API_BASE_URL_PROD TAVIK_API_BASE_URL_DEV TAVIK_DOWNLOAD_BASE_URL \
           TAVIK_ROLLBAR_ENDPOINT; do
    [[ -n ${settings[$k]:-} ]] && echo "===   $k=${settings[$k]}"
  done
  if [[ -n ${settings[TAVIK_RELEASE_PUBLIC_KEYS]:-} ]]; then
    echo "===   TAVIK_RELEASE_PUBLIC_KEYS=${settings[TAVIK_RELEASE_PUBLIC_KEYS]}"
  else
    echo "===   no TAVIK_RELEASE_PUBLIC_KEYS: this executable will not check package signatures"
  fi
  echo "===   signing key and error-tracking token set (not shown)"
  (
    unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
    export CCACHE_DISABLE=1
    cmake -S "$src" -B "$build" -G Ninja -C "$init" -DCMAKE_BUILD_TYPE=Release \
      -DTAVIK_VERSION="$version" -DTAVIK_PLATFORM="$os" \
      -DCMAKE_CXX_FLAGS="$maps" -DCMAKE_C_FLAGS="$maps" > "$work/configure.log" 2>&1 ||
      { cat "$work/configure.log" >&2; exit 1; }
    cmake --build "$build" --target TavikSupervisorService -j "$(nproc)" > "$work/build.log" 2>&1 ||
      { tail -n 50 "$work/build.log" >&2; exit 1; }
  ) || die "the build failed"
  # The folders the build ran in must have left no trace in the executable.
  local leaked
  for leaked in "$src" "$build"; do
    ! grep -qF -- "$leaked" "$build/TavikSupervisorService" ||
      die "the executable holds the build path $leaked"
  done
  executable=$build/TavikSupervisorService
}

if [[ -z $executable || -n $settings_file ]]; then read_settings; fi
# The release signature's secret key, checked before anything is built.
sign_key=${sign_key:-${settings[TAVIK_RELEASE_SIGNING_KEY]:-}}
if [[ -n $sign_key ]]; then
  [[ -f $sign_key && -r $sign_key ]] || die "cannot read the secret key $sign_key"
  key_mode=$(stat -L -c %a "$sign_key")
  (( (8#$key_mode & 8#077) == 0 )) ||
    die "$sign_key is a secret key and is open to other users (mode $key_mode): chmod 600 it"
  command -v minisign > /dev/null || die "signing needs minisign (Debian's minisign package)"
fi

if [[ -n $executable ]]; then
  [[ -f $executable && -x $executable ]] || die "$executable is not an executable file"
else
  build_executable
fi

# ---- The package ------------------------------------------------------------------------------
# Payload/Library/TavikSupervisor/<version>/TavikSupervisorService: folders 0755, the executable
# 0755, owner root, every time SOURCE_DATE_EPOCH.
stage=$work/stage
payload_dirs=(Payload Payload/Library Payload/Library/TavikSupervisor
              "Payload/Library/TavikSupervisor/$version")
exe_entry=Payload/Library/TavikSupervisor/$version/TavikSupervisorService
mkdir -p "$stage/Payload/Library/TavikSupervisor/$version"
cp "$executable" "$stage/$exe_entry"
for d in "${payload_dirs[@]}"; do chmod 0755 "$stage/$d"; done
chmod 0755 "$stage/$exe_entry"
touch -h -d "@$SOURCE_DATE_EPOCH" "$stage/$exe_entry" "${payload_dirs[@]/#/$stage/}"

# Big-endian unsigned integer of $2 bytes.
be() {
  local v=$1 n=$2 s=
  while ((n-- > 0)); do
    s=$(printf '\\x%02x' $((v & 255)))$s
    v=$((v >> 8))
  done
  printf "$s"
}
# The bytes of a hexadecimal text.
unhex() { printf "$(sed 's/../\\x&/g' <<< "$1")"; }
sha1() { sha1sum "$1" | cut -d' ' -f1; }

# A cpio archive in the portable ("odc") format, the format of a flat package's payload: the
# payload folder's content (its entries without the leading "Payload"), inode numbers counted
# from 1, device 0.
write_odc() {
  local ino=0 entry path mode size member
  for entry in "${payload_dirs[@]:1}" "$exe_entry"; do
    ino=$((ino + 1))
    path=$stage/$entry
    member=.${entry#Payload}
    if [[ -d $path ]]; then mode=040755; size=0; else mode=0100755; size=$(stat -c %s "$path"); fi
    printf '070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o%s\0' 0 "$ino" "$((8#$mode))" 0 0 1 0 \
      "$SOURCE_DATE_EPOCH" $((${#member} + 1)) "$size" "$member"
    [[ -d $path ]] || cat "$path"
  done
  printf '070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o%s\0' 0 0 0 0 0 1 0 0 11 0 'TRAILER!!!'
}

# A flat component package: a xar archive holding PackageInfo and Payload (the gzip-compressed
# odc archive), both stored as they are, its table of contents compressed with zlib and
# checksummed with SHA-1 as the format requires.
write_pkg() {
  local dest=$1 d=$work/pkg
  mkdir -p "$d"
  write_odc | gzip -6 -n > "$d/Payload"
  local kbytes files=$((${#payload_dirs[@]}))
  kbytes=$((($(stat -c %s "$stage/$exe_entry") + 1023) / 1024))
  cat > "$d/PackageInfo" <<EOF
<?xml version="1.0" encoding="utf-8"?>
<pkg-info format-version="2" identifier="com.tavik.supervisor" version="$version" install-location="/" auth="root">
    <payload numberOfFiles="$files" installKBytes="$kbytes"/>
</pkg-info>
EOF
  local mtime
  mtime=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
  # The heap: the table of contents' checksum (20 bytes) first, then the files.
  local offset=20 id=0 f size sum
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<xar>'
    echo ' <toc>'
    echo "  <creation-time>${mtime%Z}</creation-time>"
    echo '  <checksum style="sha1"><offset>0</offset><size>20</size></checksum>'
    for f in PackageInfo Payload; do
      id=$((id + 1))
      size=$(stat -c %s "$d/$f")
      sum=$(sha1 "$d/$f")
      echo "  <file id=\"$id\">"
      echo "   <name>$f</name><type>file</type><mode>0644</mode><uid>0</uid><gid>0</gid>"
      echo "   <user>root</user><group>wheel</group><mtime>$mtime</mtime>"
      echo "   <data><length>$size</length><offset>$offset</offset><size>$size</size>"
      echo '    <encoding style="application/octet-stream"/>'
      echo "    <archived-checksum style=\"sha1\">$sum</archived-checksum>"
      echo "    <extracted-checksum style=\"sha1\">$sum</extracted-checksum></data>"
      echo '  </file>'
      offset=$((offset + size))
    done
    echo ' </toc>'
    echo '</xar>'
  } > "$d/toc.xml"
  # zlib stream: header, the raw deflate data (gzip's without its 10-byte header and 8-byte
  # trailer), the Adler-32 of the uncompressed text.
  local a=1 b=0 byte
  for byte in $(od -An -v -tu1 "$d/toc.xml"); do
    a=$(((a + byte) % 65521))
    b=$(((b + a) % 65521))
  done
  gzip -6 -n -c "$d/toc.xml" > "$d/toc.gz"
  {
    printf '\x78\x9c'
    head -c -8 "$d/toc.gz" | tail -c +11
    be $(((b << 16) | a)) 4
  } > "$d/toc.z"
  {
    printf 'xar!'
    be 28 2
    be 1 2
    be "$(stat -c %s "$d/toc.z")" 8
    be "$(stat -c %s "$d/toc.xml")" 8
    be 1 4
    cat "$d/toc.z"
    unhex "$(sha1 "$d/toc.z")"
    cat "$d/PackageInfo" "$d/Payload"
  } > "$dest"
}

mkdir -p "$out"
tmp_out=$out/.$name.tmp
if [[ $os == darwin ]]; then
  write_pkg "$tmp_out"
else
  tar --create --format=ustar --sort=name --numeric-owner --owner=0 --group=0 \
    --mtime="@$SOURCE_DATE_EPOCH" -C "$stage" Payload | gzip -6 -n > "$tmp_out"
fi
mv -f "$tmp_out" "$out/$name"
(cd "$out" && sha256sum "$name" > "$name.sha256.tmp" && mv -f "$name.sha256.tmp" "$name.sha256")
sum=$(cut -d' ' -f1 "$out/$name.sha256")
if [[ -n $sign_key ]]; then
  comment="tavik-package supervisor $version $os $arch"
  rm -f "$out/.$name.minisig.tmp"
  # On the terminal: minisign asks there for the password of an encrypted key.
  minisign -S -s "$sign_key" -m "$out/$name" -x "$out/.$name.minisig.tmp" -t "$comment" ||
    die "minisign could not sign $name"
  mv -f "$out/.$name.minisig.tmp" "$out/$name.minisig"
fi
echo "=== $out/$name"
echo "=== SHA-256 $sum (also in $name.sha256)"
if [[ -n $sign_key ]]; then
  echo "=== Signed: $name.minisig, trusted comment \"$comment\"; serve it beside the package"
else
  echo "=== Not signed (no --sign-key): executables that trust release keys will refuse it"
fi
echo "=== The download server serves it at <download base URL>/supervisor/<environment>/$os/$name;"
echo "=== the backend's instruction: {\"action_type\": \"install\", \"version\": \"$version\", \"checksum\": \"$sum\"}"
if [[ $os == darwin ]]; then
  cat <<EOF
=== Not a macOS release: this host builds the darwin flavour as a Linux executable, and the
=== package has no bill of materials (Bom) and no signature. It serves the darwin flavour's tests;
=== build releases for Macs on macOS.
EOF
fi
