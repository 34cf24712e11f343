#!/bin/sh
# Package check speed against sha256sum on the same file, in the same run,
# held to two CPUs. Builds an optimised tree (no sanitizers) unless BUILD_DIR
# points at one. Not a test: it prints ratios (higher is faster).
set -eu

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC/build/package-bench}
SIZE_MIB=${SIZE_MIB:-256}
CPUS=${CPUS:-0,1}
REPEAT=${REPEAT:-5}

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

# Wall-clock seconds of one run of a command line on the chosen CPUs.
timed() {
    t0=$(now)
    taskset -c "$CPUS" sh -c "$1" > /dev/null
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

bench() {
    taskset -c "$CPUS" "$BUILD_DIR/package_check_bench" "$PKG" "$1" 1 2>/dev/null
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b < a) print b; else print a }'; }

# Rounds interleave every measurement, so that load from elsewhere on the
# machine falls on all of them alike; each keeps its best round.
T_SHA=""; T_CAT=""; T_CRC=""; T_DIG=""; T_FULL=""; T_PCRC=""; T_PDIG=""; T_PFULL=""
round=0
while [ "$round" -lt "$REPEAT" ]; do
    T_SHA=$(min "$T_SHA" "$(timed "sha256sum '$PKG'")")
    T_CAT=$(min "$T_CAT" "$(timed "cat '$PKG'")")
    T_CRC=$(min "$T_CRC" "$(bench crc)")
    T_DIG=$(min "$T_DIG" "$(bench digest)")
    T_FULL=$(min "$T_FULL" "$(bench full)")
    T_PCRC=$(min "$T_PCRC" "$(bench plain-crc)")
    T_PDIG=$(min "$T_PDIG" "$(bench plain-digest)")
    T_PFULL=$(min "$T_PFULL" "$(bench plain-full)")
    round=$((round + 1))
done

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
