#!/bin/sh
# Load figures of the server: cubeyard-bot load with 1, 10 and 50 bots against a real server on a free
# loopback port, each run for BOT_LOAD_SECONDS (default 5) against a freshly started server on the same
# map directory, which a short warm-up run has generated around the spawn first.
#
#   sh bench/bot_load.sh BUILD_DIR
set -u
build=${1:-build}
seconds=${BOT_LOAD_SECONDS:-5}
server_bin=$(cd "$build" && pwd)/cubeyard-server
bot_bin=$(cd "$build" && pwd)/tools/cubeyard-bot
for f in "$server_bin" "$bot_bin"; do
    if [ ! -x "$f" ]; then
        echo "bot_load: $f is missing; build first" >&2
        exit 1
    fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/cubeyard-bench-XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
: > "$dir/server.conf"

# Starts the server on a free port (tries a few random ones); sets server_pid and port.
start_server() {
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        port=$(awk -v pid=$$ -v attempt="$attempt" \
            'BEGIN { srand(); srand(int(rand() * 1000000) + pid * 16 + attempt); print 20000 + int(rand() * 40000) }')
        : > "$dir/out.txt"
        (cd "$dir" && exec "$server_bin" --port "$port" --config "$dir/server.conf" --map-dir "$dir/map") \
            > "$dir/out.txt" 2>&1 &
        server_pid=$!
        for i in $(seq 600); do
            if grep -q "Server started on port $port" "$dir/out.txt"; then
                return 0
            fi
            if ! kill -0 "$server_pid" 2>/dev/null; then
                break
            fi
            sleep 0.1
        done
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=
        sleep "0.$attempt"
    done
    echo "bot_load: the server did not start; its output:" >&2
    cat "$dir/out.txt" >&2
    return 1
}

stop_server() {
    kill "$server_pid"
    wait "$server_pid"
    server_pid=
}

status=0
start_server || exit 1
"$bot_bin" load --address 127.0.0.1 --port "$port" --clients 1 --seconds 3 > /dev/null
stop_server
for n in 1 10 50; do
    echo "== cubeyard-bot load --clients $n --seconds $seconds"
    start_server || exit 1
    "$bot_bin" load --address 127.0.0.1 --port "$port" --clients "$n" --seconds "$seconds" || status=1
    stop_server
done
exit $status
