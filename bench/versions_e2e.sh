#!/usr/bin/env bash
# kelvane-cli versions on one large listing against `curl -s URL | grep -o 'href="[0-9]*/"'`, whole processes.
#
#   bench/versions_e2e.sh [--rounds N] [--size BYTES] [--style table|python|dense] [--framing length|chunked|close]
#                         CLI...
#   bench/versions_e2e.sh --rounds 9 /tmp/main/kelvane-cli build-release/bin/kelvane-cli
#
# bench/listing_server.py generates a listing of SIZE bytes (default 10,000,000) of version directories and
# serves it from memory on 127.0.0.1. Every round runs the peer and each given kelvane-cli once, in that order,
# each under /usr/bin/time (wall, user plus system time, peak resident memory, minor page faults). Every
# kelvane-cli must print the same lines, one per version directory of the listing. Last, `strace -f -c` counts
# the system calls of one run of each.
set -euo pipefail

rounds=9 size=10000000 style=table framing=length
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --rounds) rounds=$2; shift ;;
        --size) size=$2; shift ;;
        --style) style=$2; shift ;;
        --framing) framing=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -ge 1 ]] || { sed -n '2,12p' "$0" >&2; exit 2; }
clis=("$@")

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-versions

start_server "the listing server" '^bytes ' python3 "$(dirname "$0")/listing_server.py" \
    --size "$size" --style "$style" --framing "$framing"
read -r _ bytes _ versions < <(grep '^bytes ' "$work/server.out")
mkdir -p "$work/config" "$work/cache"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
url="http://127.0.0.1:$port/updater-images/client/"
cli_args=(versions --source 1 --update-host "127.0.0.1:$port")

peer() { curl -s "$url" | grep -o 'href="[0-9]*/"'; }
export -f peer
export url

# timed NAME COMMAND...: one run under /usr/bin/time, its figures appended to NAME's list as
# "wall cpu peak_kib minor_faults", its output kept as NAME.out. The wall time is taken around it to the
# nanosecond (/usr/bin/time gives hundredths).
timed() {
    local name=$1 start end
    shift
    start=$(date +%s%N)
    /usr/bin/time -o "$work/time" -f '%U %S %M %R' "$@" >"$work/$name.out"
    end=$(date +%s%N)
    awk -v wall="$(((end - start) / 1000))" '{ printf "%.6f %.2f %s %s\n", wall / 1e6, $1 + $2, $3, $4 }' \
        "$work/time" >>"$work/$name.runs"
}

for round in $(seq "$rounds"); do
    timed peer bash -c peer
    for i in "${!clis[@]}"; do
        timed "cli$i" "${clis[$i]}" "${cli_args[@]}"
        lines=$(wc -l <"$work/cli$i.out")
        [[ $lines -eq $versions ]] || { echo "${clis[$i]}: $lines lines, $versions versions listed" >&2; exit 1; }
        cmp -s "$work/cli$i.out" "$work/cli0.out" || { echo "${clis[$i]} prints other lines" >&2; exit 1; }
    done
done
[[ $(wc -l <"$work/peer.out") -eq $versions ]] || { echo "the peer found other links" >&2; exit 1; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | median; }
column_range() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | sort -n | sed -n '1p;$p' | paste -sd-; }
calls() {
    strace -f -c -o "$work/strace" "$@" >/dev/null 2>&1
    awk '$NF == "total" { print $4 }' "$work/strace"
}

printf 'listing: %s bytes, %s versions (%s, %s); medians of %s rounds; load average %s\n' "$bytes" "$versions" \
    "$style" "$framing" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %8s %17s %8s %10s %8s %7s %9s  %s\n' run wall 'wall min-max' cpu peak faults ratio syscalls binary
peer_wall=$(column_median peer 1)
row() {
    local name=$1 binary=$2 count=$3
    printf '%-8s %7.3fs %17s %7.2fs %7.1fMiB %8d %6.2fx %9s  %s\n' "$name" "$(column_median "$name" 1)" \
        "$(column_range "$name" 1)" "$(column_median "$name" 2)" "$(echo "$(column_median "$name" 3) / 1024" | bc -l)" \
        "$(column_median "$name" 4)" "$(echo "$(column_median "$name" 1) / $peer_wall" | bc -l)" "$count" "$binary"
}
row peer "curl | grep -o" "$(calls bash -c peer)"
for i in "${!clis[@]}"; do
    row "cli$i" "${clis[$i]}" "$(calls "${clis[$i]}" "${cli_args[@]}")"
done
