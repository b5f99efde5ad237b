#!/usr/bin/env bash
# kelvane-cli versions --sizes over every version of a catalogue against what a script did before it: one
# kelvane-cli diff per version in a loop. Both run with the digest cache warm, on the same installation.
#
#   bench/version_sizes_e2e.sh [--rounds N] BUILD_DIR FILES MEAN_SIZE VERSIONS
#   bench/version_sizes_e2e.sh build-release 1500 17K 20
#
# The installation is the first version of kelvane-demo-source (laid out with --write-install, then served on
# 127.0.0.1); the other versions change some of its files, so most manifests check some rows.
set -euo pipefail

rounds=5
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --rounds) rounds=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -eq 4 ]] || { sed -n '2,9p' "$0" >&2; exit 2; }
build=$1 files=$2 size=$3 versions=$4

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-version-sizes

serve_demo_install "$build" "$files" "$size" "$versions"

common=(--source 1 --platform linux_amd64 --target "$work/inst" --update-host "127.0.0.1:$port")
cli="$work/bin/kelvane-cli"
"$cli" versions --source 1 --update-host "127.0.0.1:$port" | cut -f1 >"$work/directories"
count=$(wc -l <"$work/directories")
# The cache records only files last changed before the second in which the comparison looks at them; one diff
# then fills it.
sleep 1.1
"$cli" diff "${common[@]}" --version "$(head -1 "$work/directories")" >/dev/null || true

sizes() { "$cli" versions --sizes "${common[@]}" >/dev/null || true; }
diffs() {
    local directory
    while read -r directory; do
        "$cli" diff "${common[@]}" --version "$directory" >/dev/null || true
    done <"$work/directories"
}

# run NAME FUNCTION: one timed run of the function, appended to NAME's list as "wall cpu".
run() {
    local name=$1 start end cpu_before cpu_after
    read -r cpu_before < <(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
    start=$(date +%s.%N)
    "$2"
    end=$(date +%s.%N)
    read -r cpu_after < <(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
    echo "$(echo "$end - $start" | bc -l) $(echo "($cpu_after - $cpu_before) / $(getconf CLK_TCK)" | bc -l)" \
        >>"$work/$name.runs"
}

for _ in $(seq "$rounds"); do
    run sizes sizes
    run diffs diffs
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | median; }

printf '%s versions of %s files; medians of %s rounds; ratio = the diff loop'"'"'s wall time over the row'"'"'s\n' \
    "$count" "$files" "$rounds"
printf '%-8s %9s %9s %8s\n' run wall cpu ratio
loop=$(column_median diffs 1)
for name in sizes diffs; do
    wall=$(column_median "$name" 1)
    printf '%-8s %8.3fs %8.3fs %7.2fx\n' "$name" "$wall" "$(column_median "$name" 2)" "$(echo "$loop / $wall" | bc -l)"
done
