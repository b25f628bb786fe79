#!/usr/bin/env bash
# What kestra-shell costs per command: the time from its start to the
# hand-over to the program it runs, and the same in a folder of many
# archives (the lookup probes names, it never scans the folder), and the
# time of the built-in dir there.
#
#   bench/shell-startup.sh [build-dir] [runs]
set -euo pipefail

build=${1:-build}
runs=${2:-1000}
shell="$(cd "$build/bin" && pwd)/kestra-shell"
[[ -x $shell ]] || { echo "no $shell; build the kestra-shell target first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program handed over to: a static do-nothing, so that what is measured
# on top of it is kestra-shell alone.
printf 'int main(void){return 0;}\n' > "$work/nothing.c"
cc -O2 -static "$work/nothing.c" -o "$work/nothing"
mkdir "$work/empty" "$work/many"
for i in $(seq 1 10000); do : > "$work/many/Archive number $i.zip"; done

# Mean wall time of one run in microseconds, over $runs runs, the program
# started with PATH=$searchPath.
searchPath=$PATH
mean_us() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do PATH=$searchPath "$@"; done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
}

cd "$work/empty"
direct=$(mean_us "$work/nothing")
through=$(mean_us "$shell" /C "$work/nothing")
searched=$(searchPath="$work" mean_us "$shell" /C nothing)
cd "$work/many"
searchedMany=$(searchPath="$work" mean_us "$shell" /C nothing)
dirMany=$(runs=20 mean_us "$shell" /C "dir > jxqrtemp.fil")

echo "runs per figure:                          $runs"
echo "static do-nothing started directly:       ${direct} us"
echo "the same through kestra-shell (by path):  ${through} us  (+$((through - direct)) us)"
echo "through kestra-shell, found on PATH:      ${searched} us  (+$((searched - direct)) us)"
echo "the same in a folder of 10000 archives:   ${searchedMany} us  (+$((searchedMany - direct)) us)"
echo "dir > jxqrtemp.fil of 10000 archives:     ${dirMany} us"

if command -v perf > /dev/null && perf stat -e task-clock true > /dev/null 2>&1; then
    cd "$work/empty"
    echo
    echo "perf stat, $runs runs each (task-clock includes exec and page faults):"
    perf stat -r "$runs" "$work/nothing" 2>&1 | grep -E 'task-clock|elapsed' | sed 's/^/  direct:  /'
    perf stat -r "$runs" "$shell" /C "$work/nothing" 2>&1 | grep -E 'task-clock|elapsed' | sed 's/^/  shell:   /'
fi
