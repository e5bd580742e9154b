#!/usr/bin/env bash
# The Debian packages: packed from the built programs, checked by dpkg-deb
# and lintian, installed into a scratch root with their maintainer scripts,
# their units verified there, then reinstalled and purged.
#   deb_test.sh DIDIR_BIN AGENT_BIN
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
didir_bin=$1 agent_bin=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "--- $*"; }

version=$(sed -n 's/^project(didir VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
server_deb=$scratch/out/didir_${version}_${arch}.deb
agent_deb=$scratch/out/didir-agent_${version}_${arch}.deb

step "scripts/deb"
"$src/scripts/deb" --didir "$didir_bin" --agent "$agent_bin" --out "$scratch/out" || { echo "FAIL: scripts/deb"; exit 1; }
for deb in "$server_deb" "$agent_deb"; do
  [ -f "$deb" ] || { echo "FAIL: no $deb"; exit 1; }
done

step "dpkg-deb --info"
# package field value
field() { dpkg-deb --field "$1" "$2"; }
for deb in "$server_deb" "$agent_deb"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version $(field "$deb" Version), want $version"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture"
  field "$deb" Depends | grep -q 'libc6 (>= ' || fail "$deb: Depends lacks libc6: $(field "$deb" Depends)"
  info=$(dpkg-deb --info "$deb")
  for script in postinst prerm postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "$deb: no executable $script"
  done
done
field "$server_deb" Depends | grep -q libssl3 || fail "didir: Depends lacks libssl3"
field "$agent_deb" Depends | grep -q libpam0g || fail "didir-agent: Depends lacks libpam0g"
[ "$(dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles)" = /etc/didir/didir.conf ] || fail "didir: conffiles"
[ "$(dpkg-deb --ctrl-tarfile "$agent_deb" | tar -xO ./conffiles)" = /etc/didir/didir-agent.conf ] || fail "didir-agent: conffiles"

step "dpkg-deb --contents"
# contains DEB MODE OWNER PATH...: each path in the package with that mode
contains() {
  local deb=$1 mode=$2 owner=$3 listing
  shift 3
  listing=$(dpkg-deb --contents "$deb")
  for path in "$@"; do
    grep -Eq "^$mode $owner +[0-9]+ [-0-9]+ [:0-9]+ \\.$path\$" <<<"$listing" || fail "$(basename "$deb"): no $mode $owner $path"
  done
}
contains "$server_deb" -rwxr-xr-x root/root /usr/sbin/didir
contains "$server_deb" -rw-r--r-- root/root /lib/systemd/system/didir.service /usr/lib/tmpfiles.d/didir.conf \
  /etc/didir/didir.conf /usr/share/man/man8/didir.8.gz /usr/share/doc/didir/copyright /usr/share/doc/didir/operations.md
contains "$agent_deb" -rwxr-xr-x root/root /usr/sbin/didir-agent
contains "$agent_deb" -rw-r--r-- root/root /lib/systemd/system/didir-agent.service /etc/didir/didir-agent.conf \
  /usr/share/man/man8/didir-agent.8.gz /usr/share/doc/didir-agent/copyright
# No users and no secrets come with either package.
for deb in "$server_deb" "$agent_deb"; do
  extra=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep '^\./etc/didir/.' | grep -Ev '/didir(-agent)?\.conf$')
  [ -z "$extra" ] || fail "$(basename "$deb") ships $extra"
done
# The man pages list every option of the usage text.
for pair in "$server_deb:didir:$didir_bin" "$agent_deb:didir-agent:$agent_bin"; do
  IFS=: read -r deb name bin <<<"$pair"
  page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man8/$name.8.gz" | gunzip)
  for option in $({ "$bin" -h 2>&1 || true; } | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
    grep -q "^\\.B \\\\-${option//-/\\\\-}\\b" <<<"$page" || fail "$name.8 lacks -$option"
  done
done

step "lintian"
# Errors fail; warnings are shown for the reader.
lintian --fail-on error --display-info --tag-display-limit 0 "$server_deb" "$agent_deb" 2>&1 | grep -v 'root privileges'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian found errors"

step "install into a scratch root"
root=$scratch/root
mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers} "$root/etc" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nadm:x:4:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\nadm:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
# Without chroot: the scripts see DPKG_ROOT and work on the scratch root's
# files. The root has no libraries, so the dependencies cannot be met.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" 2>&1 |
  grep -Ev '^ |dependency problems|is not installed|^$'; return "${PIPESTATUS[0]}"; }
dpkg_root -i "$server_deb" "$agent_deb" || fail "dpkg -i"

user=$(grep '^didir:' "$root/etc/passwd")
IFS=: read -r _ _ uid gid _ home shell <<<"$user"
[ -n "$user" ] && [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] && [ "$home" = /var/lib/didir ] ||
  fail "service user: '$user'"
grep -q "^didir:x:$gid:" "$root/etc/group" || fail "no group didir with gid $gid"
[ "$(grep -c '^didir:' "$root/etc/passwd")" = 1 ] || fail "more than one didir user"

# Every path the units and the tmpfiles line name exists in the root.
unit_paths() {
  sed -n -e 's/^ExecStart=\([^ ]*\).*/\1/p' -e 's/^EnvironmentFile=-\{0,1\}\(.*\)/\1/p' \
    -e 's/^ReadWritePaths=-\{0,1\}\(.*\)/\1/p' "$1"
}
server_unit=$root/lib/systemd/system/didir.service
agent_unit=$root/lib/systemd/system/didir-agent.service
for unit in "$server_unit" "$agent_unit"; do
  [ -f "$unit" ] || { fail "no $unit"; continue; }
  exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
  [ -x "$root$exec_start" ] || fail "$(basename "$unit"): ExecStart $exec_start is not there"
  for path in $(unit_paths "$unit"); do
    [ -e "$root$path" ] || fail "$(basename "$unit") names $path, not installed"
  done
done
tmpfiles=$(sed -n 's/^ExecStartPre=+[^ ]*systemd-tmpfiles --create \([^ ]*\)$/\1/p' "$server_unit")
[ -f "$root/usr/lib/tmpfiles.d/$tmpfiles" ] || fail "didir.service creates from tmpfiles.d/$tmpfiles, not installed"
# Owners as numbers: the host does not know the root's users.
log=$(stat -c '%u:%g %a' "$root/var/log/vaku.log" 2>/dev/null)
[ "$log" = "$uid:4 640" ] || fail "/var/log/vaku.log: '$log', want didir ($uid), adm (4), 640"
grep -q "^User=didir$" "$server_unit" || fail "didir.service does not run as didir"
# The server is enabled at once; the agent waits for its server to be set.
[ -L "$root/etc/systemd/system/multi-user.target.wants/didir.service" ] || fail "didir.service not enabled"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/didir-agent.service" ] || fail "didir-agent.service enabled"
# The installed programs run and answer -h (didir with status 2).
grep -q -- -users <<<"$("$root/usr/sbin/didir" -h 2>&1)" || fail "installed didir -h"
grep -q -- -host <<<"$("$root/usr/sbin/didir-agent" -h 2>&1)" || fail "installed didir-agent -h"

step "systemd-analyze verify"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: no systemd-analyze"
else
  # verify --root resolves every unit and program inside the root: lend it
  # the host's targets and the programs the units call besides ours.
  cp -n /lib/systemd/system/*.target "$root/lib/systemd/system/"
  mkdir -p "$root/bin" "$root/usr/bin"
  cp /bin/kill "$root/bin/kill"
  cp "$(command -v systemd-tmpfiles)" "$root/usr/bin/systemd-tmpfiles"
  # It complains on standard error and still exits 0: any output fails.
  complaints=$(cd "$scratch" && systemd-analyze verify --man=no --root="$root" didir.service didir-agent.service 2>&1)
  status=$?
  if [ $status -ne 0 ] && grep -q 'System has not been booted\|Failed to connect\|Operation not permitted' <<<"$complaints"; then
    echo "SKIP: systemd-analyze cannot run here: $complaints"
  elif [ $status -ne 0 ] || [ -n "$complaints" ]; then
    fail "systemd-analyze verify: $complaints"
  fi
  systemd-analyze security --offline=yes --root="$root" didir.service 2>/dev/null | grep 'Overall exposure' || true
fi

step "reinstall, remove, purge"
echo 'DIDIR_OPTS="-users /etc/didir/users"' >>"$root/etc/didir/didir.conf"
dpkg_root -i "$server_deb" || fail "reinstall"
[ "$(grep -c '^didir:' "$root/etc/passwd")" = 1 ] || fail "reinstall added a user"
grep -q '^DIDIR_OPTS="-users' "$root/etc/didir/didir.conf" || fail "reinstall lost the configuration"
dpkg_root --remove didir-agent || fail "remove didir-agent"
[ ! -e "$root/usr/sbin/didir-agent" ] && [ -f "$root/etc/didir/didir-agent.conf" ] || fail "remove: program stays or configuration went"
dpkg_root --purge didir didir-agent || fail "purge"
for path in /usr/sbin/didir /etc/didir/didir.conf /etc/didir/didir-agent.conf /var/log/vaku.log \
  /etc/systemd/system/multi-user.target.wants/didir.service; do
  [ ! -e "$root$path" ] || fail "purge left $path"
done

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "deb_test: passed"
