# Sourced by the bench scripts that time whole processes: a work directory that goes when the script ends, and a
# server run in the background until then.

work=
server=

bench_cleanup() {
    [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    [[ -n $work ]] && rm -rf "$work"
}

# run NAME COMMAND...: one timed run (its output dropped; a failure ends the script with its errors), appended to
# NAME's list as "wall cpu peak_kib". The wall time is taken around it to the microsecond (/usr/bin/time gives
# hundredths, too coarse for a run of 50 ms); it includes starting /usr/bin/time, the same for every command.
run() {
    local name=$1 start end
    shift
    start=${EPOCHREALTIME/[.,]/}  # microseconds, whatever the locale's decimal sign
    if ! /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err"; then
        echo "$name failed:" >&2
        cat "$work/err" >&2
        exit 1
    fi
    end=${EPOCHREALTIME/[.,]/}
    awk -v wall="$((end - start))" '{ printf "%.6f %.3f %s\n", wall / 1e6, $2 + $3, $4 }' "$work/time" >>"$work/$name.runs"
}

# make_work_dir NAME: sets work to a fresh directory named after NAME, removed (with the server) on exit.
make_work_dir() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap bench_cleanup EXIT
}

# start_server WHAT READY COMMAND...: runs COMMAND with its output in $work/server.out until the script ends and
# waits (at most 5 minutes: the demo source first lays out its versions) for a line matching READY; sets server
# and port (from its "port N" line).
start_server() {
    local what=$1 ready=$2
    shift 2
    "$@" >"$work/server.out" 2>&1 &
    server=$!
    for _ in $(seq 3000); do
        grep -q "$ready" "$work/server.out" 2>/dev/null && break
        kill -0 "$server" 2>/dev/null || break
        sleep 0.1
    done
    port=$(sed -n 's/^port //p' "$work/server.out" | head -1)
    [[ -n $port ]] && grep -q "$ready" "$work/server.out" || {
        echo "$what did not start" >&2
        cat "$work/server.out" >&2
        exit 1
    }
}

# serve_demo_install BUILD FILES MEAN_SIZE VERSIONS: a copy of BUILD's kelvane-cli in $work/bin (so that its
# Kelvane.tmp lands in the work directory) with its caches in $work/cache, and the demo source serving VERSIONS
# versions, the first laid out as the installation $work/inst.
serve_demo_install() {
    local build=$1 files=$2 size=$3 versions=$4
    mkdir -p "$work/bin" "$work/cache"
    cp "$build/bin/kelvane-cli" "$work/bin/"
    start_server "the demo source" '^port ' "$build/bin/kelvane-demo-source" \
        --files "$files" --size "$size" --versions "$versions" \
        --write-install "$work/inst" 1000 linux_amd64 --serve
    export XDG_CACHE_HOME="$work/cache"
}
