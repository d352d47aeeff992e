#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing, through sudo
# when not run as root. Does nothing (and needs no network) when all are there.
set -euo pipefail
# One at a time: CI runs the scripts that call this side by side, and apt
# takes no second caller.
exec 9<"$0"
flock 9

missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "Please install as root: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
