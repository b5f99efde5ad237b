#!/bin/sh
# The user units the package ships pass systemd-analyze verify: the timer and the service it starts, with the
# service's ExecStart naming the package's kelvane-cli (which verify wants to find executable, so it is pointed at
# the unpacked copy). Skipped (77) where systemd-analyze is missing.
# Usage: check-systemd-units.sh PACKAGE.deb
set -eu
package=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze fehlt; die systemd-Units werden nicht geprüft." >&2
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$package" "$root/unpacked"
units=$root/unpacked/usr/share/systemd/user
for unit in kelvane-fetch.service kelvane-fetch.timer; do
    if [ ! -f "$units/$unit" ]; then
        echo "$unit fehlt im Paket (erwartet in /usr/share/systemd/user)." >&2
        exit 1
    fi
done
grep -qx 'ExecStart=/usr/bin/kelvane-cli fetch --quiet' "$units/kelvane-fetch.service" || {
    echo "ExecStart der kelvane-fetch.service nennt nicht /usr/bin/kelvane-cli fetch --quiet:" >&2
    grep '^ExecStart=' "$units/kelvane-fetch.service" >&2
    exit 1
}
mkdir "$root/verify"
sed "s#^ExecStart=/usr/bin/kelvane-cli #ExecStart=$root/unpacked/usr/bin/kelvane-cli #" \
    "$units/kelvane-fetch.service" > "$root/verify/kelvane-fetch.service"
cp "$units/kelvane-fetch.timer" "$root/verify/"
# verify prints its findings on standard error and ends with 0 only when it has none.
out=$(systemd-analyze verify "$root/verify/kelvane-fetch.timer" "$root/verify/kelvane-fetch.service" 2>&1) || {
    printf '%s\n' "$out" >&2
    exit 1
}
if [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    exit 1
fi
