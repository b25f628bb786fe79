#!/usr/bin/env bash
# Builds the Debian package in build-package/, unpacks it into a scratch root
# and runs a batch from there over archives made by Info-ZIP zip, checked
# with unzip: the package holds what an install needs, declares the shared
# libraries it uses (zlib among them), and its kestra finds its companions.
#
#   scripts/check-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DKESTRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-package -j"$(nproc)" >build-package/build.log 2>&1 || { cat build-package/build.log >&2; exit 1; }
rm -f build-package/kestra_*.deb
(cd build-package && cpack -G DEB >cpack.log 2>&1) || { cat build-package/cpack.log >&2; exit 1; }
deb=$(ls build-package/kestra_*.deb)

fail() { echo "check-package: $*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 zlib1g; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == "$library" ]] || fail "Depends lacks $library: $depends"
done

expected=(
  ./usr/bin/kestra
  ./usr/libexec/kestra/kestra-shell
  ./usr/libexec/kestra/pkzip
  ./usr/share/doc/kestra/LICENSE
  ./usr/share/doc/kestra/README.md
  ./usr/share/doc/kestra/copyright
  ./usr/share/man/man1/kestra-shell.1
  ./usr/share/man/man1/kestra.1
  ./usr/share/man/man1/pkzip.1
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ $files == "$(printf '%s\n' "${expected[@]}" | sort)" ]] || fail "unexpected contents:"$'\n'"$files"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch/root"
needed=$(objdump -p "$scratch/root/usr/libexec/kestra/pkzip" | awk '$1 == "NEEDED" {print $2}')
[[ $needed == *libz.so* ]] || fail "pkzip does not use the shared zlib: $needed"

mkdir "$scratch/archives" "$scratch/staging"
(cd "$scratch/staging" && printf 'read me\r\n' > README && printf 'kept\r\n' > KEEP.TXT &&
  zip -q -X ../archives/ONE.ZIP README KEEP.TXT && zip -q -X ../archives/TWO.ZIP KEEP.TXT README)
(cd "$scratch/archives" && printf 'xYREADME\nnn' | env -i PATH=/usr/bin:/bin TZ=UTC "$scratch/root/usr/bin/kestra" >"$scratch/out" 2>&1) ||
  fail "the batch failed:"$'\n'"$(cat "$scratch/out")"
for archive in ONE.ZIP TWO.ZIP; do
  [[ $(zipinfo -1 "$scratch/archives/$archive") == KEEP.TXT ]] || fail "README is still in $archive"
  unzip -tqq "$scratch/archives/$archive" >/dev/null || fail "$archive does not test good"
done
[[ $("$scratch/root/usr/libexec/kestra/kestra-shell" --version) =~ ^kestra-shell\ [0-9.]+$ ]] || fail "kestra-shell --version"
echo "check-package: $deb installs and runs a batch (Depends: $depends)"
