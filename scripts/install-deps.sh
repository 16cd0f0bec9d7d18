#!/usr/bin/env bash
# Installs the Debian packages FerryMesh needs to build, run and test.
# Idempotent: does nothing when everything is present; runs apt-get only
# for what is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ make pkg-config ccache ca-certificates
  libboost-dev libsimdjson-dev libsqlite3-dev libssl-dev zlib1g-dev
  libnftables-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  nftables iptables iproute2 sqlite3 openssl curl
  chromium fonts-wqy-microhei
  systemd dpkg-dev lintian binutils socat jq
)

# --clang: also the compiler and runtime of the fuzz and lock-analysis build.
# --no-ui: only the Debian packages, without the browser client's npm tools
# (packages are built from the committed web/, so `make package` works
# without the npm registry).
if [[ "${1:-}" == "--clang" ]]; then
  PACKAGES=(clang-19 libclang-rt-19-dev)
  SKIP_UI=1
elif [[ "${1:-}" == "--no-ui" ]]; then
  SKIP_UI=1
fi

# The browser client's pinned build and test tools, installed again only when
# ui/package-lock.json changed since the last install.
ui_deps() {
  local ui
  [[ -z "${SKIP_UI:-}" ]] || return 0
  ui="$(cd "$(dirname "$0")/.." && pwd)/ui"
  [[ -f "$ui/package-lock.json" ]] || return 0
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm not found; the browser client tests need Node.js 20 and npm" >&2
    return 0
  fi
  if ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.ferrymesh-lock"; then
    (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$ui/package-lock.json" "$ui/node_modules/.ferrymesh-lock"
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  ui_deps
  exit 0
fi

echo "install-deps: missing packages: ${missing[*]}" >&2
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: not root; run this and try again:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
ui_deps
