#!/usr/bin/env bash
# Installs, removes and purges both packages on this machine and checks what
# the maintainer scripts promise; then undoes everything it created. Refuses
# to run where either package, the ferrymesh user or a data directory exists
# already, so it can never touch a real installation.
# Usage (root): test-install.sh <panel.deb> <agent.deb>
set -euo pipefail
panel_deb=$1
agent_deb=$2

[[ $(id -u) == 0 ]] || { echo "FAIL: the install test needs root"; exit 1; }
for p in ferrymesh-panel ferrymesh-agent; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "FAIL: $p is installed here already; not touching it"
    exit 1
  fi
done
for d in /var/lib/ferrymesh /var/lib/ferrymesh-agent; do
  [[ ! -e $d ]] || { echo "FAIL: $d exists already; not touching it"; exit 1; }
done
if getent passwd ferrymesh >/dev/null || getent group ferrymesh >/dev/null; then
  echo "FAIL: the ferrymesh user or group exists already; not touching it"
  exit 1
fi

cleanup() {
  dpkg --purge ferrymesh-panel ferrymesh-agent >/dev/null 2>&1 || true
  rm -rf /var/lib/ferrymesh /var/lib/ferrymesh-agent
  userdel ferrymesh >/dev/null 2>&1 || true
  groupdel ferrymesh >/dev/null 2>&1 || true
}
trap cleanup EXIT

fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}
mode() { stat -c '%a %U:%G' "$1" 2>/dev/null || echo missing; }

dpkg -i "$agent_deb" "$panel_deb" >/dev/null 2>&1
wants=/etc/systemd/system/multi-user.target.wants
[[ -L $wants/ferrymesh-panel.service ]] || bad "the panel service was not enabled"
[[ ! -e $wants/ferrymesh-agent.service ]] || bad "the agent service was enabled before it has a token"
uid=$(id -u ferrymesh)
((uid < 1000)) || bad "ferrymesh is no system user (uid $uid)"
[[ $(getent passwd ferrymesh | cut -d: -f7) == /usr/sbin/nologin ]] || bad "ferrymesh has a login shell"
[[ $(mode /var/lib/ferrymesh) == "700 ferrymesh:ferrymesh" ]] || bad "/var/lib/ferrymesh is $(mode /var/lib/ferrymesh)"
[[ $(mode /var/lib/ferrymesh-agent) == "700 root:root" ]] || bad "/var/lib/ferrymesh-agent is $(mode /var/lib/ferrymesh-agent)"
for p in panel agent; do
  [[ $(mode /etc/default/ferrymesh-$p) == "600 root:root" ]] || bad "/etc/default/ferrymesh-$p is $(mode /etc/default/ferrymesh-$p)"
done
/usr/bin/ferrymesh-panel -version | grep -q FerryMesh || bad "installed panel does not run"
/usr/bin/ferrymesh-agent -version | grep -q FerryMesh || bad "installed agent does not run"

# A real run of the installed programs: a panel in a scratch directory and
# the agent enrolled against it (dry run: the packet filter is not touched),
# with neither -data nor FERRYMESH_AGENT_DATA, so it has to find the packaged
# /var/lib/ferrymesh-agent itself. Whatever it writes there, purge must
# remove.
scratch=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
url="http://127.0.0.1:$port"
env -u FERRYMESH_AGENT_DATA ADMIN_PASSWORD=install-test-password-1 FERRYMESH_HEARTBEAT_BURST=1000 \
  /usr/bin/ferrymesh-panel \
  -addr "127.0.0.1:$port" -data "$scratch/panel" -web /usr/share/ferrymesh/web \
  >"$scratch/panel.log" 2>&1 &
panel_pid=$!
agent_pid=
stop_runs() {
  [[ -z $agent_pid ]] || { kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; }
  kill "$panel_pid" 2>/dev/null || true
  wait "$panel_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap 'stop_runs; cleanup' EXIT
wait_for() {
  local i
  for i in $(seq 1 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
api() {
  curl -sS --fail-with-body -b "$scratch/cookies" -c "$scratch/cookies" -H 'Content-Type: application/json' "$@"
}
if wait_for grep -q "panel listening" "$scratch/panel.log" &&
  api -X POST "$url/api/auth/login" -d '{"username":"admin","password":"install-test-password-1"}' >/dev/null; then
  token=$(api -X POST "$url/api/node-tokens" -d '{"name":"install-test","hours":1}' | jq -r '.item.plain_token')
  env -u FERRYMESH_AGENT_DATA FERRYMESH_HEARTBEAT_INTERVAL_MS=300 /usr/bin/ferrymesh-agent \
    -panel "$url" -token "$token" -name install-test -dry-run >"$scratch/agent.log" 2>&1 &
  agent_pid=$!
  # A rule for the node raises the rule version; its (dry-run) apply writes
  # the rules cache.
  wait_for test -s /var/lib/ferrymesh-agent/agent.json || bad "the agent wrote no agent.json"
  node_id=$(jq -r '.node_id' /var/lib/ferrymesh-agent/agent.json)
  api -X POST "$url/api/rules" -d "$(jq -nc --arg n "$node_id" \
    '{name:"install-test",node_id:$n,protocol:"tcp",listen_port:40001,target_host:"192.0.2.10",target_port:40002,enabled:true}')" \
    >"$scratch/rule.json" || bad "creating a rule failed: $(cat "$scratch/rule.json")"
  wait_for test -f /var/lib/ferrymesh-agent/rules-cache.json ||
    bad "the agent wrote no rules-cache.json into /var/lib/ferrymesh-agent: $(ls -A /var/lib/ferrymesh-agent) $(cat "$scratch/agent.log")"
  [[ -f /var/lib/ferrymesh-agent/agent.json ]] || bad "the agent wrote no agent.json into /var/lib/ferrymesh-agent"
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
else
  bad "the installed panel did not start: $(cat "$scratch/panel.log")"
fi

# Rescue from a console: no variable, no -data, yet the packaged directory's
# pending rollback record goes (in a network namespace of its own, so the
# host's packet filter is left alone).
echo '{}' >/var/lib/ferrymesh-agent/firewall-rollback.json
if command -v unshare >/dev/null && command -v nft >/dev/null; then
  env -u FERRYMESH_AGENT_DATA unshare -n /usr/bin/ferrymesh-agent rescue >"$scratch/rescue.log" 2>&1 ||
    bad "rescue failed: $(cat "$scratch/rescue.log")"
  [[ ! -e /var/lib/ferrymesh-agent/firewall-rollback.json ]] ||
    bad "rescue left /var/lib/ferrymesh-agent/firewall-rollback.json: $(cat "$scratch/rescue.log")"
fi
# What a crash inside the strict window and an interrupted write leave.
echo '{}' >/var/lib/ferrymesh-agent/firewall-rollback.json
echo '{}' >/var/lib/ferrymesh-agent/.agent.json.tmp-Ab12Cd

echo db >/var/lib/ferrymesh/ferrymesh.db
echo "# edited" >>/etc/default/ferrymesh-panel

dpkg -r ferrymesh-panel ferrymesh-agent >/dev/null
[[ ! -e /usr/bin/ferrymesh-panel ]] || bad "remove left the panel program"
[[ -f /var/lib/ferrymesh/ferrymesh.db ]] || bad "remove deleted the panel database"
[[ -f /var/lib/ferrymesh-agent/agent.json ]] || bad "remove deleted agent.json"
grep -q "# edited" /etc/default/ferrymesh-panel || bad "remove dropped the panel settings"

dpkg -P ferrymesh-panel ferrymesh-agent >/dev/null 2>&1
[[ -f /var/lib/ferrymesh/ferrymesh.db ]] || bad "purge deleted the panel database"
[[ ! -e /etc/default/ferrymesh-panel ]] || bad "purge kept /etc/default/ferrymesh-panel"
[[ ! -e /etc/default/ferrymesh-agent ]] || bad "purge kept /etc/default/ferrymesh-agent"
[[ ! -e /var/lib/ferrymesh-agent ]] || bad "purge kept the agent's data directory: $(ls -A /var/lib/ferrymesh-agent)"
[[ ! -e $wants/ferrymesh-panel.service ]] || bad "purge left the panel service enabled"

[[ $fail == 0 ]] && echo "ok: install, a real panel and agent run, rescue, remove and purge of both packages"
exit $fail
