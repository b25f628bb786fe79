#!/bin/bash
# Start-up cost and the time to rewrite a ~1 MB, 40-member archive, pkzip
# against Info-ZIP zip. Not part of CI.
#   bench/pkzip-bench.sh [build-dir] [runs]   (defaults: build, 200)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
pkzip=$(cd "${1:-$here/build}" && pwd)/bin/pkzip
runs=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# 40 members, about 1 MB in all: half text, half incompressible.
python3 - <<'PY'
import os, random
random.seed(7)
os.mkdir('m')
for i in range(40):
    with open(f'm/f{i:02d}.dat', 'wb') as f:
        if i % 2:
            f.write(random.randbytes(36000))
        else:
            f.write(''.join(f'line {random.randint(0, 10**9)}\n' for _ in range(5000)).encode()[:80000])
PY
(cd m && zip -q ../BASE.ZIP ./*)
printf 'comment A' > ca; printf 'comment B' > cb
echo "archive: $(stat -c %s BASE.ZIP) bytes, $(zipinfo -1 BASE.ZIP | wc -l) members; $runs runs each"

# Prints the mean wall time per run of a command line, in milliseconds.
measure() {
    local label=$1; shift
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do eval "$@"; done
    end=$(date +%s%N)
    printf '%-44s %8.3f ms\n' "$label" "$(echo "($end - $start) / $runs / 1000000" | bc -l)"
}

cp BASE.ZIP W.ZIP
measure "baseline: /bin/true"                       '/bin/true'
measure "start-up: pkzip --help"                    '"$pkzip" --help >/dev/null'
measure "start-up: zip -h"                          'zip -h >/dev/null'
measure "no-op: pkzip -d (nothing matches)"         '"$pkzip" -d W nomatch >/dev/null 2>&1 || true'
measure "baseline: cp of the archive"               'cp BASE.ZIP W.ZIP'
measure "cp + pkzip -d one member"                  'cp BASE.ZIP W.ZIP; "$pkzip" -d W f17.dat >/dev/null'
measure "cp + zip -d one member"                    'cp BASE.ZIP W.ZIP; zip -q -d W.ZIP f17.dat'
cp BASE.ZIP W.ZIP
measure "pkzip -z (comment replaced)"               '"$pkzip" -z W < ca >/dev/null; "$pkzip" -z W < cb >/dev/null' 
measure "zip -z (comment replaced)"                 'zip -q -z W.ZIP < ca; zip -q -z W.ZIP < cb'
echo "(the -z lines are two runs each)"
measure "cp + pkzip -a one 25 KB file"              'cp BASE.ZIP W.ZIP; "$pkzip" -a W m/f02.dat >/dev/null'
measure "cp + zip -a one 25 KB file (zip -j)"       'cp BASE.ZIP W.ZIP; zip -q -j W.ZIP m/f02.dat'
