#!/usr/bin/env bash
# A switch to another version after fetch (install --offline: the kept manifest and the image cache, no request)
# against the same install with its downloads, timed from outside in the same rounds, interleaved; medians.
#
#   bench/offline_switch_e2e.sh [--rounds N] [--line RATE] FILES MEAN_SIZE BUILD_DIR
#   bench/offline_switch_e2e.sh --line 10M 15000 17K build
#   bench/offline_switch_e2e.sh 1500 170K build
#
# As install_e2e.sh: version 1000 of kelvane-demo-source with 45 % of its files removed, moved to version 1001
# (default settings: four downloads, the image cache and the digest cache on). "online" starts from an empty cache
# home and downloads every image; "offline" starts from a copy of a cache home that one `kelvane-cli fetch` filled
# (made once, untimed; the copy is made outside the timing too) and runs install --offline. The goal of the fetch is
# that the switch itself costs at most 0.3 of the install with downloads. A source on 127.0.0.1 hands out its
# images at memory speed, which no user's line does: --line RATE gives the online install that line
# (--limit-rate, bytes a second for all downloads together, K/M/G allowed), the fetch having run at night.
set -euo pipefail

rounds=5
line=0
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --rounds) rounds=$2; shift ;;
        --line) line=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -eq 3 ]] || { sed -n '2,16p' "$0" >&2; exit 2; }
files=$1 size=$2 build=$3

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-offline-e2e
mkdir -p "$work/bin"
cp "$build/bin/kelvane-cli" "$work/bin/"

start_server "the demo source" '^port ' "$build/bin/kelvane-demo-source" \
    --files "$files" --size "$size" --versions 2 \
    --write-install "$work/pristine" 1000 linux_amd64 --serve
(cd "$work/pristine" && find . -type f | sort | awk '(NR * 37) % 100 < 45' | xargs -r rm -f)

args=(--source 1 --version 1001 --platform linux_amd64 --update-host "127.0.0.1:$port")
cli="$work/bin/kelvane-cli"

# The demo source compresses an image the first time it is asked for: every image once, untimed, by a fetch
# whose cache home is then the one every offline run starts from.
mkdir -p "$work/fetched"
XDG_CACHE_HOME="$work/fetched" "$cli" fetch "${args[@]}" --target "$work/pristine" --quiet
images=$(XDG_CACHE_HOME="$work/fetched" "$cli" cache --json | jq -r .files)

fresh() {
    rm -rf "$work/target" "$work/cache"
    cp -a "$work/pristine" "$work/target"
    if [[ $1 == offline ]]; then cp -a "$work/fetched" "$work/cache"; else mkdir -p "$work/cache"; fi
    sync
}

run_variant() {
    fresh "$1"
    if [[ $1 == offline ]]; then
        XDG_CACHE_HOME="$work/cache" run offline "$cli" install --offline "${args[@]}" --target "$work/target"
    else
        XDG_CACHE_HOME="$work/cache" run online "$cli" install "${args[@]}" --limit-rate "$line" --target "$work/target"
    fi
    XDG_CACHE_HOME="$work/cache" "$cli" diff "${args[@]}" --target "$work/target" >/dev/null ||
        { echo "$1: the installation does not match version 1001" >&2; exit 1; }
}

loads=()
variants=(online offline)
for r in $(seq "$rounds"); do
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    for k in "${!variants[@]}"; do
        run_variant "${variants[$(((k + r) % ${#variants[@]}))]}"
    done
done
loads+=("$(cut -d' ' -f1 /proc/loadavg)")

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | median; }

printf '%s files, %s images fetched ahead; online at --limit-rate %s; medians of %s rounds; load average %s\n' \
    "$files" "$images" "$line" "$rounds" "${loads[*]}"
printf '%-10s %9s %9s %11s %8s  %s\n' run wall cpu peak ratio 'single walls'
online_wall=$(column_median online 1)
for name in "${variants[@]}"; do
    wall=$(column_median "$name" 1)
    printf '%-10s %8.3fs %8.3fs %7.1f MiB %7.2fx  %s\n' "$name" "$wall" "$(column_median "$name" 2)" \
        "$(echo "$(column_median "$name" 3) / 1024" | bc -l)" "$(echo "$wall / $online_wall" | bc -l)" \
        "$(cut -d' ' -f1 "$work/$name.runs" | tr '\n' ' ')"
done
