#!/usr/bin/env bash
# The whole FerryMesh system on one machine, for a first look:
#
#   client ns ──10.77.1.0/24── node ns "demo-node-1" ──10.77.11.0/24──┐
#          └───10.77.2.0/24── node ns "demo-node-2" ──10.77.12.0/24── target ns
#
# A panel runs on 127.0.0.1 of this host with a generated password; each
# node namespace runs a real agent that enrols with a one-time token and
# applies its rules with nft inside its namespace; the client keeps sending
# TCP and UDP traffic through the nodes to small echo services on the target,
# so counters and charts fill. Every address lives inside the namespaces this
# script creates; the agents reach the panel through a local relay (the
# panel's 127.0.0.1 port inside each node namespace leads over a Unix socket
# to the panel's port on the host).
#
#   scripts/demo.sh start [build dir]   (root; stays in the foreground, Ctrl-C ends it)
#   scripts/demo.sh stop                (removes everything it made)
#
# Environment: FERRYMESH_DEMO_PORT (panel port, default 10029).
set -Eeuo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
STATE=/run/ferrymesh-demo
PORT=${FERRYMESH_DEMO_PORT:-10029}
PANEL_URL="http://127.0.0.1:$PORT"
PREFIX=fmdemo
NS_NODES=("$PREFIX-node1" "$PREFIX-node2")
NS_CLIENT=$PREFIX-client
NS_TARGET=$PREFIX-target
ALL_NS=("${NS_NODES[@]}" "$NS_CLIENT" "$NS_TARGET")
NODE_NAMES=(demo-node-1 demo-node-2)

say() { printf '\033[1m==>\033[0m %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# Starts a command in the background (optionally inside a namespace), logs
# to $STATE/<name>.log and records its pid for stop.
spawn() {
  local name=$1 ns=$2
  shift 2
  if [[ -n "$ns" ]]; then
    ip netns exec "$ns" "$@" >"$STATE/$name.log" 2>&1 &
  else
    "$@" >"$STATE/$name.log" 2>&1 &
  fi
  echo $! >"$STATE/$name.pid"
}

stop_demo() {
  local quiet=${1:-}
  [[ -d $STATE || -n "$(ip netns list 2>/dev/null | grep -E "^$PREFIX-" || true)" ]] || {
    [[ -n $quiet ]] || echo "demo: nothing to stop"
    return 0
  }
  [[ -n $quiet ]] || say "stopping the demo"
  # Our own processes, by the ids recorded at start (agents first so that
  # they stop cleanly), then whatever still runs inside our namespaces.
  if [[ -d $STATE ]]; then
    for f in "$STATE"/agent-*.pid "$STATE"/*.pid; do
      [[ -f $f ]] || continue
      kill -TERM "$(cat "$f")" 2>/dev/null || true
    done
    sleep 1
  fi
  for ns in "${ALL_NS[@]}"; do
    if ip netns list | grep -qE "^$ns( |$)"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    fi
  done
  if [[ -d $STATE ]]; then
    for f in "$STATE"/*.pid; do
      [[ -f $f ]] || continue
      kill -KILL "$(cat "$f")" 2>/dev/null || true
    done
  fi
  for ns in "${ALL_NS[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$STATE"
  [[ -n $quiet ]] || say "demo removed"
}

# curl against the panel with the demo's session.
api() {
  local method=$1 path=$2
  shift 2
  curl -sS --fail-with-body -b "$STATE/cookies" -c "$STATE/cookies" -X "$method" \
    -H 'Content-Type: application/json' "$@" "$PANEL_URL$path"
}

wait_for() {
  local what=$1 seconds=$2 i
  shift 2
  for ((i = 0; i < seconds * 4; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.25
  done
  die "timed out waiting for $what (logs in $STATE)"
}

make_network() {
  say "network namespaces: ${ALL_NS[*]}"
  for ns in "${ALL_NS[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # veth <name-a>@<ns-a> <addr-a> <name-b>@<ns-b> <addr-b>
  link() {
    ip link add "$1" netns "$2" type veth peer name "$4" netns "$5"
    ip -n "$2" addr add "$3" dev "$1"
    ip -n "$5" addr add "$6" dev "$4"
    ip -n "$2" link set "$1" up
    ip -n "$5" link set "$4" up
  }
  link wan1 "$NS_CLIENT" 10.77.1.2/24 wan "${NS_NODES[0]}" 10.77.1.1/24
  link wan2 "$NS_CLIENT" 10.77.2.2/24 wan "${NS_NODES[1]}" 10.77.2.1/24
  link lan "${NS_NODES[0]}" 10.77.11.1/24 lan1 "$NS_TARGET" 10.77.11.2/24
  link lan "${NS_NODES[1]}" 10.77.12.1/24 lan2 "$NS_TARGET" 10.77.12.2/24
  for ns in "${NS_NODES[@]}"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  done
}

start_target() {
  say "target services: TCP echo on 10.77.11.2/10.77.12.2 port 8080, UDP echo on port 5353"
  spawn target-tcp "$NS_TARGET" socat TCP-LISTEN:8080,fork,reuseaddr EXEC:cat
  spawn target-udp "$NS_TARGET" socat UDP-LISTEN:5353,fork,reuseaddr EXEC:cat
}

start_panel() {
  local build=$1
  say "panel on $PANEL_URL"
  METRICS_TOKEN=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  echo "$METRICS_TOKEN" >"$STATE/metrics-token"
  mkdir -p "$STATE/panel"
  spawn panel "" env -u ADMIN_PASSWORD ADMIN_USER=admin "$build/ferrymesh-panel" \
    -addr "127.0.0.1:$PORT" -data "$STATE/panel" -web "$ROOT/web" -metrics-token "$METRICS_TOKEN"
  wait_for "the panel to listen" 20 grep -q "panel listening" "$STATE/panel.log"
  PASSWORD=$(sed -n 's/.*initial admin password: //p' "$STATE/panel.log" | head -n1)
  [[ -n $PASSWORD ]] || die "no generated password in $STATE/panel.log"
  echo "$PASSWORD" >"$STATE/password"

  # Each node namespace reaches the panel at its own 127.0.0.1:$PORT; a
  # relay carries those connections over a Unix socket to the host's panel.
  spawn relay-host "" socat "UNIX-LISTEN:$STATE/panel.sock,fork,mode=600" "TCP:127.0.0.1:$PORT"
  wait_for "the panel relay" 10 test -S "$STATE/panel.sock"
  for i in 0 1; do
    spawn "relay-node$((i + 1))" "${NS_NODES[$i]}" socat \
      "TCP-LISTEN:$PORT,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$STATE/panel.sock"
  done

  api POST /api/auth/login -d "$(jq -nc --arg p "$PASSWORD" '{username:"admin",password:$p}')" >/dev/null
}

start_agents() {
  local build=$1
  for i in 0 1; do
    local name=${NODE_NAMES[$i]} ns=${NS_NODES[$i]}
    local reply token
    reply=$(api POST /api/node-tokens -d "$(jq -nc --arg n "$name" '{name:$n,hours:1}')")
    token=$(jq -r '.item.plain_token' <<<"$reply")
    say "agent $name in namespace $ns: $(jq -r '.install_command' <<<"$reply" | sed "s/$token/<token>/")"
    mkdir -p "$STATE/agent-$name"
    spawn "agent-$name" "$ns" "$build/ferrymesh-agent" -panel "$PANEL_URL" -token "$token" \
      -data "$STATE/agent-$name" -name "$name"
  done
  nodes_online() {
    [[ $(api GET /api/nodes | jq '[.items[] | select(.status == "online")] | length') == 2 ]]
  }
  wait_for "both agents to enrol" 30 nodes_online
}

node_id() { api GET /api/nodes | jq -r --arg n "$1" '.items[] | select(.name == $n) | .id'; }

add_rules() {
  local n1 n2
  n1=$(node_id demo-node-1)
  n2=$(node_id demo-node-2)
  rule() {
    api POST /api/rules -d "$(jq -nc --arg name "$1" --arg node "$2" --arg proto "$3" \
      --argjson listen "$4" --arg host "$5" --argjson port "$6" \
      '{name:$name,node_id:$node,protocol:$proto,listen_port:$listen,target_host:$host,target_port:$port,enabled:true,description:"demo"}')"
  }
  rule web-via-node-1 "$n1" tcp 8080 10.77.11.2 8080 >/dev/null
  say "rule web-via-node-1: tcp demo-node-1:8080 -> target 10.77.11.2:8080"
  rule dns-via-node-1 "$n1" udp 5353 10.77.11.2 5353 >/dev/null
  say "rule dns-via-node-1: udp demo-node-1:5353 -> target 10.77.11.2:5353"
  rule echo-via-node-2 "$n2" both 9000 10.77.12.2 8080 >/dev/null
  say "rule echo-via-node-2: tcp+udp demo-node-2:9000 -> target 10.77.12.2:8080"
  # New rules start enabled; this one is then switched off.
  local paused
  paused=$(rule "paused rule" "$n2" tcp 9001 10.77.12.2 8080 | jq -r '.item.id')
  api PUT "/api/rules/$paused" -d "$(jq -nc --arg node "$n2" \
    '{name:"paused rule",node_id:$node,protocol:"tcp",listen_port:9001,target_host:"10.77.12.2",target_port:8080,enabled:false,description:"a disabled rule"}')" >/dev/null
  say "rule paused rule: demo-node-2:9001, disabled"
  say "waiting for the agents' next heartbeat (every 30 s) to apply the rules"
  rules_applied() {
    [[ $(api GET /api/rules | jq '[.items[] | select(.enabled and .last_apply_state == "applied")] | length') == 3 ]]
  }
  wait_for "the rules to be applied" 75 rules_applied
}

start_traffic() {
  say "client traffic every 2 s: TCP to 10.77.1.1:8080 and 10.77.2.1:9000, UDP to 10.77.1.1:5353"
  cat >"$STATE/traffic.sh" <<'EOF'
#!/usr/bin/env bash
while true; do
  head -c $((20000 + RANDOM)) /dev/zero | socat -t 1 - TCP:10.77.1.1:8080,connect-timeout=2 >/dev/null 2>&1
  head -c $((5000 + RANDOM)) /dev/zero | socat -t 1 - TCP:10.77.2.1:9000,connect-timeout=2 >/dev/null 2>&1
  echo "ping $(date +%s)" | socat -t 1 - UDP:10.77.1.1:5353 >/dev/null 2>&1
  sleep 2
done
EOF
  chmod +x "$STATE/traffic.sh"
  spawn traffic "$NS_CLIENT" "$STATE/traffic.sh"
  # One visible round trip proves the forwarding path.
  local reply
  reply=$(echo "hello through demo-node-1" | ip netns exec "$NS_CLIENT" socat -t 2 - TCP:10.77.1.1:8080,connect-timeout=3 || true)
  [[ $reply == "hello through demo-node-1" ]] || die "no echo through demo-node-1 (got: '$reply')"
  say "echo through demo-node-1: $reply"
}

start_demo() {
  local build=${1:-build}
  [[ $build == /* ]] || build="$ROOT/$build"
  [[ $(id -u) == 0 ]] || die "run as root (it creates network namespaces)"
  for tool in ip nft socat curl jq; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
  done
  for prog in ferrymesh-panel ferrymesh-agent; do
    [[ -x "$build/$prog" ]] || die "$build/$prog is not built (make build)"
  done
  if [[ -d $STATE ]] || ip netns list | grep -qE "^$PREFIX-"; then
    die "a demo is running already; stop it with: make demo-stop"
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    die "127.0.0.1:$PORT is in use; choose another port with FERRYMESH_DEMO_PORT"
  fi
  mkdir -p "$STATE"
  chmod 0700 "$STATE"
  # From here on, every way out (a failed step, Ctrl-C, the panel ending)
  # removes what was made.
  trap 'stop_demo quiet' EXIT
  trap 'echo; say "stopping the demo"; exit 0' INT TERM

  make_network
  start_target
  start_panel "$build"
  start_agents "$build"
  add_rules
  start_traffic

  cat <<EOF

  FerryMesh demo is running.

    Panel:     $PANEL_URL
    User:      admin
    Password:  $PASSWORD
    Metrics:   curl -H 'Authorization: Bearer $(cat "$STATE/metrics-token")' $PANEL_URL/metrics
    Logs:      $STATE/*.log

  Two nodes forward the client's traffic to the target; counters grow with
  every heartbeat (30 s). Ctrl-C here, or "make demo-stop" elsewhere, removes
  everything.

EOF
  # Stay until stopped; end also when the panel ends (make demo-stop).
  while kill -0 "$(cat "$STATE/panel.pid" 2>/dev/null)" 2>/dev/null; do sleep 1; done
}

case "${1:-}" in
  start) start_demo "${2:-build}" ;;
  stop) stop_demo ;;
  *) die "usage: $0 start [build dir] | stop" ;;
esac
