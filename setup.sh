#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need when any is
# missing, then configures build/ and builds into it:
#   ./setup.sh           the three programs and the demo folder build/demo
#   ./setup.sh --tests   everything, the test binary too
set -euo pipefail
cd "$(dirname "$0")"

targets=(--target programs)
case "${1-}" in
  "") ;;
  --tests) targets=() ;;
  *) echo "usage: ./setup.sh [--tests]" >&2; exit 2 ;;
esac

# clang and its runtimes: CI builds and tests once with clang too, and the
# fuzz target needs it; clang-format: CI checks the code's style; dpkg-dev:
# cpack's Debian package finds its dependencies with dpkg-shlibdeps; lintian:
# scripts/check-package.sh has it judge the package.
packages=(g++ cmake make zlib1g-dev libgtest-dev libgmock-dev zip unzip python3 tmux libarchive-tools 7zip
  clang libclang-rt-14-dev clang-format dpkg-dev lintian)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
