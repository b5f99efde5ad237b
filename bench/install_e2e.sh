#!/usr/bin/env bash
# kelvane-cli install measured from outside against what a script would do with the same images, in one run:
# curl -Z --parallel-max 4 of every image the install fetches, gzip -d of all of them, then sync -f. Wall time, CPU
# time (the children's included) and peak memory of each, interleaved round by round, medians; then the system calls
# per fetched image from strace -f -c.
#
#   bench/install_e2e.sh [--rounds N] [--missing PERCENT] FILES MEAN_SIZE BUILD_DIR [BUILD_DIR...]
#   bench/install_e2e.sh 15000 17K build-main build      # about 250 MiB in 15,000 files, two builds
#   bench/install_e2e.sh 1500 170K build
#
# The installation is version 1000 of kelvane-demo-source (laid out with --write-install, then served on
# 127.0.0.1) with PERCENT of its files removed (default 45), and every install takes it to version 1001, so that
# somewhat more than half of the rows differ: changed, removed and new files. Each install runs with default
# settings (four downloads, the image cache and the digest cache on) and a fresh XDG_CACHE_HOME, so the image
# cache starts empty; the target is a fresh copy of that installation, made outside the timing. Several builds
# (e.g. one of main and one of a branch) are measured in the same rounds; the first build's demo source serves.
set -euo pipefail

rounds=5
missing=45
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --rounds) rounds=$2; shift ;;
        --missing) missing=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -ge 3 ]] || { sed -n '2,16p' "$0" >&2; exit 2; }
files=$1 size=$2
shift 2
builds=("$@")

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-install-e2e

# Each build's program in a directory of its own, so that its Kelvane.tmp lands in the work directory.
names=()
for i in "${!builds[@]}"; do
    name=$(basename "$(cd "${builds[$i]}" && pwd)")
    [[ " ${names[*]} " == *" $name "* ]] && name="$name-$i"
    names+=("$name")
    mkdir -p "$work/bin-$name"
    cp "${builds[$i]}/bin/kelvane-cli" "$work/bin-$name/"
done

start_server "the demo source" '^port ' "${builds[0]}/bin/kelvane-demo-source" \
    --files "$files" --size "$size" --versions 2 \
    --write-install "$work/pristine" 1000 linux_amd64 --serve

# A share of the files gone, as in an installation that was only partly copied.
(cd "$work/pristine" && find . -type f | sort | awk -v p="$missing" '(NR * 37) % 100 < p' | xargs -r rm -f)

install_args=(install --source 1 --version 1001 --platform linux_amd64 --update-host "127.0.0.1:$port")

# The images the install fetches, as a curl config for the peer: one url/output pair each.
XDG_CACHE_HOME="$work/cache-plan" "$work/bin-${names[0]}/kelvane-cli" "${install_args[@]}" --target "$work/pristine" \
    --dry-run --json >"$work/plan.json"
jq -r 'select(.event == "plan") | .rows[] | "url = \"\(.url)\"\noutput = \"\(.file).gz\""' "$work/plan.json" \
    >"$work/curl.cfg"
images=$(jq -r 'select(.event == "plan") | .count' "$work/plan.json")
image_bytes=$(jq -r 'select(.event == "plan") | .bytes' "$work/plan.json")
# diff ends with 1 when rows differ.
listed=$( (XDG_CACHE_HOME="$work/cache-plan" "$work/bin-${names[0]}/kelvane-cli" diff --json --source 1 --version 1001 \
    --platform linux_amd64 --update-host "127.0.0.1:$port" --target "$work/pristine" || true) | jq '.rows | length')
rm -rf "$work/cache-plan"

# The demo source compresses an image the first time it is asked for: every image once, untimed.
mkdir -p "$work/warm"
(cd "$work/warm" && curl -sf --no-progress-meter -Z --parallel-max 4 --create-dirs -K "$work/curl.cfg")
rm -rf "$work/warm"

# The peer flushes the file system it wrote to (sync -f), the flush the install makes before its renames: a plain
# sync would also wait for whatever else the machine has written meanwhile.
peer_script='cd "$1" && curl -sf --no-progress-meter -Z --parallel-max 4 --create-dirs -K "$2" && find . -name "*.gz" -print0 |
    xargs -0 gzip -d && sync -f .'

# fresh NAME: a copy of the installation and an empty cache home for one run.
fresh() {
    rm -rf "$work/target" "$work/cache" "$work/peer"
    cp -a "$work/pristine" "$work/target"
    mkdir -p "$work/cache" "$work/peer"
    sync
}

run_variant() {
    fresh
    if [[ $1 == peer ]]; then
        run peer bash -c "$peer_script" peer "$work/peer" "$work/curl.cfg"
    else
        XDG_CACHE_HOME="$work/cache" run "$1" "$work/bin-$1/kelvane-cli" "${install_args[@]}" --target "$work/target"
    fi
}

# Every build's install once, checked: afterwards the target matches version 1001 row for row.
for name in "${names[@]}"; do
    run_variant "$name"
    XDG_CACHE_HOME="$work/cache" "$work/bin-$name/kelvane-cli" diff --source 1 --version 1001 --platform linux_amd64 \
        --update-host "127.0.0.1:$port" --target "$work/target" >/dev/null ||
        { echo "$name: the installation does not match version 1001" >&2; exit 1; }
    rm -f "$work/$name.runs"
done

loads=()
variants=(peer "${names[@]}")
for r in $(seq "$rounds"); do
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    # Each round starts with another variant, so none always runs right after the same one.
    for k in "${!variants[@]}"; do
        run_variant "${variants[$(((k + r) % ${#variants[@]}))]}"
    done
done
loads+=("$(cut -d' ' -f1 /proc/loadavg)")

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { awk -v c="$2" '{ print $c }' "$work/$1.runs" | median; }

printf '%s rows, %s of them fetched (%.1f MiB of images); medians of %s rounds; load average %s\n' \
    "$listed" "$images" "$(echo "$image_bytes / 1048576" | bc -l)" "$rounds" "${loads[*]}"
printf 'ratio = the row'"'"'s wall time over the peer'"'"'s (lower is better)\n'
printf '%-24s %9s %9s %11s %8s  %s\n' run wall cpu peak ratio 'single walls'
peer_wall=$(column_median peer 1)
for name in "${variants[@]}"; do
    wall=$(column_median "$name" 1)
    printf '%-24s %8.3fs %8.3fs %7.1f MiB %7.2fx  %s\n' "$name" "$wall" "$(column_median "$name" 2)" \
        "$(echo "$(column_median "$name" 3) / 1024" | bc -l)" "$(echo "$wall / $peer_wall" | bc -l)" \
        "$(cut -d' ' -f1 "$work/$name.runs" | tr '\n' ' ')"
done

# System calls per fetched image (all threads and children), one run each.
echo
echo "system calls per fetched image (strace -f -c, start-up, manifest and comparison included):"
calls() { awk 'NR > 2 && $1 !~ /^-/ { print (NF == 6 ? $(NF - 2) : $(NF - 1)), $NF }' "$work/strace.$1"; }
for name in "${variants[@]}"; do
    fresh
    if [[ $name == peer ]]; then
        strace -f -c -o "$work/strace.$name" bash -c "$peer_script" peer "$work/peer" "$work/curl.cfg" >/dev/null
    else
        XDG_CACHE_HOME="$work/cache" strace -f -c -o "$work/strace.$name" "$work/bin-$name/kelvane-cli" \
            "${install_args[@]}" --target "$work/target" >/dev/null 2>&1
    fi
    total=$(calls "$name" | awk '$2 == "total" { print $1 }')
    printf '%-24s %6.1f per image (%s calls); most: ' "$name" "$(echo "$total / $images" | bc -l)" "$total"
    calls "$name" | awk '$2 != "total"' | sort -rn | head -10 | awk '{ printf "%s %s, ", $2, $1 }'
    echo
done
