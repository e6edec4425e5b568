#!/bin/sh
# Load figures of the server: cubeyard-bot load with 1, 10, 50, 100 and 200 bots (BOT_LOAD_COUNTS) against
# a real server on a free loopback port, each run for BOT_LOAD_SECONDS (default 5) against a freshly
# started server on the same map directory, which a short warm-up run has generated around the spawn
# first. The server runs on two cores (BOT_LOAD_SERVER_CPUS, default 0,1), the bots on two others
# (BOT_LOAD_BOT_CPUS, default 2,3). After each run the figures are printed beside their goals: the bots'
# summary, the server's loop statistics (logged when it stops) and the kernel's drop counter of the
# server's socket. BOT_LOAD_CONFIG, when set, is the server's configuration text (default: empty, the
# defaults), e.g. "max_simultaneous_block_sends_per_client = 1" for the fixed limits.
#
#   sh bench/bot_load.sh BUILD_DIR
set -u
build=${1:-build}
seconds=${BOT_LOAD_SECONDS:-5}
counts=${BOT_LOAD_COUNTS:-1 10 50 100 200}
server_cpus=${BOT_LOAD_SERVER_CPUS:-0,1}
bot_cpus=${BOT_LOAD_BOT_CPUS:-2,3}
server_pin=
bot_pin=
if command -v taskset > /dev/null 2>&1; then
    server_pin="taskset -c $server_cpus"
    bot_pin="taskset -c $bot_cpus"
else
    echo "bot_load: taskset is missing; nothing is pinned" >&2
fi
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
printf '%s\n' "${BOT_LOAD_CONFIG:-}" > "$dir/server.conf"

# Starts the server on a free port (tries a few random ones); sets server_pid and port.
start_server() {
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        port=$(awk -v pid=$$ -v attempt="$attempt" \
            'BEGIN { srand(); srand(int(rand() * 1000000) + pid * 16 + attempt); print 20000 + int(rand() * 40000) }')
        : > "$dir/out.txt"
        : > "$dir/debug.txt"
        (cd "$dir" && exec $server_pin "$server_bin" --port "$port" --config "$dir/server.conf" --map-dir "$dir/map") \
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

# The kernel's count of datagrams dropped on the UDP socket bound to port (the last field of its line).
socket_drops() {
    hex=$(printf '%04X' "$1")
    awk -v p=":$hex" '$2 ~ p"$" { d += $NF } END { print d + 0 }' /proc/net/udp 2>/dev/null
}

# figure NAME VALUE GOAL VERDICT: one line of the table.
figure() {
    printf '  %-34s %-22s goal %-14s %s\n' "$1" "$2" "$3" "$4"
}
holds() {
    if awk "BEGIN { exit !($1) }"; then echo holds; else echo MISSED; fi
}

# Prints the figures of one run from the bots' output (load.txt) and the server's (out.txt).
report() {
    n=$1
    drops=$2
    joined=$(sed -n 's/^  bots: \([0-9]*\) joined.*/\1/p' "$dir/load.txt")
    joined=${joined:-0}
    first=$(grep '^  time to first block: median' "$dir/load.txt")
    median=$(echo "$first" | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p')
    p99=$(echo "$first" | sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p')
    with_blocks=$(echo "$first" | sed -n 's/.*(\([0-9]*\) of [0-9]* bots).*/\1/p')
    rate=$(sed -n 's/^  blocks while flowing: \([0-9.]*\) blocks.*/\1/p' "$dir/load.txt")
    stats=$(grep 'Server: Loop statistics:' "$dir/out.txt" | tail -n 1)
    interval_p99=$(echo "$stats" | sed -n 's/.*interval p50\/p99\/max=[0-9.e+-]*\/\([0-9.e+-]*\)\/.*/\1/p')
    interval_max=$(echo "$stats" | sed -n 's/.*interval p50\/p99\/max=[0-9.e+-]*\/[0-9.e+-]*\/\([0-9.e+-]*\) ms.*/\1/p')
    step_p99=$(echo "$stats" | sed -n 's/.*step p50\/p99\/max=[0-9.e+-]*\/\([0-9.e+-]*\)\/.*/\1/p')
    resent=$(echo "$stats" | sed -n 's/.* resent=\([0-9]*\).*/\1/p')
    # The transport's lines go to the log file (debug.txt in the working directory), not to the console.
    unacked=$(cat "$dir/out.txt" "$dir/debug.txt" 2>/dev/null | grep -c 'source=unacknowledged reliable data')
    echo "-- figures with $n bots (server on cpus $server_cpus, bots on $bot_cpus, shared machine):"
    figure "bots joined" "$joined of $n" "all" "$(holds "${joined:-0} == $n")"
    figure "bots with blocks" "${with_blocks:-0} of $joined" "all" "$(holds "${with_blocks:-0} == $n")"
    figure "first block median" "${median:-none} ms" "<= 50 ms" "$(holds "${median:-1e9} <= 50")"
    figure "first block p99" "${p99:-none} ms" "<= 1000 ms" "$(holds "${p99:-1e9} <= 1000")"
    figure "peers dropped, unacknowledged" "$unacked" "0" "$(holds "$unacked == 0")"
    figure "datagrams dropped on the socket" "$drops" "0" "$(holds "${drops:-0} == 0")"
    figure "step interval p99" "${interval_p99:-none} ms" "<= 50 ms" "$(holds "${interval_p99:-1e9} <= 50")"
    figure "step interval max" "${interval_max:-none} ms" "(shown)" ""
    figure "AsyncRunStep p99" "${step_p99:-none} ms" "(shown)" ""
    figure "reliables resent" "${resent:-none}" "(shown)" ""
    figure "blocks/s while flowing" "${rate:-none}" "(shown)" ""
}

status=0
start_server || exit 1
"$bot_bin" load --address 127.0.0.1 --port "$port" --clients 1 --seconds 3 > /dev/null
stop_server
for n in $counts; do
    echo "== cubeyard-bot load --clients $n --seconds $seconds"
    start_server || exit 1
    $bot_pin "$bot_bin" load --address 127.0.0.1 --port "$port" --clients "$n" --seconds "$seconds" \
        > "$dir/load.txt" 2>&1 || status=1
    cat "$dir/load.txt"
    drops=$(socket_drops "$port")
    stop_server
    report "$n" "$drops"
done
exit $status
