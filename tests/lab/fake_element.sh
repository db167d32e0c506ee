#!/bin/sh
# Stands in for a kavu-element with a live backend in the lab tests: it lists --linux in its
# help, hashes a password the way the lab asks, and as an element prints where it listens,
# its host name and its arguments, then waits to be stopped.
case "$1" in
  --help) echo "  --linux    trace the network of this host's kernel"; exit 0 ;;
  --hash-password) read -r secret; echo "user $2 hash-of-${#secret}-characters"; exit 0 ;;
esac
echo "listening on $3"
echo "hostname $(cat /proc/sys/kernel/hostname)"
echo "args $*"
exec sleep 600
