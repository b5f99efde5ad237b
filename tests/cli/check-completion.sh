#!/usr/bin/env bash
# Sources the bash completion and asks it what it offers, as bash would when TAB is pressed.
set -euo pipefail
source "$1"

offers() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _kelvane_cli
    printf '%s\n' "${COMPREPLY[*]}"
}

expect() {
    local wanted=$1
    shift
    local got
    got=$(offers "$@")
    if [[ $got != "$wanted" ]]; then
        echo "after '$*': expected '$wanted', got '$got'" >&2
        exit 1
    fi
}

[[ $(complete -p kelvane-cli) == *"-F _kelvane_cli"* ]]
expect "versions diff install hash cache history undo status help --help --version -V" kelvane-cli ""
expect "diff" kelvane-cli di
expect "--source --version --platform --target --mirror-host --update-host --config --json --no-cache --help" kelvane-cli diff -
expect "--no-cache" kelvane-cli hash --n
expect "clear" kelvane-cli cache ""
expect "--to" kelvane-cli undo --to
expect "--target --config --json --no-cache --help" kelvane-cli status -
expect "--config --json --help" kelvane-cli cache -
expect "--jobs --json" kelvane-cli install --j
expect "win32 win64" kelvane-cli diff -p w
expect "0 1" kelvane-cli versions --source ""
expect "" kelvane-cli diff --version ""
expect "$1" kelvane-cli versions --config "$1"
