#!/usr/bin/env bash
# Builds the Debian package from a built tree with CPack, checks its control
# data, contents, lintian report and manual page, then installs it with dpkg
# into a throw-away root and runs the installed program from /opt/sentaur/bin
# inside a private mount namespace, where that root's /opt is bound over
# /opt. The real system is never written: dpkg works on a copy of its
# database, with the throw-away folder as its installation root.
#
# Usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR
# Exits 0 when every check passes, 77 (skipped) when the install and run
# cannot be done here for want of mount namespaces, 1 on a failure.
set -euo pipefail

cpack=$1
build=$2
source=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Prints the first argument's lines missing from the second's, or nothing.
missing_lines() {
  comm -23 <(printf '%s\n' "$1" | sort) <(printf '%s\n' "$2" | sort)
}

for tool in dpkg-deb dpkg-parsechangelog lintian man unshare; do
  command -v "$tool" >/dev/null || fail "$tool not found: run scripts/install-deps"
done

echo "== cpack"
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack could not build the package (is the tree built?)"
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

echo "== dpkg-deb --info"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }

[ "$(field Package)" = sentaur ] || fail "package name $(field Package)"
[ "$(field Section)" = admin ] || fail "section $(field Section)"
changelog_version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
[ "$(field Version)" = "$changelog_version" ] ||
  fail "package version $(field Version), packaging/changelog's latest entry $changelog_version"

# The runtime libraries of the programs and the engine, found by
# dpkg-shlibdeps; a missing one means the package would install on a system
# where the service cannot start.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
expected_depends='libbsd0
libbz2-1.0
libc6
libcurl4
libgcc-s1
libsodium23
libstdc++6'
missing=$(missing_lines "$expected_depends" "$depends")
[ -z "$missing" ] || fail "Depends lacks: $missing"

# Only the control file, the checksums and the conffile list: no maintainer
# scripts, so installing writes nothing but the package's own files.
dpkg-deb --control "$deb" "$work/control"
control_files=$(cd "$work/control" && ls)
[ "$control_files" = "$(printf 'conffiles\ncontrol\nmd5sums')" ] ||
  fail "control archive holds: $control_files"
[ "$(cat "$work/control/conffiles")" = /opt/sentaur/conf/sentaur.json ] ||
  fail "conffiles: $(cat "$work/control/conffiles")"

echo "== dpkg-deb --contents"
dpkg-deb --contents "$deb"
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')
expected_contents='drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/sentaur/
drwxr-xr-x root/root ./opt/sentaur/bin/
-rwxr-xr-x root/root ./opt/sentaur/bin/sentaur
-rwxr-xr-x root/root ./opt/sentaur/bin/sentupd_fbsdx64
drwxr-xr-x root/root ./opt/sentaur/conf/
-rw-r--r-- root/root ./opt/sentaur/conf/sentaur.json
drwxr-xr-x root/root ./opt/sentaur/log/
drwxr-xr-x root/root ./opt/sentaur/quorvae7/
-rw-r--r-- root/root ./opt/sentaur/quorvae7/e7sigs.vdb
-rw-r--r-- root/root ./opt/sentaur/quorvae7/libE7_fbsdx64.so
drwxr-xr-x root/root ./opt/sentaur/share/
drwxr-xr-x root/root ./opt/sentaur/share/man/
drwxr-xr-x root/root ./opt/sentaur/share/man/man8/
-rw-r--r-- root/root ./opt/sentaur/share/man/man8/sentaur.8.gz
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/sentaur/
-rw-r--r-- root/root ./usr/share/doc/sentaur/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/sentaur/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/sentaur'
[ "$contents" = "$expected_contents" ] ||
  fail "contents differ from the expected layout:
$(diff <(echo "$expected_contents") <(echo "$contents") || true)"

echo "== lintian"
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

echo "== man --warnings -l"
dpkg-deb --extract "$deb" "$work/extracted"
manpage=$work/extracted/opt/sentaur/share/man/man8/sentaur.8.gz
LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$manpage" \
  >"$work/man.out" 2>"$work/man.err" || fail "man could not format the page"
[ ! -s "$work/man.err" ] || fail "man warnings: $(cat "$work/man.err")"
grep -q '^SYNOPSIS' "$work/man.out" || fail "the formatted page has no SYNOPSIS"
echo "sentaur.8: $(wc -l <"$work/man.out") lines, no warnings"

echo "== dpkg -i into a throw-away root"
# A private mount namespace, as root or as a mapped root in a user namespace.
if unshare --mount true 2>/dev/null; then
  namespace=(unshare --mount)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --mount)
else
  echo "SKIPPED: no mount namespace can be made here (unshare --mount fails);" \
    "the package was built and checked but not installed and run"
  exit 77
fi
[ -d /opt ] || {
  echo "SKIPPED: this system has no /opt to bind the throw-away root's /opt over"
  exit 77
}

# dpkg sees the installed packages through the copy of its database, so the
# dependencies are checked against this system without changing it.
root=$work/root
admin=$work/dpkg
mkdir "$root"
cp -a /var/lib/dpkg "$admin"
status=0
"${namespace[@]}" bash -c '
  set -eu
  root=$1 admin=$2 work=$3 deb=$4
  dpkg --admindir="$admin" --instdir="$root" --log="$work/dpkg.log" \
    --no-triggers --install "$deb"
  mount --bind "$root/opt" /opt
  cd /
  status=0
  /opt/sentaur/bin/sentaur -version >"$work/version.out" 2>&1 || status=$?
  exit $status
' bash "$root" "$admin" "$work" "$deb" || status=$?
[ -f "$work/version.out" ] || fail "the install or the bind mount over /opt failed (status $status)"
echo "== /opt/sentaur/bin/sentaur -version (exit status $status)"
cat "$work/version.out"
[ "$status" -eq 0 ] || fail "sentaur -version ended with status $status"
grep -q 'Engine version: ' "$work/version.out" || fail "no engine version line"
grep -q 'VDB: .*(Build: ' "$work/version.out" || fail "no database line"
# The program took /opt/sentaur as its base folder: its log is there.
[ -s "$root/opt/sentaur/log/splogfile.log" ] ||
  fail "no log in /opt/sentaur/log: the base folder was not /opt/sentaur"

[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' sentaur)" = "install ok installed" ] ||
  fail "dpkg does not record sentaur as installed"
dpkg-query --admindir="$admin" -W -f='${Conffiles}\n' sentaur |
  grep -q '^ /opt/sentaur/conf/sentaur.json ' || fail "dpkg records no conffile"

# dpkg wrote the package's files and nothing else; the run added its logs.
installed=$(cd "$root" && find . -mindepth 1 | sort)
packaged=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|/$||' | sort)
logs='./opt/sentaur/log/sentaur.log
./opt/sentaur/log/splogfile.log'
extra=$(missing_lines "$installed" "$packaged
$logs")
[ -z "$extra" ] || fail "files in the root that the package does not hold: $extra"
echo "installed files: as packaged"
