#!/usr/bin/env bash
# Checks both systemd units: `systemd-analyze verify` must accept them
# without a single warning (ExecStart pointed at this build's programs, as
# /usr/bin is not populated here), the hardening they promise must be there,
# and their offline exposure score must stay low.
# Usage: test-units.sh <build dir> <source dir>. Exit 77: skipped.
set -euo pipefail
build=$1
src=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (apt-get install systemd)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Can the tool run here at all? A container without a usable systemd
# manager fails even on a trivial unit.
printf '[Service]\nExecStart=/bin/true\n' >"$tmp/probe.service"
if ! out=$(systemd-analyze verify "$tmp/probe.service" 2>&1); then
  echo "SKIP: systemd-analyze verify cannot run in this environment: $out"
  exit 77
fi
rm "$tmp/probe.service"

fail=0
for prog in panel agent; do
  unit=ferrymesh-$prog.service
  bin="$build/ferrymesh-$prog"
  [[ -x "$bin" ]] || { echo "FAIL: $bin is not built"; exit 1; }
  sed "s#/usr/bin/ferrymesh-$prog#$bin#" "$src/packaging/systemd/$unit" >"$tmp/$unit"
  if ! out=$(systemd-analyze verify "$tmp/$unit" 2>&1) || [[ -n "$out" ]]; then
    echo "FAIL: systemd-analyze verify $unit:"
    echo "$out"
    fail=1
  else
    echo "ok: systemd-analyze verify $unit"
  fi
done

# Directives each unit must carry.
check() {
  local unit=$1
  shift
  for line in "$@"; do
    if ! grep -qxF -- "$line" "$src/packaging/systemd/$unit"; then
      echo "FAIL: $unit lacks: $line"
      fail=1
    fi
  done
}
check ferrymesh-panel.service "User=ferrymesh" "Restart=on-failure" "KillSignal=SIGTERM" \
  "NoNewPrivileges=yes" "ProtectSystem=strict" "ReadWritePaths=/var/lib/ferrymesh" \
  "ProtectHome=yes" "PrivateTmp=yes" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" \
  "LimitNOFILE=65536" "TimeoutStopSec=15s" "ExecStart=/usr/bin/ferrymesh-panel"
check ferrymesh-agent.service "Restart=always" "RestartSec=5s" \
  "After=network-online.target nftables.service" "Wants=network-online.target" \
  "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW" "NoNewPrivileges=yes" \
  "ProtectSystem=strict" "ReadWritePaths=/var/lib/ferrymesh-agent" "PrivateTmp=yes" \
  "ExecStart=/usr/bin/ferrymesh-agent"

# systemd's own exposure score (0 best, 10 worst), where this version can
# compute it offline.
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
  # --threshold counts in tenths of the shown score.
  for pair in panel:25 agent:50; do
    prog=${pair%%:*}
    limit=${pair#*:}
    if ! out=$(systemd-analyze security --offline=true --threshold="$limit" \
      "$tmp/ferrymesh-$prog.service" 2>&1); then
      echo "FAIL: ferrymesh-$prog.service exposure above $((limit / 10)):"
      echo "$out" | tail -3
      fail=1
    else
      echo "ok: $(echo "$out" | grep -i 'overall exposure' | sed 's/^[^O]*//')"
    fi
  done
fi
exit $fail
