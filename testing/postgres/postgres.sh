#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster on loopback for tests and local runs.
#
#   postgres.sh start [dir] [port]   start (or join) a cluster, with role and
#                                    database "tarnvale" and the schema loaded
#   postgres.sh stop  [dir] [port]   leave it; the last user stops it
#   postgres.sh status [dir] [port]  exit 0 when it answers
#
# dir defaults to $TARNVALE_SERVICES_DIR/postgres (or /tmp/tarnvale-services/
# postgres), port to 25432. The server runs as the "postgres" user when
# started by root (initdb refuses root), listens on 127.0.0.1 only (no Unix-domain
# socket, whose path would be limited to 107 bytes and so to short checkout
# paths), trusts loopback logins and runs with fsync off.
#
# Several test runs (from different build directories) may share one port:
# each start registers the calling process (ctest, or $TARNVALE_PG_LEASE) as a
# user, and a stop only stops the server when no live user is left. A server
# left behind by an aborted run has no live user and is replaced by a fresh
# one (the database is recreated so the schema is current).
set -euo pipefail

cmd=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
dir=${2:-${TARNVALE_SERVICES_DIR:-/tmp/tarnvale-services}/postgres}
port=${3:-25432}
schema=${TARNVALE_PG_SCHEMA:-$here/../../db/schema.sql}
holder=${TARNVALE_PG_LEASE:-$PPID}
bin=${TARNVALE_PG_BIN:-/usr/lib/postgresql/15/bin}
state=/tmp/tarnvale-pg/$port
export PGOPTIONS="-c client_min_messages=warning"
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
data=$dir/data

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

psql_admin() {
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"
}

answers() {
  "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" -t 2 >/dev/null 2>&1
}

prune_leases() {
  local f
  for f in "$state"/leases/*; do
    [ -e "$f" ] || continue
    if ! kill -0 "$(basename "$f")" 2>/dev/null; then rm -f "$f"; fi
  done
}

# The number of live users besides the caller.
live_leases() {
  local f n=0
  for f in "$state"/leases/*; do
    [ -e "$f" ] || continue
    [ "$(basename "$f")" = "$holder" ] || n=$((n + 1))
  done
  echo "$n"
}

# The pid of the postmaster that owns a data directory, if it runs.
postmaster_of() {
  local pidfile=$1/postmaster.pid pid
  [ -f "$pidfile" ] || return 1
  pid=$(head -n1 "$pidfile" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

wait_gone() {
  local pid=$1 i
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_dir() {
  local d=$1 pid
  pid=$(postmaster_of "$d") || return 0
  as_pg "$bin/pg_ctl" -D "$d" -m fast -w -t 20 stop >/dev/null 2>&1 9>&- ||
    kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid"
}

# Stops whatever server holds the port: the one recorded for it, our own, or
# a postgres process found listening on it.
stop_any() {
  if [ -f "$state/owner" ]; then stop_dir "$(cat "$state/owner")"; fi
  if [ -f "$state/pid" ]; then
    local pid
    pid=$(cat "$state/pid")
    if kill -0 "$pid" 2>/dev/null && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = postgres ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait_gone "$pid"
    fi
  fi
  stop_dir "$data"
  local pids p
  pids=$(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u || true)
  for p in $pids; do
    if [ "$(cat /proc/"$p"/comm 2>/dev/null)" = postgres ]; then
      kill -TERM "$p" 2>/dev/null || true
      wait_gone "$p"
    fi
  done
  rm -f "$state/owner" "$state/pid"
}

# Role, database and schema; drop=1 recreates the database.
provision() {
  local drop=$1
  psql_admin -d postgres -c "DO \$\$ BEGIN
      IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tarnvale') THEN
        CREATE ROLE tarnvale LOGIN;
      END IF;
    END \$\$;"
  if [ "$drop" = 1 ]; then
    psql_admin -d postgres -c "DROP DATABASE IF EXISTS tarnvale WITH (FORCE)"
  fi
  if [ -z "$(psql_admin -d postgres -tA -c "SELECT 1 FROM pg_database WHERE datname = 'tarnvale'")" ]; then
    psql_admin -d postgres -c "CREATE DATABASE tarnvale OWNER tarnvale"
  fi
  "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U tarnvale -d tarnvale \
    -f "$schema" >/dev/null
}

start() {
  mkdir -p "$state/leases"
  prune_leases
  if answers; then
    if [ "$(live_leases)" -gt 0 ]; then
      # Another run uses this server: join it.
      provision 0
      touch "$state/leases/$holder"
      echo "postgres: joined the running server on port $port"
      return
    fi
    if [ -f "$state/owner" ] && [ "$(cat "$state/owner")" = "$data" ] && postmaster_of "$data" >/dev/null; then
      # Our own server, unused: keep it, with a fresh database.
      provision 1
      touch "$state/leases/$holder"
      echo "postgres: running on 127.0.0.1:$port ($dir)"
      return
    fi
  fi
  stop_any
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    as_pg "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  fi
  rm -f "$data/postmaster.pid"
  if ! as_pg "$bin/pg_ctl" -D "$data" -l "$dir/server.log" -w -t 30 \
      -o "-p $port -k '' -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_connections=300" \
      start >/dev/null 9>&-; then
    tail -n 30 "$dir/server.log" >&2 || true
    exit 1
  fi
  echo "$data" >"$state/owner"
  postmaster_of "$data" >"$state/pid" || true
  provision 1
  touch "$state/leases/$holder"
  echo "postgres: started on 127.0.0.1:$port ($dir)"
}

stop() {
  rm -f "$state/leases/$holder"
  prune_leases
  if [ -n "$(ls -A "$state/leases" 2>/dev/null)" ]; then
    echo "postgres: still in use on port $port, left running"
    return
  fi
  stop_any
  rm -rf "$state"
  echo "postgres: stopped on port $port"
}

# One start or stop at a time (of any cluster: they are quick).
mkdir -p /tmp/tarnvale-pg
exec 9>/tmp/tarnvale-pg/lock
flock -w 180 9

case "$cmd" in
  start) start ;;
  stop) stop ;;
  status) answers ;;
  *) echo "usage: $0 start|stop|status [dir] [port]" >&2; exit 2 ;;
esac
