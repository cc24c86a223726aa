# Sourced by the benchmarks: a simulated LAN of the benchmark's own, what it
# starts there, and nginx beside VoloCtl; everything goes when the script
# exits. The script sets top (the source tree) and dir (the build) first.
#
#   lan_up N [relay]        the LAN: the controller's namespace $prefix-c
#                           (192.0.2.1) and N sockets' ($prefix-sI, 192.0.2.1I);
#                           with "relay" the controller's link goes through
#                           $prefix-r, where lan_relay must run
#   lan_relay LOSS DELAY JITTER
#                           (re)starts LossRelay on the controller's link: it
#                           drops LOSS % of the datagrams each way and delays
#                           the others DELAY +- JITTER ms; returns once it
#                           runs; lan_relay_stop ends it (in this shell, not
#                           in a subshell) and leaves its report in
#                           $lan_files/relay.out
#   lan_socket I ARGS...    SocketSim in the namespace of socket I, with ARGS;
#                           returns once it listens
#   in_lan COMMAND...       runs COMMAND in the controller's namespace
#   lan_background COMMAND...
#                           the same in the background, ended at exit; its
#                           process id (the command itself) in $lan_pid
#   lan_wait_http URL       waits (up to 5 s) until URL answers in the LAN
#   lan_rtt                 prints the round trip in ms from the controller
#                           to socket 1 (ping), 0.1 when ping cannot tell
#   lan_nginx PORT ROOT [DIRECTIVES]
#                           nginx on 192.0.2.1:PORT serving the folder ROOT,
#                           DIRECTIVES added to its http block; returns once
#                           it answers; its master's id in $lan_pid
#   lan_segments N URL      TCP segments per request, both ways, of N requests
#                           for URL by curl one after the other
#   lan_syscalls PIDS N CONNECTIONS URL
#                           system calls per request of the processes PIDS
#                           (comma-separated) while curl fetches URL N times,
#                           CONNECTIONS at once, each on a connection of its
#                           own (strace -c; the client's own calls not counted)
#   $lan_files              a folder of the run's own
simlan=$top/tests/lan/simlan
prefix=vl$$
lan_files=$(mktemp -d)
lan_pids=()
lan_pid=

lan_cleanup() {
  [ ${#lan_pids[@]} -eq 0 ] || kill "${lan_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  "$simlan" down "$prefix"
  rm -rf "$lan_files"
}
trap lan_cleanup EXIT

lan_up() { "$simlan" up "$prefix" "$@" >/dev/null; }

lan_relay_pid=
lan_relay_stop() {
  [ -n "$lan_relay_pid" ] || return 0
  kill "$lan_relay_pid" 2>/dev/null || true
  wait "$lan_relay_pid" 2>/dev/null || true
  lan_relay_pid=
}

lan_relay() {
  lan_relay_stop
  rm -f "$lan_files/relay.ready"
  "$simlan" exec "$prefix-r" "$dir/tools/LossRelay" --between c lan --loss "$1" --delay-ms "$2" \
    --jitter-ms "$3" --seed "$RANDOM" --ready "$lan_files/relay.ready" >"$lan_files/relay.out" &
  lan_relay_pid=$!
  lan_pids+=("$lan_relay_pid")
  for _ in $(seq 100); do [ -e "$lan_files/relay.ready" ] && return; sleep 0.05; done
}

in_lan() { ip netns exec "$prefix-c" "$@"; }

lan_background() {
  ip netns exec "$prefix-c" "$@" &
  lan_pid=$!
  lan_pids+=("$lan_pid")
}

lan_socket() {
  local i=$1
  shift
  "$simlan" exec "$prefix-s$i" "$dir/tools/SocketSim" "$@" --ready "$lan_files/ready$i" &
  lan_pids+=($!)
  for _ in $(seq 100); do [ -e "$lan_files/ready$i" ] && return; sleep 0.05; done
}

lan_wait_http() {
  for _ in $(seq 100); do
    in_lan curl -s -o /dev/null "$1" && return
    sleep 0.05
  done
}

lan_rtt() {
  local rtt
  rtt=$(in_lan ping -c 3 -i 0.2 -q 192.0.2.11 2>/dev/null | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
  echo "${rtt:-0.1}"
}

lan_nginx() {
  local port=$1 root=$2 directives=${3:-}
  local conf=$lan_files/nginx-$port
  mkdir -p "$conf"
  # nginx workers run as an unprivileged user.
  chmod a+rx "$lan_files"
  chmod -R a+rX "$root"
  cat >"$conf/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  $directives
  client_body_temp_path $conf/body;
  proxy_temp_path $conf/proxy;
  fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi;
  scgi_temp_path $conf/scgi;
  server { listen 192.0.2.1:$port; root $root; }
}
CONF
  lan_background nginx -c "$conf/nginx.conf"
  lan_wait_http "http://192.0.2.1:$port/"
}

# TCP segments sent in the controller's namespace so far (both ends of every
# connection there: the servers' and the clients').
lan_tcp_segments() {
  in_lan awk '/^Tcp:/ { if (!Column) { for (I = 1; I <= NF; I++) if ($I == "OutSegs") Column = I } else print $Column }' /proc/net/snmp
}

lan_segments() {
  local count=$1 url=$2 urls=() before after
  for _ in $(seq "$count"); do urls+=("$url"); done
  before=$(lan_tcp_segments)
  in_lan curl -s --no-progress-meter -H 'Connection: close' "${urls[@]}" >/dev/null
  after=$(lan_tcp_segments)
  awk -v n="$count" -v a="$before" -v b="$after" 'BEGIN { printf "%.1f", (b - a) / n }'
}

lan_syscalls() {
  local pids=$1 count=$2 connections=$3 url=$4 attach=() urls=()
  for pid in ${pids//,/ }; do attach+=(-p "$pid"); done
  for _ in $(seq "$count"); do urls+=("$url"); done
  strace -f -c -o "$lan_files/strace" "${attach[@]}" 2>/dev/null &
  local tracer=$!
  for pid in ${pids//,/ }; do
    for _ in $(seq 100); do
      [ "$(awk '/^TracerPid/ { print $2 }' "/proc/$pid/status")" = 0 ] || break
      sleep 0.05
    done
  done
  in_lan curl -s --no-progress-meter -Z --parallel-max "$connections" -H 'Connection: close' "${urls[@]}" >/dev/null
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk -v n="$count" '$NF == "total" { printf "%.1f", $4 / n }' "$lan_files/strace"
}
