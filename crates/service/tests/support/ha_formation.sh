#!/usr/bin/env bash
# A throwaway pg_auto_failover formation for the store's tests: a monitor and two PostgreSQL
# nodes, each a process of its own under DIR, with the XDG folders in which pg_autoctl keeps
# each node's configuration, state and pid files pointed into DIR as well.
#
#   ha_formation.sh start DIR PORT   monitor on PORT, nodes on PORT+1 and PORT+2; waits for a
#                                    primary and a secondary, then prints the formation's URI
#   ha_formation.sh primary DIR      the name of the node that is primary now (node1 or node2)
#   ha_formation.sh failover DIR     a planned failover, waited for
#   ha_formation.sh switchover DIR   a planned switchover, waited for
#   ha_formation.sh kill DIR NODE    kills NODE's keeper and postgres at once (SIGKILL)
#   ha_formation.sh revive DIR NODE  runs NODE's keeper again and waits until it is secondary
#   ha_formation.sh wait DIR         waits for a primary and a secondary
#   ha_formation.sh takeover DIR NODE  waits until NODE serves writes (primary, or wait_primary
#                                    while its standby is away)
#   ha_formation.sh destroy DIR      stops every process and removes DIR
#
# With HA_FORMATION_DEFAULTS=1, the monitor and the keepers keep pg_auto_failover's default
# timeouts (for measuring them); otherwise start sets the shorter ones the README recommends.
# As root, everything runs as the postgres user. Like postgres_server.sh, start leaves a
# watchdog that destroys DIR once SERVICE_TEST_OWNER_PID is gone, however the test ended.
set -euo pipefail

action=$1
dir=$2

bindir=$(pg_config --bindir 2>/dev/null || true)
if [ ! -x "$bindir/pg_ctl" ]; then
  bindir=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
fi
# A plain path: pg_autoctl looks for pg_ctl along it, as the postgres user.
export PATH="$bindir:/usr/sbin:/usr/bin:/sbin:/bin"

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- env PATH="$PATH" XDG_CONFIG_HOME="$dir/xdg/config" \
      XDG_DATA_HOME="$dir/xdg/data" XDG_RUNTIME_DIR="$dir/xdg/run" "$@"
  else
    env XDG_CONFIG_HOME="$dir/xdg/config" XDG_DATA_HOME="$dir/xdg/data" \
      XDG_RUNTIME_DIR="$dir/xdg/run" "$@"
  fi
}

# Runs a keeper (pg_autoctl run, or a create with --run) in a session of its own, its output in
# DIR/NAME.log.
keep() {
  local name=$1
  shift
  as_owner setsid "$@" </dev/null >>"$dir/$name.log" 2>&1 &
}

# Kills with SIGKILL every session (but this script's own) that holds a process whose command
# line matches the extended regular expression PATTERN: a keeper runs in a session of its own
# with its supervisor, which would start postgres again, and postgres.
kill_sessions() {
  local own session
  own=$(ps -o sid= -p $$ | tr -d ' ')
  for session in $(ps -eo sid=,args= | grep -E -- "$1" | awk '{ print $1 }' | sort -u); do
    if [ "$session" != "$own" ]; then pkill -KILL -s "$session" 2>/dev/null || true; fi
  done
}

# Kills every process of the node whose data is in DATA.
kill_node() {
  kill_sessions "(--pgdata|-D) $1( |$)"
}

# The current state of every node, one "name state" per line.
states() {
  as_owner pg_autoctl show state --pgdata "$dir/monitor" --json 2>/dev/null |
    tr -d ' \n' | grep -o '"nodename":"[^"]*"[^}]*"current_group_state":"[^"]*"' |
    sed 's/"nodename":"\([^"]*\)".*"current_group_state":"\([^"]*\)"/\1 \2/' || true
}

# Waits up to SECONDS for one primary and one secondary.
wait_for_pair() {
  local seconds=$1
  for _ in $(seq $((seconds * 5))); do
    local now
    now=$(states)
    if grep -q ' primary$' <<<"$now" && grep -q ' secondary$' <<<"$now"; then
      return 0
    fi
    sleep 0.2
  done
  echo "ha_formation.sh: no primary and secondary after ${seconds}s:" >&2
  states >&2
  for log in "$dir"/*.log; do echo "== $log" >&2; tail -n 20 "$log" >&2; done
  return 1
}

watch_owner() {
  local owner=${SERVICE_TEST_OWNER_PID:-}
  [ -n "$owner" ] || return 0
  setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$3" ]; do sleep 1; done
                  if [ -d "$3" ]; then bash "$2" destroy "$3"; fi' \
    watchdog "$owner" "$0" "$dir" </dev/null >/dev/null 2>&1 &
}

case $action in
  start)
    port=$3
    mkdir -p "$dir/xdg/config" "$dir/xdg/data" "$dir/xdg/run"
    chmod 700 "$dir" "$dir/xdg/run"
    if [ "$(id -u)" = 0 ]; then chown -R postgres: "$dir"; fi
    watch_owner
    keep monitor pg_autoctl create monitor --pgdata "$dir/monitor" --pgport "$port" \
      --hostname localhost --auth trust --no-ssl --run
    monitor_uri=
    admin="host=localhost port=$port user=postgres dbname=pg_auto_failover"
    # Nothing else runs pg_autoctl until the monitor is made: two of them creating its folders
    # at once fail.
    for _ in $(seq 300); do
      grep -q 'Monitor has been successfully initialized' "$dir/monitor.log" 2>/dev/null && break
      sleep 0.1
    done
    for _ in $(seq 150); do
      monitor_uri=$(as_owner pg_autoctl show uri --pgdata "$dir/monitor" 2>/dev/null |
        awk -F'|' '$1 ~ /^ *monitor *$/ { gsub(/ /, "", $3); print $3 }') || true
      [ -n "$monitor_uri" ] && as_owner psql -qAtX "$admin" -c 'SELECT 1' >/dev/null 2>&1 && break
      monitor_uri=
      sleep 0.2
    done
    [ -n "$monitor_uri" ] || { echo "ha_formation.sh: the monitor did not start" >&2; cat "$dir/monitor.log" >&2; exit 1; }
    # Health checks often and short, so that the loss of a node is noticed in seconds. (The
    # monitor restarts its postgres once while it settles: tried until it holds.)
    for attempt in $(seq 50); do
      [ "${HA_FORMATION_DEFAULTS:-}" = 1 ] && break
      as_owner psql -qAtX "$admin" -c "ALTER SYSTEM SET pgautofailover.health_check_period = 1000" \
        -c "ALTER SYSTEM SET pgautofailover.health_check_timeout = 1000" \
        -c "ALTER SYSTEM SET pgautofailover.health_check_max_retries = 1" \
        -c "ALTER SYSTEM SET pgautofailover.health_check_retry_delay = 500" \
        -c "ALTER SYSTEM SET pgautofailover.node_considered_unhealthy_timeout = 4000" \
        -c "ALTER SYSTEM SET pgautofailover.primary_demote_timeout = 6000" \
        -c "SELECT pg_reload_conf()" >/dev/null 2>&1 && break
      [ "$attempt" = 50 ] && { echo "ha_formation.sh: the monitor took no settings" >&2; exit 1; }
      sleep 0.2
    done
    echo "$monitor_uri" >"$dir/monitor.uri"
    for n in 1 2; do
      keep "node$n" pg_autoctl create postgres --pgdata "$dir/node$n" --pgport $((port + n)) \
        --hostname localhost --name "node$n" --monitor "$monitor_uri" --auth trust --no-ssl --run
      if [ "$n" = 1 ]; then
        for _ in $(seq 150); do
          states | grep -q '^node1 single$' && break
          sleep 0.2
        done
      fi
    done
    wait_for_pair 120
    # A primary cut off from the monitor stops taking writes after 4 s, before the monitor, which
    # waits 6 s for it to do so (primary_demote_timeout), promotes the other node.
    for n in 1 2; do
      [ "${HA_FORMATION_DEFAULTS:-}" = 1 ] && break
      as_owner pg_autoctl config set --pgdata "$dir/node$n" timeout.network_partition_timeout 4 \
        >/dev/null
      as_owner pg_autoctl reload --pgdata "$dir/node$n" >/dev/null 2>&1 || true
    done
    as_owner pg_autoctl show uri --pgdata "$dir/monitor" --formation default
    ;;
  primary)
    states | sed -n 's/ primary$//p'
    ;;
  failover | switchover)
    as_owner pg_autoctl perform "$action" --pgdata "$dir/monitor" --wait 60 >>"$dir/perform.log" 2>&1
    wait_for_pair 60
    ;;
  kill)
    kill_node "$dir/$3"
    ;;
  revive)
    node=$3
    keep "$node" pg_autoctl run --pgdata "$dir/$node"
    wait_for_pair 120
    ;;
  wait)
    wait_for_pair 60
    ;;
  takeover)
    for _ in $(seq 600); do
      states | grep -Eq "^$3 (primary|wait_primary)$" && exit 0
      sleep 0.1
    done
    echo "ha_formation.sh: $3 did not take over:" >&2
    states >&2
    exit 1
    ;;
  destroy)
    kill_sessions "(--pgdata|-D) $dir/"
    rm -rf "$dir"
    ;;
  *)
    echo "usage: ha_formation.sh start|primary|failover|switchover|kill|revive|wait|destroy DIR ..." >&2
    exit 2
    ;;
esac
