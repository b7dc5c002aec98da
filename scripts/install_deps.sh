#!/usr/bin/env bash
# Installs the Debian packages the build needs and a fresh Debian 12 or 13
# machine may lack. Idempotent and quiet when nothing is missing; runs as root,
# or through sudo otherwise. Python packages are not installed here: the
# Makefile puts them into the project's virtual environment, never into the
# system interpreter.
set -euo pipefail
PYTHON=${PYTHON:-python3}

debs=(g++ cmake ninja-build ccache
      libeigen3-dev libtbb-dev libspdlog-dev libfmt-dev zlib1g-dev libzip-dev libgtest-dev)

# Headers, venv and pip support are Debian packages only for Debian's own
# interpreter (or when there is no python3 yet); another interpreter first on
# PATH (pyenv, CI images) brings its own.
py_prefix=$("$PYTHON" -c 'import sys; print(sys.base_prefix)' 2>/dev/null || true)
if [ -z "$py_prefix" ] || [ "$py_prefix" = /usr ]; then
  debs+=(python3 python3-dev python3-venv python3-pip)
fi

# Elsewhere than on Debian the packages above come from the system's own manager.
missing=()
command -v dpkg-query >/dev/null 2>&1 || debs=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "run as root, or install sudo, to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
  fi
  "${SUDO[@]}" apt-get update -qq >/dev/null
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# An interpreter that is not Debian's must itself be able to make a venv and
# build an extension against its headers.
if ! "$PYTHON" -c 'import ensurepip, venv, os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' 2>/dev/null; then
  echo "$PYTHON cannot create a virtual environment or lacks its headers (Python.h); install them for this interpreter" >&2
  exit 1
fi
