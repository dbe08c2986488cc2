#!/usr/bin/env bash
# A throwaway RabbitMQ 3.10 node for the tests, run as root from a directory of its own.
#
#   rabbitmq.sh start DIR [PORT [DIST_PORT [EPMD_PORT [NODE]]]]
#   rabbitmq.sh start-private DIR PORT DIST_PORT EPMD_PORT NODE
#                                               as start, but never uses another node:
#                                               exits 3 when one holds the ports
#   rabbitmq.sh stop DIR
#   rabbitmq.sh ctl DIR ARGS...                 rabbitmqctl against the node of DIR
#   rabbitmq.sh close-connection DIR PEER_PORT  closes the client connection from that port
#   rabbitmq.sh close-consumer-connection DIR QUEUE
#                                               closes the connections consuming QUEUE
#
# The defaults are the shared test node: 127.0.0.1:5673, distribution port 25673, epmd
# on 4370, node tarnvale-test@localhost. Tests that restart or stop a broker start a
# private node with other ports and a directory of their own.
#
# start first stops what an earlier run left behind: the node and epmd recorded in DIR,
# and a node still serving the ports whose directory is gone. It then starts a fresh
# node, with the account tarnvale / tarnvale-test allowed everything on "/", and
# returns once an AMQP login works. When a node of another live directory serves the
# port and accepts the account (a test run of another build directory), that node is
# used as it is and stop leaves it running. A private node (for tests that stop or
# restart it) must be nobody else's: start-private then exits 3 instead, and so it
# does when the epmd port serves another node, so that the caller can take other
# ports.
#
# Every start of a node on a port registers the calling process (ctest, or
# $TARNVALE_RMQ_LEASE) as a user of it, and stop ends the node only when no
# live user is left, so that a run that borrowed another run's node keeps it
# when that run ends first (the last user ends it). Starts and stops take
# turns under one lock.
set -euo pipefail

usage() {
    sed -n '2,13p' "$0" >&2
    exit 2
}

cmd=${1:-}
dir=${2:-}
private=
[ -n "$cmd" ] && [ -n "$dir" ] || usage
here=$(cd "$(dirname "$0")" && pwd)
user=tarnvale
pass=tarnvale-test
python=/usr/bin/python3
[ -x "$python" ] || python=python3

log() { echo "rabbitmq.sh: $*" >&2; }

holder=${TARNVALE_RMQ_LEASE:-$PPID}
leases_base=/tmp/tarnvale-rmq

# The users of the node on $port, one file each, named by pid.
leases() { echo "$leases_base/$port/leases"; }

prune_leases() {
    local f
    for f in "$(leases)"/*; do
        [ -e "$f" ] || continue
        kill -0 "$(basename "$f")" 2>/dev/null || rm -f "$f"
    done
}

# The number of live users besides the caller.
other_leases() {
    local f n=0
    for f in "$(leases)"/*; do
        [ -e "$f" ] || continue
        [ "$(basename "$f")" = "$holder" ] || n=$((n + 1))
    done
    echo "$n"
}

take_lease() {
    mkdir -p "$(leases)"
    touch "$(leases)/$holder"
}

load_settings() {
    if [ -f "$dir/node.env" ]; then
        # shellcheck disable=SC1091
        . "$dir/node.env"
    else
        port=5673 dist_port=25673 epmd_port=4370 node=tarnvale-test@localhost
    fi
}

node_env() {
    export HOME=${home:-$dir}
    export RABBITMQ_NODENAME=$node RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$port RABBITMQ_DIST_PORT=$dist_port
    export ERL_EPMD_PORT=$epmd_port ERL_EPMD_ADDRESS=127.0.0.1
    export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log
    export RABBITMQ_PID_FILE=$dir/rabbit.pid
    export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
    export RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
    export RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config
    export RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf
    export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    export PATH=/usr/lib/rabbitmq/bin:$PATH
}

ctl() { timeout 60 rabbitmqctl -n "$node" "$@" 9>&-; }

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

# The pid of the process listening on a TCP port, if any (from /proc, so that
# no tool beyond coreutils and awk is needed).
listener_pid() {
    local hex inode fd p
    hex=$(printf ':%04X' "$1")
    inode=$(awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10; exit }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    [ -n "$inode" ] || return 0
    for fd in /proc/[0-9]*/fd/*; do
        if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ]; then
            p=${fd#/proc/}
            echo "${p%%/*}"
            return 0
        fi
    done
}

# The directory that a running node was started from.
beam_base() {
    tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null |
        sed -n 's|^RABBITMQ_MNESIA_BASE=\(.*\)/mnesia$|\1|p' | head -n1
}

login_works() {
    "$python" "$here/amqp_login.py" 127.0.0.1 "$port" "$user" "$pass" 2 2>/dev/null
}

# Ends a process by its pid: TERM, then KILL after 10 s.
end_pid() {
    local pid=$1 i
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 100); do
        alive "$pid" || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

stop_recorded() {
    local pid
    pid=$(cat "$dir/rabbit.pid" 2>/dev/null || true)
    if alive "$pid" && [ "$(beam_base "$pid")" = "$dir" ]; then
        ctl stop "$dir/rabbit.pid" >/dev/null 2>&1 || true
        end_pid "$pid"
    fi
    rm -f "$dir/rabbit.pid"
    pid=$(cat "$dir/epmd.pid" 2>/dev/null || true)
    if alive "$pid" && grep -q epmd "/proc/$pid/cmdline" 2>/dev/null; then
        end_pid "$pid"
    fi
    rm -f "$dir/epmd.pid"
}

# A node left on our ports by a run whose directory is gone is ended; one of another
# live directory is reported.
clear_ports() {
    local p pid base
    for p in "$port" "$dist_port"; do
        pid=$(listener_pid "$p")
        [ -n "$pid" ] || continue
        base=$(beam_base "$pid")
        if [ -n "$base" ] && [ "$base" != "$dir" ] && [ -d "$base" ]; then
            echo "$base"
            return 0
        fi
        log "ending stale process $pid on port $p"
        end_pid "$pid"
    done
}

start() {
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    port=${3:-5673} dist_port=${4:-25673} epmd_port=${5:-4370} node=${6:-tarnvale-test@localhost}
    prune_leases
    if [ "$(other_leases)" -gt 0 ]; then
        if [ -n "$private" ]; then
            log "port $port is in use by another run"
            exit 3
        fi
        # Another run uses the node on this port: join it, whoever started it.
        local pid base=
        pid=$(listener_pid "$port")
        [ -z "$pid" ] || base=$(beam_base "$pid")
        if [ -n "$base" ] && [ -d "$base" ] && login_works; then
            rm -f "$dir/borrowed"
            if [ "$base" = "$dir" ]; then
                printf 'port=%s dist_port=%s epmd_port=%s node=%s\n' \
                    "$port" "$dist_port" "$epmd_port" "$node" >"$dir/node.env"
                rm -f "$dir/released"
            else
                printf 'port=%s dist_port=%s epmd_port=%s node=%s home=%s\n' \
                    "$port" "$dist_port" "$epmd_port" "$node" "$base" >"$dir/node.env"
                touch "$dir/borrowed"
            fi
            take_lease
            log "port $port is served by the node of $base, in use by another run; joined it"
            return 0
        fi
    fi
    if [ -f "$dir/node.env" ]; then
        (load_settings && node_env && stop_recorded)
    fi
    node_env
    stop_recorded
    rm -f "$dir/borrowed" "$dir/released"
    local foreign
    foreign=$(clear_ports)
    if [ -n "$foreign" ] && [ -n "$private" ]; then
        log "port $port or $dist_port is held by the node of $foreign"
        exit 3
    fi
    if [ -n "$foreign" ]; then
        if login_works; then
            log "port $port is served by the node of $foreign; using it"
            # rabbitmqctl needs the Erlang cookie of the node's own directory.
            printf 'port=%s dist_port=%s epmd_port=%s node=%s home=%s\n' \
                "$port" "$dist_port" "$epmd_port" "$node" "$foreign" >"$dir/node.env"
            touch "$dir/borrowed"
            take_lease
            return 0
        fi
        log "port $port or $dist_port is held by the node of $foreign"
        exit 1
    fi

    rm -rf "$dir/mnesia" "$dir/log"
    mkdir -p "$dir/log"
    printf 'port=%s dist_port=%s epmd_port=%s node=%s\n' \
        "$port" "$dist_port" "$epmd_port" "$node" >"$dir/node.env"
    : >"$dir/rabbitmq-env.conf"
    echo '[].' >"$dir/enabled_plugins"
    cat >"$dir/rabbitmq.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$port
loopback_users = none
default_vhost = /
default_user = $user
default_pass = $pass
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
log.file.level = warning
EOF

    # An epmd already serving the port with no node registered is left over from an
    # earlier run: it is ours to end later.
    local epmd_pid had_epmd=
    epmd_pid=$(listener_pid "$epmd_port")
    if [ -n "$epmd_pid" ]; then
        if epmd -port "$epmd_port" -names 2>/dev/null | grep -q '^name '; then
            if [ -n "$private" ]; then
                log "the epmd on port $epmd_port serves another node"
                exit 3
            fi
            had_epmd=1
        fi
    fi

    rabbitmq-server -detached >"$dir/log/start.out" 2>&1 9>&-
    if ! ctl wait "$dir/rabbit.pid" --timeout 90 >/dev/null 2>&1; then
        log "the node did not start; see $dir/log"
        tail -n 20 "$dir/log/start.out" "$dir"/log/*.log >&2 2>/dev/null || true
        exit 1
    fi
    if [ -z "$had_epmd" ]; then
        epmd_pid=$(listener_pid "$epmd_port")
        [ -n "$epmd_pid" ] && echo "$epmd_pid" >"$dir/epmd.pid"
    fi
    local i
    for i in $(seq 120); do
        if login_works; then
            take_lease
            return 0
        fi
        sleep 0.5
    done
    log "the node started but refuses the AMQP login of $user"
    exit 1
}

stop() {
    [ -d "$dir" ] || return 0
    dir=$(cd "$dir" && pwd)
    load_settings
    node_env
    rm -f "$(leases)/$holder"
    prune_leases
    if [ "$(other_leases)" -gt 0 ]; then
        # Others still use the node: the last of them ends it.
        if [ -f "$dir/borrowed" ]; then
            rm -f "$dir/borrowed"
        else
            touch "$dir/released"
        fi
        log "the node on port $port is still in use, left running"
        return 0
    fi
    if [ -f "$dir/borrowed" ]; then
        rm -f "$dir/borrowed"
        # The last user ends a node that its starter left to its users; a node
        # whose starter still runs without a lease is left to that starter.
        [ -n "${home:-}" ] && [ -f "$home/released" ] || return 0
        dir=$home
        load_settings
        node_env
    fi
    stop_recorded
    rm -f "$dir/released"
}

# One start or stop at a time (a start takes a minute at most).
case "$cmd" in
start | start-private | stop)
    mkdir -p "$leases_base"
    exec 9>"$leases_base/lock"
    flock -w 200 9
    ;;
esac

case "$cmd" in
start) start "$@" ;;
start-private)
    [ $# -eq 6 ] || usage
    private=1
    start "$@"
    ;;
stop) stop ;;
ctl)
    dir=$(cd "$dir" && pwd)
    load_settings
    node_env
    shift 2
    ctl "$@"
    ;;
close-connection)
    peer=${3:?peer port}
    dir=$(cd "$dir" && pwd)
    load_settings
    node_env
    conns=$(ctl -q list_connections pid peer_port --no-table-headers |
        awk -v p="$peer" '$2 == p { print $1 }')
    [ -n "$conns" ] || {
        log "no connection from port $peer"
        exit 1
    }
    for conn in $conns; do
        ctl close_connection "$conn" "closed by test" >/dev/null
    done
    ;;
close-consumer-connection)
    queue=${3:?queue}
    dir=$(cd "$dir" && pwd)
    load_settings
    node_env
    closed=0
    for chan in $(ctl -q list_consumers queue_name channel_pid --no-table-headers |
        awk -v q="$queue" '$1 == q { print $2 }'); do
        for conn in $(ctl -q list_channels pid connection --no-table-headers |
            awk -v c="$chan" '$1 == c { print $2 }'); do
            ctl close_connection "$conn" "closed by test" >/dev/null
            closed=$((closed + 1))
        done
    done
    [ "$closed" -gt 0 ] || {
        log "no connection consumes $queue"
        exit 1
    }
    ;;
*) usage ;;
esac
