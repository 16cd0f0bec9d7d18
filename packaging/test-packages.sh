#!/usr/bin/env bash
# Builds both .deb packages from this build's programs with CPack and checks
# what dpkg-deb reports: names, version, declared dependencies, maintainer
# scripts and conffiles, and the exact file list with modes and owners; then
# runs lintian on each, whose errors fail the test (its warnings are shown).
# With FERRYMESH_PACKAGE_INSTALL_TEST=1 (root, on a machine where neither
# package nor /var/lib/ferrymesh exists) it also installs, removes and purges
# them and undoes everything it created.
# Usage: test-packages.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2

for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

cpack --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log"
  exit 1
}

# The Debian version is the program's version with "~" before a pre-release.
prog_version=$("$build/ferrymesh-panel" -version | awk '{print $2}')
deb_version="${prog_version/-/\~}-1"
arch=$(dpkg --print-architecture)

for pkg in ferrymesh-panel ferrymesh-agent; do
  deb="$tmp/${pkg}_${deb_version}_${arch}.deb"
  if [[ ! -f "$deb" ]]; then
    bad "$pkg: no $(basename "$deb") among: $(ls "$tmp"/*.deb 2>/dev/null | xargs -n1 basename | tr '\n' ' ')"
    continue
  fi
  field() { dpkg-deb -f "$deb" "$1"; }
  [[ "$(field Package)" == "$pkg" ]] || bad "$pkg: Package is $(field Package)"
  [[ "$(field Version)" == "$deb_version" ]] || bad "$pkg: Version is $(field Version)"
  [[ "$(field Architecture)" == "$arch" ]] || bad "$pkg: Architecture is $(field Architecture)"

  # Dependencies: one name per line, version constraints dropped.
  depends=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | sort -u)
  has_dep() { grep -qx -- "$1" <<<"$depends"; }
  # Both programs speak HTTP(S) as clients through their own client on
  # OpenSSL (the panel for its alert deliveries); libcurl is linked by neither.
  expect_deps=(libc6 libstdc++6 libssl3)
  absent_deps=(libcurl4 libcurl3-gnutls)
  if [[ $pkg == ferrymesh-panel ]]; then
    expect_deps+=(libsqlite3-0)
    absent_deps+=(nftables)
  else
    expect_deps+=(nftables)
    absent_deps+=(libsqlite3-0)
  fi
  for d in "${expect_deps[@]}"; do has_dep "$d" || bad "$pkg: Depends lacks $d (has: $(echo $depends))"; done
  for d in "${absent_deps[@]}"; do has_dep "$d" && bad "$pkg: Depends has $d"; done

  # Control members: executable maintainer scripts and the conffile.
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$tmp/ctrl"
  for s in postinst prerm postrm; do
    grep -Eq "^-rwxr-xr-x .* \./$s$" "$tmp/ctrl" || bad "$pkg: no executable $s: $(cat "$tmp/ctrl")"
  done
  dpkg-deb -I "$deb" conffiles >"$tmp/conffiles"
  [[ "$(cat "$tmp/conffiles")" == "/etc/default/$pkg" ]] || bad "$pkg: conffiles: $(cat "$tmp/conffiles")"
  dpkg-deb -e "$deb" "$tmp/$pkg.control"
  for s in postinst prerm postrm; do
    sh -n "$tmp/$pkg.control/$s" || bad "$pkg: $s is not valid sh"
    # Starting and stopping go through deb-systemd-invoke (policy-rc.d).
    if grep -nE 'systemctl +(--system +)?(start|stop|restart|try-restart|reload|enable|disable)' \
      "$tmp/$pkg.control/$s"; then
      bad "$pkg: $s calls systemctl for what deb-systemd-invoke or deb-systemd-helper does"
    fi
  done

  # Files: "mode owner/group path" for every regular file and link, all
  # owned by root; directories are not listed.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$tmp/$pkg.files"
  prog=${pkg#ferrymesh-}
  {
    echo "-rwxr-xr-x root/root ./usr/bin/$pkg"
    echo "-rw------- root/root ./etc/default/$pkg"
    echo "-rw-r--r-- root/root ./lib/systemd/system/$pkg.service"
    echo "-rw-r--r-- root/root ./usr/share/doc/$pkg/README"
    echo "-rw-r--r-- root/root ./usr/share/doc/$pkg/copyright"
    echo "-rw-r--r-- root/root ./usr/share/doc/$pkg/changelog.Debian.gz"
    echo "-rw-r--r-- root/root ./usr/share/lintian/overrides/$pkg"
    echo "-rw-r--r-- root/root ./usr/share/man/man1/$pkg.1.gz"
    if [[ $prog == agent ]]; then
      echo "-rw-r--r-- root/root ./usr/lib/sysctl.d/60-ferrymesh-agent.conf"
    fi
    if [[ $prog == panel ]]; then
      (cd "$src/web" && find . -type f | sed 's#^\./##') | while read -r f; do
        echo "-rw-r--r-- root/root ./usr/share/ferrymesh/web/$f"
      done
    fi
  } | sort >"$tmp/$pkg.want"
  if ! diff -u "$tmp/$pkg.want" "$tmp/$pkg.files" >"$tmp/$pkg.diff"; then
    bad "$pkg: file list differs (- expected, + packaged):"
    cat "$tmp/$pkg.diff"
  fi
  # The data directories belong to no package, so dpkg never removes them.
  dpkg-deb -c "$deb" | grep -q '/var/lib' && bad "$pkg: ships something under /var/lib"
  echo "ok: $pkg $deb_version ($(stat -c %s "$deb") bytes) Depends: $(field Depends)"

  # lintian: errors fail the test; warnings and overrides are listed. It
  # refuses nothing for running as root, but says so: keep that line out.
  if lintian --fail-on error --display-level '>=warning' --show-overrides "$deb" \
    >"$tmp/$pkg.lintian" 2>&1; then
    echo "ok: $pkg: lintian reports no error"
  else
    bad "$pkg: lintian reports errors:"
  fi
  grep -v 'running with root privileges' "$tmp/$pkg.lintian" | sed "s/^/  lintian: /"
done

# Purging the panel must never remove its database: its postrm has no
# command that deletes under /var/lib/ferrymesh.
if grep -nE '(rm|rmdir|find|unlink).*/var/lib/ferrymesh([^-]|$)' \
  "$tmp/ferrymesh-panel.control/postrm" "$tmp/ferrymesh-panel.control/prerm"; then
  bad "ferrymesh-panel maintainer scripts delete under /var/lib/ferrymesh"
fi

if [[ "${FERRYMESH_PACKAGE_INSTALL_TEST:-}" == 1 && $fail == 0 ]]; then
  "$src/packaging/test-install.sh" "$tmp/ferrymesh-panel_${deb_version}_${arch}.deb" \
    "$tmp/ferrymesh-agent_${deb_version}_${arch}.deb" || fail=1
fi
exit $fail
