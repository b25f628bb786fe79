#!/bin/sh
# A short libFuzzer run of the archive reader (not part of CI):
#   bench/pkzip-fuzz.sh [seconds]   (default 60)
# Builds the target with clang, AddressSanitizer and UBSan, seeds it with
# small archives from Info-ZIP zip, Python and pkzip, and runs it.
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$here" \
  "$here/fuzz/pkzip_reader_fuzz.cpp" "$here/pkzip/error.cpp" "$here/pkzip/zip_format.cpp" "$here/pkzip/zip_writer.cpp" \
  "$here/pkzip/member_names.cpp" "$here/dos/cp437.cpp" -lz -o "$work/fuzz"
mkdir "$work/corpus" "$work/files"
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
./fuzz -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 corpus 2>&1 | tail -15
