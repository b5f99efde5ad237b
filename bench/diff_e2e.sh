#!/usr/bin/env bash
# kelvane-cli diff measured from outside against md5sum over the same installed files, in one run: wall time,
# CPU time and peak memory of each, the first comparison (no cache, and filling an empty cache) and the second one
# (the cache filled), optionally with a cold page cache, and the system calls per file from strace -c.
#
#   bench/diff_e2e.sh [--cold] [--rounds N] [--compare OTHER_BUILD_DIR] BUILD_DIR FILES MEAN_SIZE
#   bench/diff_e2e.sh build-release 1500 170K      # about 250 MiB in 1,500 files
#   bench/diff_e2e.sh build-release 15000 17K      # the same bytes in 15,000 files
#
# --compare runs the kelvane-cli of another build (say, one of main) in the same rounds, each of its runs right
# after the same run of BUILD_DIR's, against the same source and files: rows "other_…", ratios to the same md5sum.
#
# The installation is version 1000 of kelvane-demo-source (laid out with --write-install, then served on
# 127.0.0.1), so every row matches and diff ends with 0. --cold drops the page cache before each cold run
# (needs root: it writes /proc/sys/vm/drop_caches, which slows everything else on the machine for a while).
set -euo pipefail

cold=0
rounds=5
other=
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --cold) cold=1 ;;
        --rounds) rounds=$2; shift ;;
        --compare) other=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -eq 3 ]] || { sed -n '2,13p' "$0" >&2; exit 2; }
build=$1 files=$2 size=$3

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-diff-e2e

if [[ -n $other ]]; then
    mkdir -p "$work/other-bin" "$work/other-cache"
    cp "$other/bin/kelvane-cli" "$work/other-bin/"
fi
serve_demo_install "$build" "$files" "$size" 1

find "$work/inst" -type f -print0 >"$work/list"
count=$(tr -cd '\0' <"$work/list" | wc -c)
bytes=$(du -sb "$work/inst" | cut -f1)
# The cache records only files last changed before the second in which the comparison looks at them.
sleep 1.1

diff_args=(diff --source 1 --version 1000 --platform linux_amd64 --target "$work/inst" --update-host "127.0.0.1:$port")
diff_cmd=("$work/bin/kelvane-cli" "${diff_args[@]}")
other_cmd=(env XDG_CACHE_HOME="$work/other-cache" "$work/other-bin/kelvane-cli" "${diff_args[@]}")
md5sum_cmd=(xargs -0 -a "$work/list" md5sum --)

drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm the page cache, and check once that every row matches.
run warmup "${md5sum_cmd[@]}"
run warmup "${diff_cmd[@]}" --no-cache

[[ -n $other ]] && run warmup "${other_cmd[@]}" --no-cache
for _ in $(seq "$rounds"); do
    run md5sum "${md5sum_cmd[@]}"
    run diff_no_cache "${diff_cmd[@]}" --no-cache
    [[ -n $other ]] && run other_diff_no_cache "${other_cmd[@]}" --no-cache
    rm -rf "$work/cache/kelvane" "$work/other-cache/kelvane"
    run diff_first "${diff_cmd[@]}"
    [[ -n $other ]] && run other_diff_first "${other_cmd[@]}"
    run diff_second "${diff_cmd[@]}"
    [[ -n $other ]] && run other_diff_second "${other_cmd[@]}"
done
if [[ $cold -eq 1 ]]; then
    for _ in $(seq "$rounds"); do
        drop_caches
        run md5sum_cold "${md5sum_cmd[@]}"
        drop_caches
        run diff_no_cache_cold "${diff_cmd[@]}" --no-cache
        drop_caches
        run diff_second_cold "${diff_cmd[@]}"
    done
fi

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | median; }
column_min() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | sort -n | head -1; }
column_max() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | sort -n | tail -1; }

printf '%s files, %.1f MiB; medians of %s runs; load average %s at the start, %s at the end\n' \
    "$count" "$(echo "$bytes / 1048576" | bc -l)" "$rounds" "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'md5sum/run = md5sum'"'"'s wall time over the row'"'"'s (higher is better), run/md5sum its inverse\n'
printf '%-20s %9s %19s %9s %11s %11s %10s %10s\n' run wall 'wall min-max' cpu peak 'peak max' md5sum/run run/md5sum
for name in md5sum diff_no_cache other_diff_no_cache diff_first other_diff_first diff_second other_diff_second \
    md5sum_cold diff_no_cache_cold diff_second_cold; do
    [[ -f $work/$name.runs ]] || continue
    peer=md5sum
    [[ $name == *_cold ]] && peer=md5sum_cold
    wall=$(column_median "$name" 1)
    peer_wall=$(column_median "$peer" 1)
    printf '%-20s %8.3fs %8.3f-%8.3fs %8.3fs %7.1f MiB %7.1f MiB %9.2fx %9.3fx\n' "$name" "$wall" \
        "$(column_min "$name" 1)" "$(column_max "$name" 1)" "$(column_median "$name" 2)" \
        "$(echo "$(column_median "$name" 3) / 1024" | bc -l)" "$(echo "$(column_max "$name" 3) / 1024" | bc -l)" \
        "$(echo "$peer_wall / $wall" | bc -l)" "$(echo "$wall / $peer_wall" | bc -l)"
done

# System calls per file (all threads and children), page cache warm.
strace -f -c -o "$work/strace.md5sum" "${md5sum_cmd[@]}" >/dev/null
strace -f -c -o "$work/strace.diff" "${diff_cmd[@]}" --no-cache >/dev/null
strace -f -c -o "$work/strace.cached" "${diff_cmd[@]}" >/dev/null
names=(md5sum diff cached)
if [[ -n $other ]]; then
    strace -f -c -o "$work/strace.other_diff" "${other_cmd[@]}" --no-cache >/dev/null
    strace -f -c -o "$work/strace.other_cached" "${other_cmd[@]}" >/dev/null
    names+=(other_diff other_cached)
fi
echo
echo "system calls per file (strace -f -c, start-up and the manifest fetch included):"
calls() { awk 'NR > 2 && $1 !~ /^-/ { print (NF == 6 ? $(NF - 2) : $(NF - 1)), $NF }' "$work/strace.$1"; }
for name in "${names[@]}"; do
    total=$(calls "$name" | awk '$2 == "total" { print $1 }')
    printf '%-12s %6.1f per file (%s calls); most: ' "$name" "$(echo "$total / $count" | bc -l)" "$total"
    calls "$name" | awk '$2 != "total"' | sort -rn | head -8 | awk '{ printf "%s %s, ", $2, $1 }'
    echo
done
