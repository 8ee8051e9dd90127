#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing (with sudo when
# not run as root).
#   scripts/install-packages.sh PACKAGE...
set -euo pipefail
missing=()
for package in "$@"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_output="$(mktemp)"
trap 'rm -f "$apt_output"' EXIT

# apt-get with the arguments given. A machine that has just booted may run apt
# itself for some minutes. apt-get waits for the dpkg lock on its own (up to
# ten minutes here), but gives up at once on the locks of the package lists
# and of the download cache: a run that failed on one of those is started
# again until ten minutes have passed. LC_ALL=C keeps apt's messages in the
# English this looks for.
apt_get() {
  local deadline=$((SECONDS + 600))
  while true; do
    local status=0
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C \
      apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 | tee "$apt_output" || status=$?
    [ "$status" -ne 0 ] || return 0
    if ! grep -q "Could not get lock" "$apt_output" || [ "$SECONDS" -ge "$deadline" ]; then
      return "$status"
    fi
    echo "waiting for another apt run to release its lock"
    sleep 5
  done
}

# A mirror that is being updated can fail one download of the lists; the
# next mostly succeeds.
if ! apt_get update -qq; then
  echo "apt-get update failed; trying once more"
  sleep 10
  apt_get update -qq
fi
apt_get install -y -qq "${missing[@]}"
