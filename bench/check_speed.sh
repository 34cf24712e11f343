#!/bin/sh
# Package check speed against sha256sum on the same file, in the same run,
# held to two CPUs. Builds an optimised tree (no sanitizers) unless BUILD_DIR
# points at one. Not a test: it prints ratios (higher is faster).
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC/build/package-bench}
SIZE_MIB=${SIZE_MIB:-256}
CPUS=${CPUS:-0,1}
REPEAT=${REPEAT:-3}

if [ ! -x "$BUILD_DIR/package_check_bench" ] || [ ! -x "$BUILD_DIR/mkpackage" ]; then
    cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_SANITIZE=OFF \
        -DUPDATE_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD_DIR" --target package_check_bench mkpackage >/dev/null
fi

WORK=$(mktemp -d /tmp/check_speed.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM

head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$WORK/image"
"$BUILD_DIR/mkpackage" build -o "$WORK/Program.bin" --inner BENCH --tag '' --pub R1022P15 \
    --compat BENCH --program "$WORK/image"
rm -f "$WORK/image"
PKG=$WORK/Program.bin
cat "$PKG" > /dev/null

now() { date +%s.%N; }

# Best of REPEAT wall-clock runs of a shell command line.
best_of() {
    best=""
    i=0
    while [ "$i" -lt "$REPEAT" ]; do
        t0=$(now)
        taskset -c "$CPUS" sh -c "$1" > /dev/null
        t1=$(now)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then
            best=$t
        fi
        i=$((i + 1))
    done
    echo "$best"
}

bench() {
    taskset -c "$CPUS" "$BUILD_DIR/package_check_bench" "$PKG" "$1" "$REPEAT" 2>/dev/null
}

T_SHA=$(best_of "sha256sum '$PKG'")
T_CAT=$(best_of "cat '$PKG'")
T_CRC=$(bench crc)
T_DIG=$(bench digest)
T_FULL=$(bench full)
T_PCRC=$(bench plain-crc)
T_PDIG=$(bench plain-digest)
T_PFULL=$(bench plain-full)

ratio() { awk -v s="$T_SHA" -v t="$1" 'BEGIN { printf "%.2f", s / t }'; }
mibs() { awk -v m="$SIZE_MIB" -v t="$1" 'BEGIN { printf "%.0f", m / t }'; }

echo "package ${SIZE_MIB} MiB, CPUs $CPUS, best of $REPEAT; ratio = sha256sum time / pass time"
printf '%-34s %9s %8s %7s\n' pass seconds MiB/s ratio
for row in "sha256sum:$T_SHA" "cat > /dev/null:$T_CAT" "CRC pass:$T_CRC" "digest pass:$T_DIG" \
    "full check (CRC then digest):$T_FULL" "reference CRC (byte table):$T_PCRC" \
    "reference digest (1 thread):$T_PDIG" "reference full check:$T_PFULL"; do
    name=${row%:*}
    t=${row##*:}
    printf '%-34s %9.3f %8s %7s\n' "$name" "$t" "$(mibs "$t")" "$(ratio "$t")"
done

PEAK=$( { /usr/bin/time -v taskset -c "$CPUS" "$BUILD_DIR/package_check_bench" "$PKG" full 1 >/dev/null; } 2>&1 |
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
echo "peak memory of a full check: ${PEAK} KiB"
