#!/usr/bin/env bash
# Installs the Debian packages that building and testing kavu path-trace needs, and only those
# that are missing. Runs apt-get as root (or through sudo when it is there); never prompts.
set -euo pipefail

# One list per concern in scripts/deps/*.list: package names separated by white space,
# "#" starts a comment.
# With arguments, only the lists they name (install-deps.sh demo reads deps/demo.list).
here="$(cd "$(dirname "$0")" && pwd)"
lists=("$here"/deps/*.list)
if [ $# -gt 0 ]; then
  lists=()
  for name in "$@"; do lists+=("$here/deps/$name.list"); done
fi
packages=()
for list in "${lists[@]}"; do
  while read -r line; do
    line="${line%%#*}"
    for p in $line; do packages+=("$p"); done
  done < "$list"
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing Debian packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo -n)
  else
    echo "error: packages missing (${missing[*]}) and not root; install them with apt-get" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq -o DPkg::Lock::Timeout=600 </dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" </dev/null
