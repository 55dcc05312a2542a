#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, listening only on a Unix socket in its folder.
#   postgres_server.sh start DIR [ADDRESS NETNS NETWORK]
#       initialise DIR when new, then start the server; with ADDRESS it also listens on TCP
#       there, inside the network namespace NETNS, trusting clients from NETWORK (CIDR)
#   postgres_server.sh replica DIR PRIMARY_DIR
#       make DIR a streaming replica of the server in PRIMARY_DIR, and start it
#   postgres_server.sh stop DIR [MODE]  stop it (MODE: fast or immediate), keeping its data
#   postgres_server.sh destroy DIR      stop it if it runs, then remove DIR
# The server refuses to run as root, so under root it runs as the postgres user.
# A server is never left behind by a test that dies: start and replica leave a watchdog beside
# it that destroys DIR once its owner is gone, however it ended. The owner is the process
# SERVICE_TEST_OWNER_PID names, or else the ctest that runs this script (a fixture's server).
set -euo pipefail

action=$1
dir=$2
mode=${3:-fast}
address=${3:-}
netns=${4:-}
network=${5:-}

bindir=$(pg_config --bindir 2>/dev/null || true)
if [ ! -x "$bindir/initdb" ]; then
  bindir=$(find /usr/lib/postgresql -maxdepth 2 -name bin -type d 2>/dev/null | sort -V | tail -n 1)
fi
if [ ! -x "$bindir/initdb" ]; then
  echo "postgres_server.sh: no PostgreSQL server found (Debian: apt-get install -y postgresql-15)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

running() {
  [ -f "$dir/data/postmaster.pid" ] && as_owner "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

make_dir() {
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir"; fi
}

start_server() {
  local listen="''"
  local prefix=()
  if [ -n "$address" ]; then
    listen="'$address'"
    prefix=(ip netns exec "$netns")
    grep -q "^host all all $network trust" "$dir/data/pg_hba.conf" ||
      echo "host all all $network trust" >>"$dir/data/pg_hba.conf"
  fi
  local owner=()
  if [ "$(id -u)" = 0 ]; then owner=(runuser -u postgres --); fi
  "${prefix[@]}" "${owner[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=$listen -c unix_socket_directories='$dir' -c max_connections=200" \
    start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
}

# The nearest ctest among this script's ancestors, or nothing.
ctest_ancestor() {
  local pid=$$
  while [ "$pid" -gt 1 ]; do
    pid=$(sed 's/.*) [A-Za-z] //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || return 0
    [ -n "$pid" ] || return 0
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ctest ]; then
      echo "$pid"
      return 0
    fi
  done
}

watch_owner() {
  local owner=${SERVICE_TEST_OWNER_PID:-}
  [ -n "$owner" ] || owner=$(ctest_ancestor)
  [ -n "$owner" ] || return 0
  if [ -f "$dir/watchdog.pid" ] && kill -0 "$(cat "$dir/watchdog.pid")" 2>/dev/null; then
    return 0
  fi
  # Its own session, and no descriptor of the caller's: ctest neither kills it with the test
  # nor waits for it. It ends by itself once DIR has gone, and leaves a server made anew in DIR
  # after it (by the next run's fixture, whose watchdog took over) alone.
  setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$3" ]; do sleep 1; done
                  if [ "$(cat "$3/watchdog.pid" 2>/dev/null)" = "$$" ]; then
                    bash "$2" destroy "$3"
                  fi' \
    watchdog "$owner" "$0" "$dir" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
}

case $action in
  start)
    make_dir
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bindir/initdb" -D "$dir/data" --auth=trust --username=postgres --encoding=UTF8 \
        --locale=C --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    watch_owner
    start_server
    ;;
  replica)
    primary=$3
    address=
    make_dir
    as_owner "$bindir/pg_basebackup" -D "$dir/data" -h "$primary" -U postgres -R -X stream -c fast \
      --no-sync >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
    watch_owner
    start_server
    ;;
  stop)
    if running; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m "$mode" -w -t 60 stop >/dev/null
    fi
    ;;
  destroy)
    if running; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: postgres_server.sh start|stop|destroy DIR [MODE]" >&2
    exit 2
    ;;
esac
