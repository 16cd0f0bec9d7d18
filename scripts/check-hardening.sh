#!/usr/bin/env bash
# Reads the headers of built programs with readelf and fails when one lost
# its hardening: a position-independent executable, full RELRO (a GNU_RELRO
# segment and symbols bound at start), the stack protector's
# __stack_chk_fail and at least one fortified libc call (__*_chk).
# Usage: check-hardening.sh <program>...
set -uo pipefail
command -v readelf >/dev/null || { echo "FAIL: readelf is missing (binutils)"; exit 1; }
fail=0
for prog in "$@"; do
  name=$(basename "$prog")
  bad() {
    echo "FAIL: $name: $*"
    fail=1
  }
  [[ -f $prog ]] || { bad "no such file: $prog"; continue; }
  header=$(readelf -h -W "$prog") || { bad "readelf cannot read it"; continue; }
  segments=$(readelf -l -W "$prog")
  dynamic=$(readelf -d -W "$prog")
  imports=$(readelf --dyn-syms -W "$prog" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')

  grep -Eq 'Type: +DYN' <<<"$header" || bad "not position-independent ($(grep -E 'Type:' <<<"$header" | xargs))"
  grep -Eq 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || bad "no PIE flag in the dynamic section"
  grep -q 'GNU_RELRO' <<<"$segments" || bad "no GNU_RELRO segment (link with -z relro)"
  grep -Eq '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    bad "symbols are bound lazily (link with -z now)"
  grep -qx '__stack_chk_fail' <<<"$imports" || bad "no __stack_chk_fail import (-fstack-protector-strong)"
  fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$imports" | grep -v '^__stack_chk_fail$' | head -3 | xargs)
  [[ -n $fortified ]] || bad "no fortified __*_chk import (-D_FORTIFY_SOURCE=2 with optimisation)"
  [[ $fail == 0 ]] && echo "ok: $name: PIE, full RELRO, stack protector, fortified ($fortified)"
done
exit $fail
