#!/bin/sh
# Runs lintian on the package with every tag shown, "I:" ones included, and fails on any hardening tag (or when
# lintian itself fails).
set -eu
lintian=$1
package=$2
out=$("$lintian" --pedantic --display-info "$package")
printf '%s\n' "$out"
if printf '%s\n' "$out" | grep 'hardening-'; then
    echo "lintian names hardening tags" >&2
    exit 1
fi
