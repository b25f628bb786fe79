#!/usr/bin/env bash
# Builds the Debian package in build-package/, has lintian judge it (any
# error or warning fails), unpacks it into a scratch root and runs a batch
# from there over archives made by Info-ZIP zip, checked with unzip: the
# package holds what an install needs, declares the shared libraries it uses
# (zlib among them), its kestra finds its companions, and its bash completion
# loads and completes kestra's options.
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
  ./usr/share/bash-completion/completions/kestra
  ./usr/share/doc/kestra/README.md
  ./usr/share/doc/kestra/changelog.gz
  ./usr/share/doc/kestra/copyright
  ./usr/share/lintian/overrides/kestra
  ./usr/share/man/man1/kestra-shell.1.gz
  ./usr/share/man/man1/kestra.1.gz
  ./usr/share/man/man1/pkzip.1.gz
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ $files == "$(printf '%s\n' "${expected[@]}" | sort)" ]] || fail "unexpected contents:"$'\n'"$files"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Every tag lintian knows, the pedantic and informational ones too, is shown
# (with the overrides the package carries and their reasons); an error or a
# warning fails the check. The temporary files it leaves behind go into the
# scratch folder.
command -v lintian >/dev/null || fail "lintian is missing (./setup.sh installs it)"
mkdir "$scratch/lintian-tmp"
lintian_status=0
TMPDIR="$scratch/lintian-tmp" lintian --pedantic --display-info --show-overrides --fail-on error,warning "$deb" \
  >build-package/lintian.log 2>&1 || lintian_status=$?
sed 's/^/lintian: /' build-package/lintian.log
((lintian_status == 0)) || fail "lintian rejects $deb (status $lintian_status)"
! grep -q '^[EW]: ' build-package/lintian.log || fail "lintian gives an error or a warning"

dpkg -x "$deb" "$scratch/root"

# Compressed as Debian keeps them: gzip -9 with no name nor time in the header.
for page in kestra kestra-shell pkzip; do
  gz="$scratch/root/usr/share/man/man1/$page.1.gz"
  cmp -s <(gzip -dc "$gz") "man/$page.1" || fail "$page.1.gz is not man/$page.1"
  cmp -s "$gz" <(gzip -9nc "man/$page.1") || fail "$page.1.gz is not compressed by gzip -9n"
done
cmp -s <(gzip -dc "$scratch/root/usr/share/doc/kestra/changelog.gz") packaging/changelog ||
  fail "changelog.gz is not packaging/changelog"

# The completion loads by itself in a plain bash and completes an option, an
# option's file, and a folder.
completion="$scratch/root/usr/share/bash-completion/completions/kestra"
mkdir -p "$scratch/complete/some folder" && touch "$scratch/complete/notes.cmt"
completed=$(cd "$scratch/complete" && bash --norc --noprofile -c '
  source "$1" && complete -p kestra || exit 1
  try() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestra; printf "%s|" "${COMPREPLY[@]}"; echo; }
  try kestra --dry
  try kestra --comment no
  try kestra so' bash "$completion") || fail "the bash completion does not load: $completed"
[[ $completed == "complete -F _kestra kestra"$'\n'"--dry-run|"$'\n'"notes.cmt|"$'\n'"some folder|" ]] ||
  fail "the bash completion completes wrongly:"$'\n'"$completed"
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
