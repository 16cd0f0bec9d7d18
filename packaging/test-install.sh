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

# What the services would have written.
echo db >/var/lib/ferrymesh/ferrymesh.db
echo '{}' >/var/lib/ferrymesh-agent/agent.json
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
[[ ! -e /var/lib/ferrymesh-agent ]] || bad "purge kept the agent configuration"
[[ ! -e $wants/ferrymesh-panel.service ]] || bad "purge left the panel service enabled"

[[ $fail == 0 ]] && echo "ok: install, remove and purge of both packages"
exit $fail
