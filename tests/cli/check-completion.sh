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
expect "versions diff install fetch check hash cache config history undo redo status help --help --version -V" kelvane-cli ""
expect "diff" kelvane-cli di
expect "--source --version --platform --target --mirror-host --update-host --config --limit-rate --json --no-cache --strict --help" kelvane-cli diff -
expect "--limit-rate --link" kelvane-cli install --l
expect "--into" kelvane-cli install --in
expect "" kelvane-cli install --limit-rate ""
expect "--no-cache" kelvane-cli hash --n
expect "clear" kelvane-cli cache ""
expect "--to" kelvane-cli undo --to
expect "--target --config --json --no-cache --help" kelvane-cli status -
expect "--config --json --help" kelvane-cli cache -
expect "--jobs --json" kelvane-cli install --j
expect "win32 win64" kelvane-cli diff -p w
expect "0 1" kelvane-cli versions --source ""
expect "latest oldest" kelvane-cli diff --version ""
expect "--quiet" kelvane-cli install --q
expect "$1" kelvane-cli versions --config "$1"
# Each word once: a word already on the line is not offered again.
expect "" kelvane-cli cache clear ""
expect "--json --help" kelvane-cli cache --config "$1" -
expect "--version --platform --target --mirror-host --update-host --config --limit-rate --json --no-cache --strict --help" kelvane-cli diff -s 1 -
expect "--version --platform --target --mirror-host --update-host --config --limit-rate --no-cache --strict --help" kelvane-cli diff --source=1 --json -
# config: "set", then the keys, then the platforms for "Platform".
expect "set" kelvane-cli config ""
expect "Client" kelvane-cli config set Cl
expect "FetchVersion FetchSource" kelvane-cli config set Fe
expect "latest" kelvane-cli config set FetchVersion ""
expect "--offline" kelvane-cli install --o
expect "--source --platform --target --mirror-host --update-host --config --limit-rate --json --no-cache --help" kelvane-cli check -
expect "--strict" kelvane-cli fetch --st
expect "DigestCache Downloads" kelvane-cli config set D
expect "linux_amd64 linux_x86" kelvane-cli config set Platform li
expect "" kelvane-cli config set Retries ""
expect "--config --json --help" kelvane-cli config set Retries 3 -
