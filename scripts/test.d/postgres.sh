# shellcheck shell=bash
# Sourced by scripts/test (and by hand before scripts/bench migrate_bench):
# starts a throw-away PostgreSQL cluster on 127.0.0.1 for the migration tests
# and exports its connection settings as TANDARU_TEST_PG*.
#
# The cluster lives in $TANDARU_TEST_PGDIR (default /tmp/tandaru-test-pg).
# Sourcing again while it runs reuses it. It is left running; stop it with
#   runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D /tmp/tandaru-test-pg/data stop
# Login is by password (scram-sha-256); the password is random per cluster
# and kept in a 0600 file in the cluster folder.

# Runs a server program as the cluster's owner (postgres when we are root).
tandaru_pg_as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# tandaru_pg_init DIR BINDIR: creates the cluster when it is missing.
tandaru_pg_init() {
  local dir="$1" bindir="$2" owner
  owner="$(id -un)"
  [ "$(id -u)" = 0 ] && owner=postgres
  [ -s "$dir/data/PG_VERSION" ] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  chown "$owner" "$dir"
  chmod 0700 "$dir"
  # 24 random bytes, hex encoded: letters and digits only.
  od -An -N24 -tx1 /dev/urandom | tr -d ' \n' >"$dir/password"
  chown "$owner" "$dir/password"
  chmod 0600 "$dir/password"
  tandaru_pg_as_owner "$bindir/initdb" -D "$dir/data" -U postgres --pwfile="$dir/password" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 </dev/null >"$dir/initdb.log" 2>&1 ||
    { echo "postgres.sh: initdb failed, see $dir/initdb.log" >&2; return 1; }
}

# tandaru_pg_run DIR BINDIR: starts the server on the first free port from
# 54329 up and records the port.
tandaru_pg_run() {
  local dir="$1" bindir="$2" port=54329
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port" >"$dir/port"
  # Throw-away data: durability settings off for speed; loopback only.
  tandaru_pg_as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start </dev/null >/dev/null 2>&1
}

tandaru_pg_start() {
  local dir="${TANDARU_TEST_PGDIR:-/tmp/tandaru-test-pg}"
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
    if [ "$(id -u)" = 0 ]; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q postgresql postgresql-client </dev/null >/dev/null ||
        { echo "postgres.sh: cannot install postgresql" >&2; return 1; }
      bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    fi
    [ -n "$bindir" ] && [ -x "$bindir/initdb" ] ||
      { echo "postgres.sh: PostgreSQL server binaries not found" >&2; return 1; }
  fi

  tandaru_pg_init "$dir" "$bindir" || return 1
  if ! { tandaru_pg_as_owner "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 && [ -s "$dir/port" ]; }; then
    if ! tandaru_pg_run "$dir" "$bindir"; then
      # A cluster left behind by an ended session may not start again
      # (stale lock file, interrupted shutdown): begin afresh once.
      tandaru_pg_as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate stop </dev/null >/dev/null 2>&1 || true
      rm -rf "$dir"
      tandaru_pg_init "$dir" "$bindir" || return 1
      tandaru_pg_run "$dir" "$bindir" ||
        { echo "postgres.sh: PostgreSQL did not start, see $dir/server.log" >&2; return 1; }
    fi
  fi

  export TANDARU_TEST_PGHOST=127.0.0.1
  TANDARU_TEST_PGPORT="$(cat "$dir/port")"
  export TANDARU_TEST_PGPORT
  export TANDARU_TEST_PGUSER=postgres
  TANDARU_TEST_PGPASSWORD="$(cat "$dir/password")"
  export TANDARU_TEST_PGPASSWORD
  echo "postgres.sh: PostgreSQL on 127.0.0.1:$TANDARU_TEST_PGPORT (cluster $dir)" >&2
}

# Stops the cluster this script started (scripts/test calls it at the end).
tandaru_pg_stop() {
  local dir="${TANDARU_TEST_PGDIR:-/tmp/tandaru-test-pg}"
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  [ -n "$bindir" ] && [ -f "$dir/data/postmaster.pid" ] || return 0
  tandaru_pg_as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop </dev/null >/dev/null 2>&1 || true
}

tandaru_pg_start
