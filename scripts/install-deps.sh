#!/bin/sh
# Installs every Debian package that building, testing and running need.
# Does nothing when they are all present; uses sudo only when not root.
set -eu

packages="g++ cmake ninja-build pkg-config git
qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev
libre2-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
libgtest-dev libgmock-dev libcpp-httplib-dev
fonts-dejavu-core fonts-noto-color-emoji xvfb xauth xorriso util-linux xdg-utils"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
else
  as_root="sudo"
fi
echo "Installing:$missing"
$as_root apt-get update
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y --no-install-recommends $missing
