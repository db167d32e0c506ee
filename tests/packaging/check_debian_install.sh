#!/usr/bin/env bash
# Installs the packages that build_debs.sh made with apt-get into a fresh Debian root (a
# minimal bookworm made once by debootstrap and kept in KAVU_DEBIAN_ROOT, each run on an
# overlay of its own that is removed afterwards), and there: runs the tool on the built-in
# network, starts the element and traces through it with the tool, with the Python module
# and with a C program built against the -dev package with pkg-config; and checks the
# element's systemd unit with systemd-analyze verify.
#   check_debian_install.sh DEBS_DIR
set -euo pipefail
# A full release build and a fresh Debian root: make test runs these (KAVU_DEBIAN_TESTS=1), a
# plain ctest skips them (77).
[ "${KAVU_DEBIAN_TESTS:-0}" = 1 ] || { echo "skipped: set KAVU_DEBIAN_TESTS=1 (make test does)"; exit 77; }
debs=$1
cache=${KAVU_DEBIAN_ROOT:-/var/tmp/kavu-debian-root}
base=$cache/base
mkdir -p "$cache"

binds() { # ROOT mount|umount
  local r=$1 d
  if [ "$2" = mount ]; then
    for d in proc sys dev dev/pts; do mkdir -p "$r/$d"; mount --bind "/$d" "$r/$d"; done
    cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
  else
    for d in dev/pts dev sys proc; do umount -l "$r/$d" 2>/dev/null || true; done
  fi
}

# The base, once: what a Debian machine has, plus what the checks use (systemd and man-db
# for the unit's check, a C compiler and pkg-config); the packages' own dependencies come with
# apt-get. A base made with another list is made anew.
extras="systemd man-db gcc libc6-dev pkg-config python3"
make_base() {
  local sources=/etc/apt/sources.list.d/debian.sources mirror
  mirror=$(sed -n 's/^URIs: *//p' "$sources" 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || { echo "no Debian mirror in $sources"; return 1; }
  rm -rf "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log"; return 1; }
  cp "$sources" "$base/etc/apt/sources.list.d/"
  rm -f "$base/etc/apt/sources.list"
  binds "$base" mount
  local code=0
  chroot "$base" bash -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -q &&
    apt-get install -y -q --no-install-recommends '"$extras"' &&
    apt-get clean' >>"$cache/debootstrap.log" 2>&1 || code=$?
  binds "$base" umount
  [ $code -eq 0 ] || { tail -n 20 "$cache/debootstrap.log"; return 1; }
  echo "$extras" >"$base.ok"
}
(
  flock 9
  [ "$(cat "$base.ok" 2>/dev/null)" = "$extras" ] || make_base
) 9>"$cache/lock"

top=$(mktemp -d "$cache/run.XXXXXX")
# The run's changes go to a tmpfs: an overlay's upper folder cannot lie on an overlay, as /var/tmp
# does when this runs inside a container or a fresh-machine root.
mkdir -p "$top/rw" "$top/root"
mount -t tmpfs -o size=4g tmpfs "$top/rw"
mkdir -p "$top/rw/upper" "$top/rw/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$top/rw/upper,workdir=$top/rw/work" "$top/root"
cleanup() {
  binds "$top/root" umount
  umount -l "$top/root" 2>/dev/null || true
  umount -l "$top/rw" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT
binds "$top/root" mount
mkdir -p "$top/root/debs"
for deb in "$debs"/*.deb; do
  case $deb in *-dbgsym_*) ;; *) cp "$deb" "$top/root/debs/" ;; esac
done

chroot "$top/root" bash -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -q >/tmp/apt.log 2>&1 &&
  apt-get install -y -q --no-install-recommends ./debs/*.deb >>/tmp/apt.log 2>&1' ||
  { echo "apt-get install of the packages failed:"; tail -n 30 "$top/root/tmp/apt.log"; exit 1; }

chroot "$top/root" bash -euo pipefail -c '
  flow="10.10.1.10:40000 10.20.10.20:443"
  kavu-pathtrace --version
  kavu-pathtrace --example $flow >/tmp/example.txt || { echo "the tool failed on the built-in network"; exit 1; }
  kavu-element --listen unix:/tmp/element.sock --topology /usr/share/kavu/examples/campus.yaml \
    >/tmp/element.log 2>&1 &
  element=$!
  trap "kill $element 2>/dev/null || true" EXIT
  for _ in $(seq 100); do [ -S /tmp/element.sock ] && break; kill -0 $element 2>/dev/null || break; sleep 0.1; done
  [ -S /tmp/element.sock ] || { echo "the installed element did not start:"; cat /tmp/element.log; exit 1; }
  answer=$(kavu-pathtrace --element unix:/tmp/element.sock --connect-timeout 10 --format json $flow)
  grep -q "\"route_status\": \"OK\"" <<<"$answer" || { echo "the tool through the element: $answer"; exit 1; }
  echo "tool through the installed element: route OK"
  python3 - <<PY
import kavu
with kavu.connect("unix:/tmp/element.sock") as element:
    trace = element.trace("10.10.1.10:40000", "10.20.10.20:443", profile="cpu")
    assert trace.to_dict()["route"]["route_status"] == "OK", trace.to_dict()
    print("python module through the installed element:", len(trace.hops), "hops")
PY
  cc -o /tmp/trace_flow /usr/share/kavu/examples/trace_flow.c $(pkg-config --cflags --libs kavu-pathtrace)
  /tmp/trace_flow $flow unix:/tmp/element.sock >/tmp/trace_flow.txt ||
    { echo "the C program built with pkg-config failed"; cat /tmp/trace_flow.txt; exit 1; }
  echo "C program built against the -dev package: $(wc -l </tmp/trace_flow.txt) lines"
  systemd-analyze verify /lib/systemd/system/kavu-element.service
  echo "systemd-analyze verify: the unit is sound"
'
