#!/usr/bin/env bash
# The systemd units and the sysusers.d file as shipped, checked by systemd's own tools: the
# units with systemd-analyze verify (any complaint fails, warnings included), the sysusers
# file applied to a scratch root.
#   units_test.sh BUILD_DIR SOURCE_DIR
build=$1 source=$2
. "$(dirname "$0")/lib.sh"

command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }

# The units name the installed qztool; here they run the one just built.
units="$scratch/units"
mkdir -p "$units" "$scratch/runtime"
chmod 700 "$scratch/runtime"
for u in qz-monitor.service qz-monitor@.service; do
  sed "s|@QZ_BINDIR@|$build/bin|g" "$source/packaging/$u.in" >"$units/$u"
done
# A template is verified through an instance.
cp "$units/qz-monitor@.service" "$units/qz-monitor@kiosk.service"
grep -q "^ExecStart=$build/bin/qztool monitor --wait " "$units/qz-monitor.service" ||
  fail "the user unit does not run qztool monitor --wait: $(grep ExecStart "$units/qz-monitor.service")"

verify() {
  local out
  # The man page named in Documentation= is checked once the package is installed.
  out=$(XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze "$@" 2>&1) || fail "systemd-analyze $*: $out"
  [ -z "$out" ] || fail "systemd-analyze $* complains:"$'\n'"$out"
}
verify verify --man=no "$units/qz-monitor@kiosk.service"
verify --user verify --man=no "$units/qz-monitor.service"

# A unit with a mistake is caught, so the checks above are not silent by accident.
sed 's/^Restart=on-failure/Restart=on-falure/' "$units/qz-monitor@kiosk.service" >"$units/bad@kiosk.service"
out=$(systemd-analyze verify --man=no "$units/bad@kiosk.service" 2>&1) || true
[ -n "$out" ] || fail "systemd-analyze verify does not notice a bad Restart= value"

# The sysusers file creates the access group and the monitor's user.
if command -v systemd-sysusers >/dev/null; then
  root="$scratch/root"
  mkdir -p "$root/etc"
  out=$(systemd-sysusers --root "$root" "$source/packaging/qz-touch.sysusers" 2>&1) || fail "systemd-sysusers: $out"
  grep -q '^qz-touch:x:[0-9]*:' "$root/etc/group" || fail "no qz-touch group: $(cat "$root/etc/group")"
  grep -q '^qz-monitor:x:[0-9]*:[0-9]*:[^:]*:/:/usr/sbin/nologin$' "$root/etc/passwd" ||
    fail "no qz-monitor system user: $(cat "$root/etc/passwd")"
else
  echo "systemd-sysusers is not installed; the sysusers file is not checked"
fi

# The udev rule grants both the seat (uaccess) and the group.
grep -E '^SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="7a3d", .*TAG\+="uaccess"' "$source/packaging/60-qz-touch.rules" |
  grep -q 'GROUP="qz-touch", MODE="0660"' || fail "the udev rule does not grant uaccess and the qz-touch group"
echo "units, sysusers file and udev rule check out"
