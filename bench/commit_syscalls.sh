#!/usr/bin/env bash
# The system calls of kelvane-cli install's commit, per file: every installed file differs from the served one, so
# every row is fetched and replaces an old file (UndoKeep as set, default 3). Counted from a full strace of one
# install, from the commit's taking of the target's lock to the removal of its journal, with the time the kernel
# spent in them (strace -T; the tracing itself slows the process, not these times much); the whole install's count
# beside them. The work directory is made in $TMPDIR (default /tmp).
#
#   bench/commit_syscalls.sh KELVANE_CLI DEMO_SOURCE FILES MEAN_SIZE [UNDO_KEEP]
#   bench/commit_syscalls.sh build/bin/kelvane-cli build/bin/kelvane-demo-source 15000 4K
set -euo pipefail
[[ $# -ge 4 ]] || { sed -n '2,8p' "$0" >&2; exit 2; }
cli=$1 demo=$2 files=$3 size=$4 undo_keep=${5:-3}

source "$(dirname "$0")/e2e-common.sh"
make_work_dir kelvane-commit-syscalls

# A copy of the program of its own, so that its Kelvane.ini and Kelvane.tmp land in the work directory.
mkdir -p "$work/bin" "$work/cache"
cp "$cli" "$work/bin/kelvane-cli"
printf '[Kelvane]\r\nUndoKeep=%s\r\n' "$undo_keep" >"$work/bin/Kelvane.ini"
start_server "the demo source" '^port ' "$demo" \
    --files "$files" --size "$size" --versions 1 --write-install "$work/inst" 1000 linux_amd64 --serve

# Every installed file one byte longer: each row differs and its file is replaced.
find "$work/inst" -type f -print0 | xargs -0 -n 500 sh -c 'for f; do printf x >>"$f"; done' _
count=$(find "$work/inst" -type f | wc -l)
export XDG_CACHE_HOME="$work/cache"
install_cmd=("$work/bin/kelvane-cli" install --source 1 --version 1000 --platform linux_amd64 --target "$work/inst"
             --update-host "127.0.0.1:$port" --quiet)

strace -f -T -o "$work/trace" "${install_cmd[@]}"
# From the commit's lock (the last flock taken) to the journal's removal, and the closing of the pending files'
# descriptors right after it.
awk -v files="$count" '
    { line[NR] = $0 }
    /flock\(.*LOCK_EX/ { start = NR }
    /rename.*journal\.new", .*journal"/ { written = NR }
    /unlink\(".*\/\.kelvane\/journal"\)/ { end = NR }
    END {
        while (end < NR && line[end + 1] ~ /^[0-9]+ +close\(/) ++end
        for (i = start; i <= end; ++i) {
            if (match(line[i], /^[0-9]+ +[a-z_0-9]+\(/) == 0) continue
            call = line[i]; sub(/^[0-9]+ +/, "", call); sub(/\(.*/, "", call)
            n[call]++; total++
            if (i > written) after++
            if (match(line[i], /<[0-9.]+>$/)) { t = substr(line[i], RSTART + 1, RLENGTH - 2); us[call] += t * 1e6; all += t * 1e6 }
        }
        printf "commit of %d files: %d system calls, %.2f per file (%.1f us in the kernel); %.2f per file after the journal is written\n",
               files, total, total / files, all / files, after / files
        for (c in n) if (n[c] >= files / 20 || us[c] >= all / 20)
            printf "  %-12s %8d  %.2f per file, %8.1f ms in all\n", c, n[c], n[c] / files, us[c] / 1000
    }' "$work/trace" | sort -k2 -n -r

awk 'match($0, /^[0-9]+ +[a-z_0-9]+\(/) { n++ } END { printf "whole install: %d system calls\n", n }' "$work/trace"
