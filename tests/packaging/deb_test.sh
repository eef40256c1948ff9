#!/usr/bin/env bash
# The Debian packages as a distribution builds them: dpkg-buildpackage on a clean copy of the
# source, lintian on the result, then (as root) installed, run against the packaged
# simulator, removed and purged, leaving the file system as it was.
#   deb_test.sh BUILD_DIR SOURCE_DIR
build=$1 source=$2
. "$(dirname "$0")/lib.sh"

for tool in dpkg-buildpackage dh lintian dpkg-deb git; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
done
packages=(libqz-toolkit libqz-toolkit-dev qz-tools qz-toolkit)
started=$(date +%s)

# A clean tree: the files git knows (committed or not, ignored ones left out). A fixed place
# in the build tree, so that ccache finds the objects of the last run.
work="$build/deb-test"
rm -rf "$work"
mkdir -p "$work/src"
(cd "$source" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$work/src" || fail "cannot copy the source tree"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export DEB_BUILD_OPTIONS="nocheck parallel=${QZ_DEB_JOBS:-2}"
(cd "$work/src" && dpkg-buildpackage -us -uc -b -Pnocheck) >"$work/build.log" 2>&1 ||
  fail "dpkg-buildpackage failed; the end of its log:"$'\n'"$(tail -n 60 "$work/build.log")"
echo "packages built in $(($(date +%s) - started)) s"

version=$(cd "$work/src" && dpkg-parsechangelog -S Version)
project=$(sed -n 's/^project(qzkit VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[ "${version%-*}" = "$project" ] ||
  fail "debian/changelog is at $version, the project at $project: add a changelog entry (dch -v $project-1)"
arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do
  f="$work/${p}_${version}_${arch}.deb"
  [ -f "$f" ] || fail "no package $p: $(ls "$work")"
  debs+=("$f")
done
# Debug symbols are apart, the installed programs and libraries stripped.
for p in libqz-toolkit qz-tools qz-toolkit; do
  [ -f "$work/${p}-dbgsym_${version}_${arch}.deb" ] || fail "no debug symbols package for $p: $(ls "$work")"
done

# lintian: no error, no warning that is not overridden with a reason. Overridden tags also
# count for --fail-on once they are shown, so the verdict comes from the output.
rc=0
lintian --display-level '>=warning' --show-overrides "$work"/*.changes >"$work/lintian.log" 2>&1 || rc=$?
[ $rc -eq 0 ] || [ $rc -eq 2 ] || fail "lintian did not run (exit $rc):"$'\n'"$(cat "$work/lintian.log")"
if grep -E '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports the above"
fi
# Every override says why.
for f in "$work"/src/debian/*.lintian-overrides; do
  awk -v f="$f" '/^[^#]/ && prev !~ /^#/ { print f ": no reason above: " $0; bad = 1 } { if (NF) prev = $0 }
    END { exit bad }' "$f" || fail "lintian overrides without a reason (above)"
done
echo "lintian: $(grep -c '^O: ' "$work/lintian.log") overridden with reasons, nothing else at warning level or above"

field() { dpkg-deb --field "$1" "$2"; }
# Dependencies come from the binaries: the tools need the libraries of this very build.
deps=$(field "${debs[2]}" Depends)
echo "$deps" | grep -qE "(^|, )libqz-toolkit \(= $version\)|(^|, )libqz-toolkit \(>= [^)]*\)" ||
  fail "qz-tools Depends lacks libqz-toolkit: $deps"
echo "$deps" | grep -q 'libhidapi-hidraw0' || fail "qz-tools Depends lacks libhidapi-hidraw0: $deps"
dpkg-deb --contents "${debs[0]}" | grep -q "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libQZ_BASIC.so$" ||
  fail "libQZ_BASIC.so is not in the multiarch directory: $(dpkg-deb --contents "${debs[0]}")"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the packages needs root (built and checked with lintian)"
  exit 77
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files'; then
    echo "SKIP: $p is installed on this machine, and this test would remove it"
    exit 77
  fi
done

# What lies where packages put files, before and after.
snapshot() {
  find /usr /etc /lib /var/lib -xdev \( -path /var/lib/apt -o -path /var/lib/dpkg/updates \
    -o -path /var/lib/ucf/cache -o -path /etc/ld.so.cache \) -prune -o -print 2>/dev/null | sort
}
snapshot >"$work/before.txt"
installed=0
uninstall() {
  if [ "$installed" = 1 ]; then
    dpkg --purge "${packages[@]}" >>"$work/dpkg.log" 2>&1 || true
  fi
}
trap 'uninstall; cleanup' EXIT
installed=1
dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || fail "dpkg -i:"$'\n'"$(cat "$work/dpkg.log")"

# The loader finds the libraries without a run path of their own.
ldconfig -p | grep -q 'libQZ_BASIC.so ' || fail "ldconfig does not know libQZ_BASIC.so (no trigger?)"
getent group qz-touch >/dev/null || fail "no qz-touch group after installing"
getent passwd qz-monitor >/dev/null || fail "no qz-monitor user after installing"
v=$(env -i PATH=/usr/bin:/bin qztool --version) || fail "qztool --version: $v"
[ "$v" = "qztool $project" ] || fail "qztool --version says '$v', the package is $version"

# Every command of qztool has its man page, compressed, dated by the release, and man
# formats each page without a warning.
date=$(cd "$work/src" && date -u -d "$(dpkg-parsechangelog -S Date)" +%Y-%m-%d)
commands=$(qztool --help | sed -n '/^Subcommands:/,$p' | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p')
[ -n "$commands" ] || fail "no commands in qztool --help"
for page in qztool qzsim QZToolKit $(printf 'qztool-%s\n' $commands); do
  f=/usr/share/man/man1/$page.1.gz
  [ -f "$f" ] || fail "no man page $page(1)"
  zcat "$f" | head -n 1 | grep -qF "\"$date\"" || fail "$page(1) is not dated $date: $(zcat "$f" | head -n 1)"
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$f" 2>&1 >/dev/null) || fail "man $page: $out"
  [ -z "$out" ] || fail "man warns about $page(1):"$'\n'"$out"
done

# The units as installed, their man page included.
mkdir -p "$scratch/runtime" && chmod 700 "$scratch/runtime"
cp /lib/systemd/system/qz-monitor@.service "$scratch/qz-monitor@kiosk.service"
out=$(systemd-analyze verify "$scratch/qz-monitor@kiosk.service" 2>&1) && [ -z "$out" ] ||
  fail "systemd-analyze verify qz-monitor@.service: $out"
out=$(XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze --user verify /usr/lib/systemd/user/qz-monitor.service 2>&1) &&
  [ -z "$out" ] || fail "systemd-analyze --user verify qz-monitor.service: $out"

# The installed tools against the installed simulator, nothing of the build in any path.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
unset LD_LIBRARY_PATH
start_sim /usr/bin/qzsim "$scratch/run" --hid krxm:7480:4321:A
list=$(qztool list) || fail "qztool list failed: $list"
echo "$list"
echo "$list" | grep -q 'QZ4321A' || fail "qztool list does not show the simulated controller: $list"
kill "$sim_pid" && wait "$sim_pid" || true
sim_pid=""

# Removed, only the administrator's files stay; purged, nothing stays.
dpkg --remove "${packages[@]}" >>"$work/dpkg.log" 2>&1 || fail "dpkg --remove: $(tail "$work/dpkg.log")"
[ ! -e /usr/bin/qztool ] || fail "qztool is still there after dpkg --remove"
dpkg --purge "${packages[@]}" >>"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(tail "$work/dpkg.log")"
installed=0
snapshot >"$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt" >"$work/left.txt"; then
  fail "installing and purging changed the file system:"$'\n'"$(cat "$work/left.txt")"
fi
# The group and user stay, as Debian leaves every system account: files may still name them.
echo "installed, run, removed and purged in $(($(date +%s) - started)) s in all"
