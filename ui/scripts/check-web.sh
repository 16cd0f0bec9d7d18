#!/usr/bin/env bash
# Fails when a fresh build of the browser client differs from the committed
# web/ directory (run `make web` and commit the result).
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cd "$ui"
FM_WEB_OUT="$out/web" npx --no-install vite build --logLevel error
if ! diff -r "$ui/../web" "$out/web"; then
  echo "check-web: web/ is not the build of ui/; run 'make web' and commit web/" >&2
  exit 1
fi
echo "check-web: web/ matches a fresh build"
