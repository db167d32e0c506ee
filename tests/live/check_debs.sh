#!/usr/bin/env bash
# Unpacks the project's Debian packages (tests/packaging/build_debs.sh made them) into a
# fresh root (dpkg -x), and starts the command of the element's systemd unit from that root:
# in a network namespace of its own, with throw-away TLS material and credentials where
# systemd would put them (CREDENTIALS_DIRECTORY). Then traces a flow through it with the
# unpacked tool.
#   check_debs.sh DEBS_DIR
set -euo pipefail
# A full release build and a fresh Debian root: make test runs these (KAVU_DEBIAN_TESTS=1), a
# plain ctest skips them (77).
[ "${KAVU_DEBIAN_TESTS:-0}" = 1 ] || { echo "skipped: set KAVU_DEBIAN_TESTS=1 (make test does)"; exit 77; }
debs_dir=$1
work=$(mktemp -d /tmp/kvl-debs-XXXXXX)
ns=kvl-debs-$$
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
for deb in "$debs_dir"/libkavu-pathtrace1_*.deb "$debs_dir"/kavu-pathtrace_*.deb "$debs_dir"/kavu-element_*.deb; do
  dpkg -x "$deb" "$root"
  echo "$(dpkg-deb -f "$deb" Package): depends on $(dpkg-deb -f "$deb" Depends)"
done
for f in usr/bin/kavu-element usr/bin/kavu-pathtrace lib/systemd/system/kavu-element.service; do
  [ -e "$root/$f" ] || { echo "the packages lack /$f"; exit 1; }
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
ls "$root/usr/lib/$multiarch"/libkavu_pathtrace.so.1 "$root/usr/lib/$multiarch"/libkavu_core.so.1 >/dev/null
dpkg-deb -f "$debs_dir"/kavu-element_*.deb Depends | grep -q libkavu-pathtrace1 || { echo "the element does not depend on the libraries"; exit 1; }
# Installed, the programs find the libraries on the system's path; unpacked here, through
# LD_LIBRARY_PATH.
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch

unit=$root/lib/systemd/system/kavu-element.service
for line in AmbientCapabilities=CAP_NET_RAW CapabilityBoundingSet=CAP_NET_RAW NoNewPrivileges=yes; do
  grep -qx "$line" "$unit" || { echo "the unit lacks $line"; exit 1; }
done

# What LoadCredential= would hand the service.
creds=$work/credentials
mkdir -p "$creds"
ssl() { openssl "$@" >/dev/null 2>&1; }
ssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$creds/ca.key" -out "$creds/ca.crt" \
  -subj /CN=kavu-test-ca -days 1
ssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$creds/element.key" -out "$work/element.csr" \
  -subj /CN=kavu-element
printf 'subjectAltName=DNS:kavu-element\n' >"$work/san"
ssl x509 -req -in "$work/element.csr" -CA "$creds/ca.crt" -CAkey "$creds/ca.key" -CAcreateserial \
  -out "$creds/element.crt" -days 1 -extfile "$work/san"
token=package-test-token-$$
printf '%s\n' "peer-$token" >"$creds/peer-token"  # the peers' own token, none of the users'
printf '%s\n' "$token" | "$root/usr/bin/kavu-element" --hash-password peer | sed 's/^user /token /' >"$creds/credentials"

# The unit's command, with the packaged programs from the fresh root.
command=$(sed -n 's/^ExecStart=//p' "$unit")
command=${command//\/usr\/bin\//$root/usr/bin/}
ip netns add "$ns"
ip -n "$ns" link set lo up
CREDENTIALS_DIRECTORY=$creds ip netns exec "$ns" sh -c "exec $command" >"$work/stdout" 2>"$work/stderr" &
pid=$!
# Until it says it listens, or has exited without saying so.
until grep -q '^listening on' "$work/stdout"; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^listening on' "$work/stdout" || { echo "the unit's command did not start:"; cat "$work/stderr"; exit 1; }

answer=$(KAVU_TOKEN=$token ip netns exec "$ns" "$root/usr/bin/kavu-pathtrace" --element 127.0.0.1:50051 \
  --tls-ca "$creds/ca.crt" --tls-server-name kavu-element --format json 127.0.0.1:40000 127.0.0.1:443) || {
  echo "the installed tool could not trace through the installed element"; cat "$work/stderr"; exit 1; }
grep -q '"route_status": "OK"' <<<"$answer" || { echo "unexpected answer: $answer"; exit 1; }
echo "installed element answered: $(grep -c '"hostname"' <<<"$answer") hop(s)"
