#!/bin/sh
# The first command on a machine that may lack make (a minimal Debian has
# none): installs make, then runs `make demo`, which installs the rest, builds
# the module and runs the demo. Arguments go to make instead, e.g.
# `sh scripts/setup.sh test JOBS=2`; variables alone (`sh scripts/setup.sh
# JOBS=2`) still run the demo, make's default target.
set -eu
cd "$(dirname "$0")/.."

if ! command -v make >/dev/null 2>&1; then
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "make is not installed: install it with the system's package manager, then run make demo" >&2
    exit 1
  fi
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "run as root, or install sudo, to install: make" >&2; exit 1; }
    SUDO=sudo
  fi
  echo "installing Debian packages: make"
  $SUDO apt-get update -qq >/dev/null
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make >/dev/null
fi

[ $# -gt 0 ] || set -- demo
exec make "$@"
