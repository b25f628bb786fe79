#!/bin/bash
# Start-up cost and the time of one edit, pkzip against Info-ZIP zip, on a
# ~1 MB archive of 40 members and on one of 2,000 small members. Each figure
# is the best of several rounds, the programs alternating within each round,
# measured in a folder on disk and in one on tmpfs. Not part of CI.
#   bench/pkzip-bench.sh [build-dir] [runs] [rounds]    (defaults: build, 100, 5)
# and the same two edits of a 20 MB archive of 20 stored members; and three
# edits (-d, -a, -z) of a 0.7 MB and the 20 MB archive as three runs and as one --ops run.
# Environment:
#   PKZIP_BENCH_FOLDERS   the folders to measure in (default: the build dir's, and /dev/shm)
#   PKZIP_BENCH_OTHER     another pkzip to measure side by side (an older build, say)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
pkzip=$build/bin/pkzip
runs=${2:-100}
rounds=${3:-5}
folders=${PKZIP_BENCH_FOLDERS:-"$build /dev/shm"}
other=${PKZIP_BENCH_OTHER:-}
unset KESTRA_DOS_CLOCK_OFFSET KESTRA_FOLDER_FLUSH

# Prints the mean wall time per run of a command line, in microseconds.
mean() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do eval "$1"; done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
}

# The cases: a label and a command line with $P for the pkzip measured.
# Lines of zip stand beside them; "-" where a case has no zip line.
cases=(
    "start-up: --help|\"\$P\" --help >/dev/null|zip -h >/dev/null"
    "cp + -d one member|cp BASE.ZIP W.ZIP; \"\$P\" -d W f17.dat >/dev/null|cp BASE.ZIP W.ZIP; zip -q -d W.ZIP f17.dat"
    "-z comment (two runs)|\"\$P\" -z W2 < ca >/dev/null; \"\$P\" -z W2 < cb >/dev/null|zip -q -z W2.ZIP < ca; zip -q -z W2.ZIP < cb"
    "cp + -a one 25 KB file|cp BASE.ZIP W.ZIP; \"\$P\" -a W m/f02.dat >/dev/null|cp BASE.ZIP W.ZIP; zip -q -j W.ZIP m/f02.dat"
    "-z, 2,000 members (two runs)|\"\$P\" -z MANY < ca >/dev/null; \"\$P\" -z MANY < cb >/dev/null|zip -q -z MANY.ZIP < ca; zip -q -z MANY.ZIP < cb"
    "-z, caller flushes the folder (two runs)|KESTRA_FOLDER_FLUSH=caller \"\$P\" -z W2 < ca >/dev/null; KESTRA_FOLDER_FLUSH=caller \"\$P\" -z W2 < cb >/dev/null|-"
    "-z, 20 MB archive (two runs)|\"\$P\" -z BIG < ca >/dev/null; \"\$P\" -z BIG < cb >/dev/null|zip -q -z BIG.ZIP < ca; zip -q -z BIG.ZIP < cb"
    "cp + -d, -a, -z, 0.7 MB: three runs|cp MID.ZIP WM.ZIP; \"\$P\" -d WM f17.dat >/dev/null; \"\$P\" -a WM m/f22.dat >/dev/null; \"\$P\" -z WM < ca >/dev/null|cp MID.ZIP WM.ZIP; zip -q -d WM.ZIP f17.dat; zip -q -j WM.ZIP m/f22.dat; zip -q -z WM.ZIP < ca"
    "cp + -d, -a, -z, 0.7 MB: one --ops run|cp MID.ZIP WM.ZIP; \"\$P\" --ops WM -d 1 f17.dat -a 1 m/f22.dat --from ca -z 0 >/dev/null|-"
    "cp + -d, -a, -z, 20 MB: three runs|cp BIG.ZIP WB.ZIP; \"\$P\" -d WB big03.bin >/dev/null; \"\$P\" -a WB m/f02.dat >/dev/null; \"\$P\" -z WB < ca >/dev/null|cp BIG.ZIP WB.ZIP; zip -q -d WB.ZIP big03.bin; zip -q -j WB.ZIP m/f02.dat; zip -q -z WB.ZIP < ca"
    "cp + -d, -a, -z, 20 MB: one --ops run|cp BIG.ZIP WB.ZIP; \"\$P\" --ops WB -d 1 big03.bin -a 1 m/f02.dat --from ca -z 0 >/dev/null|-"
    "baseline: cp of the archive|cp BASE.ZIP W.ZIP|-"
    "baseline: cp of the 0.7 MB archive|cp MID.ZIP WM.ZIP|-"
    "baseline: cp of the 20 MB archive|cp BIG.ZIP WB.ZIP|-"
)

for parent in $folders; do
    work=$(mktemp -d "$parent/pkzip-bench-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    cd "$work"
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
import zipfile
with zipfile.ZipFile('BIG.ZIP', 'w', zipfile.ZIP_STORED) as z:
    for i in range(20):
        z.writestr(f'big{i:02d}.bin', random.randbytes(1 << 20))
with zipfile.ZipFile('MANY.ZIP', 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(2000):
        z.writestr(f'dir/member{i:05d}.txt', f'member {i}\n' * 20)
PY
    (cd m && zip -q ../BASE.ZIP ./* && zip -q ../MID.ZIP f0*.dat f1*.dat)
    cp BASE.ZIP W2.ZIP
    printf 'comment A' > ca; printf 'comment B' > cb
    echo "== $(df -T . | awk 'NR == 2 {print $2}') ($parent): $(stat -c %s BASE.ZIP) bytes in 40 members, $(stat -c %s MID.ZIP) in 20;" \
         "2,000 members in $(stat -c %s MANY.ZIP) bytes; best of $rounds rounds of $runs runs, in microseconds per run"
    header="case"
    contenders=("pkzip|$pkzip")
    [[ -n $other ]] && contenders+=("other pkzip|$other")
    contenders+=("zip|")
    printf '%-42s' "case"
    for c in "${contenders[@]}"; do printf '%14s' "${c%%|*}"; done
    echo
    for entry in "${cases[@]}"; do
        IFS='|' read -r label line zipline <<<"$entry"
        declare -A best=()
        for ((round = 0; round < rounds; round++)); do
            for c in "${contenders[@]}"; do
                name=${c%%|*}
                P=${c#*|}
                if [[ $name == zip ]]; then cmd=$zipline; else cmd=$line; fi
                [[ $cmd == - ]] && continue
                # A pkzip without the one-run form of several operations has no figure for it.
                if [[ $cmd == *--ops* ]] && ! "$P" --help 2>/dev/null | grep -q -- '--ops'; then continue; fi
                t=$(mean "$cmd")
                if [[ -z ${best[$name]:-} || $t -lt ${best[$name]} ]]; then best[$name]=$t; fi
            done
        done
        printf '%-42s' "$label"
        for c in "${contenders[@]}"; do printf '%14s' "${best[${c%%|*}]:--}"; done
        echo
        unset best
    done
    cd /
    rm -rf "$work"
    trap - EXIT
done
