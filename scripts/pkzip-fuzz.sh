#!/bin/sh
# A short libFuzzer run of the archive reader (not part of CI):
#   scripts/pkzip-fuzz.sh [seconds]   (default 60)
# Configures build-fuzz/ with clang and -DKESTRA_FUZZ=ON (the address and
# undefined-behaviour sanitizers on), builds the target pkzip_reader_fuzz,
# seeds it with the committed corpus fuzz/corpus/ and small archives from
# Info-ZIP zip, Python and pkzip, and runs it. Needs Debian's clang and its
# sanitizer runtimes (clang, libclang-rt-14-dev), which setup.sh installs.
# A case worth keeping goes into fuzz/corpus/, which the tests replay.
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-fuzz"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRA_FUZZ=ON -DKESTRA_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target pkzip_reader_fuzz > /dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/files"
cp "$here"/fuzz/corpus/* "$work/corpus/"
cd "$work/files"
printf 'hello\n' > a.txt; seq 1 300 > b.txt; printf 'x' > c
zip -q "$work/corpus/plain.zip" a.txt b.txt
zip -q -fd "$work/corpus/descriptors.zip" a.txt b.txt
zip -q -fz "$work/corpus/zip64.zip" a.txt c
echo comment | zip -q -z "$work/corpus/plain.zip"
cat b.txt | zip -q - - > "$work/corpus/streamed.zip"
python3 -c "import zipfile
with zipfile.ZipFile('$work/corpus/python.zip','w',zipfile.ZIP_DEFLATED) as z: z.writestr('d/e.txt','data'); z.comment=b'PK\x05\x06'"
if [ -x "$here/build/bin/pkzip" ]; then "$here/build/bin/pkzip" -a "$work/corpus/own.zip" a.txt c > /dev/null; fi
(printf 'MZ-prefix'; cat "$work/corpus/plain.zip") > "$work/corpus/sfx.zip"
cd "$work"
"$build/bin/pkzip_reader_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 corpus 2>&1 | tail -15
