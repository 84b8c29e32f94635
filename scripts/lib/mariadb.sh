# A private MariaDB server on its own datadir, socket and free port, for the
# test suite and the load benchmark. Sourced, not run:
#
#   source scripts/lib/mariadb.sh
#   mariadb_start <folder> <log file> [extra mariadbd options...] || exit 1
#   ... $mdb_port, $mdb_pid, $mdb_sock; the account mq / mqpass on 127.0.0.1
#   mariadb_stop <folder>
#
# The folder must be reachable by the mysql user (the server runs as it).
# A port is tried only when nothing listens on it, and a server that does not
# come up (the port taken meanwhile, a broken datadir) is retried on another
# port; after three tries mariadb_start fails (the caller stops rather than
# skip everything that needs the database).

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

mariadb_start() {
  local dir=$1 log=$2 port _try _
  shift 2
  mdb_port="" mdb_pid="" mdb_sock="$dir/mariadb.sock"
  mkdir -p "$dir/data"
  chown -R mysql:mysql "$dir"
  mariadb-install-db --no-defaults --user=mysql --datadir="$dir/data" \
    --auth-root-authentication-method=normal --skip-test-db >>"$log" 2>&1
  # The Mroonga engine (scripts/setup --test) gives the search tests their
  # full-text index; without it they check the scanning fallback.
  local plugins=()
  if [ -f /usr/lib/mysql/plugin/ha_mroonga.so ]; then
    plugins=(--plugin-load-add=ha_mroonga)
  fi
  for _try in 1 2 3; do
    port=$((33000 + RANDOM % 2000))
    port_free "$port" || continue
    mariadbd --no-defaults --user=mysql --datadir="$dir/data" --socket="$mdb_sock" \
      --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadb.pid" --skip-log-bin \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --innodb-buffer-pool-size=64M "${plugins[@]+"${plugins[@]}"}" "$@" >>"$log" 2>&1 &
    mdb_pid=$!
    for _ in $(seq 1 150); do
      if ! kill -0 "$mdb_pid" 2>/dev/null; then break; fi
      # A server that could not bind its port exits, so an answer on the
      # socket means it listens on the port too.
      if mariadb --no-defaults -uroot --socket="$mdb_sock" -e 'SELECT 1' >/dev/null 2>&1; then
        mdb_port=$port
        break
      fi
      sleep 0.2
    done
    [ -n "$mdb_port" ] && break
    kill -TERM "$mdb_pid" 2>/dev/null || true
    wait "$mdb_pid" 2>/dev/null || true
  done
  if [ -z "$mdb_port" ]; then
    echo "the private MariaDB server did not start; its log ($log):" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
  mariadb --no-defaults -uroot --socket="$mdb_sock" -e \
    "CREATE USER 'mq'@'127.0.0.1' IDENTIFIED BY 'mqpass'; GRANT ALL ON *.* TO 'mq'@'127.0.0.1'; FLUSH PRIVILEGES;"
}

# Stops the server of <folder> (no-op when none runs there).
mariadb_stop() {
  if [ -f "$1/mariadb.pid" ]; then kill -TERM "$(cat "$1/mariadb.pid")" 2>/dev/null || true; fi
}
