#!/usr/bin/env bash
# The Debian package as an operator meets it: built from this build folder, installed with
# dpkg -i, the binaries run from where it put them, the unit checked, and removed again.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root"; exit 77; }
if dpkg-query -W -f='${Status}' pusher 2>/dev/null | grep -q installed; then
  echo "skipped: a pusher package is installed on this machine already"
  exit 77
fi
out=$(mktemp -d)
installed=
cleanup() {
  [ -z "$installed" ] || dpkg -r pusher >/dev/null 2>&1 || true
  rm -rf "$out"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/pusher_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/pusherservice ./usr/bin/pusherctl ./usr/share/pusher/schema.sql \
  ./usr/lib/systemd/system/pusher.service ./etc/default/pusher; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
dpkg-deb -f "$deb" Depends | grep -q libhiredis || fail "the package names no library dependencies"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/pusher ||
  fail "/etc/default/pusher is not a conffile"

dpkg -i "$deb" >/dev/null
installed=1
want=$("$build/bin/pusherservice" --version)
got=$(/usr/bin/pusherservice --version) || fail "/usr/bin/pusherservice --version"
[ "$got" = "$want" ] || fail "installed --version says '$got', the build's '$want'"
/usr/bin/pusherctl --help >/dev/null || fail "/usr/bin/pusherctl --help"
cmp -s /usr/share/pusher/schema.sql "$(dirname "$0")/../../db/schema.sql" || fail "schema.sql differs"
[ "$(stat -c %a /etc/default/pusher)" = 600 ] || fail "/etc/default/pusher is readable by others"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/pusher.service || fail "systemd-analyze verify"
fi

dpkg -r pusher >/dev/null
installed=
[ ! -e /usr/bin/pusherservice ] || fail "dpkg -r left /usr/bin/pusherservice behind"
echo "ok: package $(basename "$deb") installs, runs and goes"
