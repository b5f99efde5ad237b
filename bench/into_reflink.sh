#!/usr/bin/env bash
# kelvane-cli install --into on a file system that clones (a loop-mounted XFS image with reflink, made here; needs
# root and xfsprogs) against cp -a of the installation on the same file system, which coreutils 9 clones too, and
# cp -a --reflink=never, which copies every byte. Wall time, CPU time and peak memory, medians over the rounds, and
# the disk each one took (df after a sync).
#
#   bench/into_reflink.sh [--rounds N] FILES MEAN_SIZE BUILD_DIR
#   bench/into_reflink.sh 15000 17K build        # about 250 MiB in 15,000 files
#
# The installation is version 1000 of kelvane-demo-source (laid out with --write-install), and --into makes a second
# one at version 1001, so the files both versions share are cloned and the rest is downloaded from the demo source
# on 127.0.0.1 (default settings, a fresh image cache each round); cp -a only copies version 1000. Each run's result
# is removed outside the timing.
set -euo pipefail

rounds=3
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --rounds) rounds=$2; shift ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[[ $# -eq 3 ]] || { sed -n '2,13p' "$0" >&2; exit 2; }
files=$1 size=$2 build=$3
[[ $(id -u) -eq 0 ]] || { echo "needs root for the loop mount" >&2; exit 2; }
command -v mkfs.xfs >/dev/null || { echo "needs mkfs.xfs (xfsprogs)" >&2; exit 2; }

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-into-reflink
mnt="$work/mnt"
into_cleanup() {
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    server=
    mountpoint -q "$mnt" && umount "$mnt"
    bench_cleanup
}
trap into_cleanup EXIT

truncate -s 4G "$work/fs.img"
mkfs.xfs -q -m reflink=1 "$work/fs.img"
mkdir -p "$mnt"
mount -o loop "$work/fs.img" "$mnt"

mkdir -p "$work/bin"
cp "$build/bin/kelvane-cli" "$work/bin/"
start_server "the demo source" '^port ' "$build/bin/kelvane-demo-source" \
    --files "$files" --size "$size" --versions 2 --write-install "$mnt/inst" 1000 linux_amd64 --serve
sync -f "$mnt"

into=("$work/bin/kelvane-cli" install --source 1 --version 1001 --platform linux_amd64 --update-host "127.0.0.1:$port"
    --target "$mnt/inst" --into "$mnt/second")

# The demo source compresses an image the first time it is asked for: one untimed run first.
XDG_CACHE_HOME="$work/cache" "${into[@]}" -q
rm -rf "$mnt/second" "$work/cache"

used() { sync -f "$mnt"; df --output=used -B1 "$mnt" | tail -1; }

for name in into cp_a cp_never; do : >"$work/$name.runs"; done
for ((round = 0; round < rounds; round++)); do
    before=$(used)
    XDG_CACHE_HOME="$work/cache" run into "${into[@]}"
    echo $(($(used) - before)) >>"$work/into.disk"
    rm -rf "$mnt/second" "$work/cache"

    before=$(used)
    run cp_a cp -a "$mnt/inst" "$mnt/copy"
    echo $(($(used) - before)) >>"$work/cp_a.disk"
    rm -rf "$mnt/copy"

    before=$(used)
    run cp_never cp -a --reflink=never "$mnt/inst" "$mnt/copy"
    echo $(($(used) - before)) >>"$work/cp_never.disk"
    rm -rf "$mnt/copy"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
installed=$(du -sb "$mnt/inst" | cut -f1)
printf 'installation: %s files, %.1f MiB\n' "$files" "$(echo "$installed / 1048576" | bc -l)"
printf '| command | wall | CPU | peak memory | disk taken |\n|---|---|---|---|---|\n'
for name in into cp_a cp_never; do
    wall=$(cut -d' ' -f1 "$work/$name.runs" | median)
    cpu=$(cut -d' ' -f2 "$work/$name.runs" | median)
    peak=$(cut -d' ' -f3 "$work/$name.runs" | median)
    disk=$(median <"$work/$name.disk")
    printf '| %s | %.2f s | %.2f s | %.0f MiB | %.1f MiB |\n' "$name" "$wall" "$cpu" "$(echo "$peak / 1024" | bc -l)" \
        "$(echo "$disk / 1048576" | bc -l)"
done
