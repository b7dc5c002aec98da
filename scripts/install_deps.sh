#!/usr/bin/env bash
# Installs what the build and tests need and is missing. Idempotent and quiet;
# meant to run as root on Debian 12 or 13.
set -euo pipefail
PYTHON=${PYTHON:-python3}

debs=(libeigen3-dev libtbb-dev libspdlog-dev libfmt-dev zlib1g-dev libzip-dev libgtest-dev ninja-build ccache)
missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

pips=()
"$PYTHON" -c "import nanobind" 2>/dev/null || pips+=(nanobind)
"$PYTHON" -c "import scikit_build_core" 2>/dev/null || pips+=(scikit-build-core)
"$PYTHON" -c "import numpy" 2>/dev/null || pips+=(numpy)
"$PYTHON" -c "import scipy" 2>/dev/null || pips+=(scipy)
"$PYTHON" -c "import pytest" 2>/dev/null || pips+=(pytest)
"$PYTHON" -c "import meshio" 2>/dev/null || pips+=(meshio)
"$PYTHON" -c "import matplotlib" 2>/dev/null || pips+=(matplotlib)
command -v cmake >/dev/null 2>&1 || pips+=(cmake)
command -v ninja >/dev/null 2>&1 || pips+=(ninja)
if [ ${#pips[@]} -gt 0 ]; then
  echo "installing Python packages: ${pips[*]}"
  "$PYTHON" -m pip install -q --root-user-action=ignore "${pips[@]}"
fi
