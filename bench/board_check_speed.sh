#!/bin/sh
# Time "update -check" of a 100 MiB package against sha256sum of the same
# file, both on the emulated board in one boot, best of three rounds. Prints
# the times and their ratios to sha256sum (lower is faster).
# Usage: bench/board_check_speed.sh [SIZE_MIB]   (TOOL=, MKPACKAGE= select other builds)
set -e
REPO=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MIB=${1:-100}

GUEST=$(cat <<'GUEST_EOF'
set -e
R=$REPO
mkdir -p /tmp/pk
# Versions away from the model-file boundary: the run copies nothing extra.
printf 'PUB:B0130P01\nINN:QMDXV300R003B03SP01\n' > /program/.version
MK=${MKPACKAGE:-$R/build/release/mkpackage}
# Run from a short path whatever the checkout's: the tool's self-path buffer is small.
mkdir -p /board/tool
cp "${TOOL:-$R/build/release/update}" /board/tool/update
TOOL=/board/tool/update
head -c $((SIZE_MIB * 1048576 - 4096)) /dev/urandom > /tmp/pk/program.img
"$MK" keygen --bits 2048 --private /tmp/key.pem --public /tmp/pub_key >/dev/null
"$MK" build -o /tmp/pk/Program.bin --inner QMDXV300R003B03SP02 --tag T --key /tmp/key.pem \
    --pub B0130P02 --compat 'BENCH-BOARD' --program /tmp/pk/program.img >/dev/null
rm -f /tmp/pk/program.img
ls -l /tmp/pk/Program.bin
now() { date +%s.%N; }
check() {
    "$TOOL" -local /tmp/pk "$1" -check > /tmp/check.out 2>&1 || {
        echo "check failed:" >&2; cat /tmp/check.out >&2; exit 1; }
}
cp /tmp/pub_key /.pub_key
cat /tmp/pk/Program.bin > /dev/null   # every run starts from a warm page cache
# Seconds of one run of a command; rounds interleave the measurements so that
# load from elsewhere falls on all of them alike, and each keeps its best.
timed() { a=$(now); "$@" > /dev/null || exit 1; b=$(now); T=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b - a }'); }
best() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b < a) print b; else print a }'; }
pass() { "$R/build/release/package_check_bench" /tmp/pk/Program.bin full 1 2>/dev/null; }
S=""; C=""; A=""; P=""
for round in 1 2 3; do
    timed sha256sum /tmp/pk/Program.bin; S=$(best "$S" "$T")
    timed check config; C=$(best "$C" "$T")   # the checks; tools left in place
    timed check all; A=$(best "$A" "$T")      # adds the tool relocation
    timed pass; P=$(best "$P" "$T")
done
awk -v s="$S" -v c="$C" -v a="$A" -v p="$P" 'BEGIN {
    printf "sha256sum: %.2f s\n", s
    printf "update -check config (CRC + signature): %.2f s, ratio %.2f (limit 1.5)\n", c, c / s
    printf "update -check all (the same, plus the tool relocation with its fixed 1 s pause): %.2f s, ratio %.2f\n", a, a / s
    printf "CRC and digest in one pass alone: %.2f s, ratio %.2f\n", p, p / s }'
GUEST_EOF
)
"$REPO/board/run" --board-type BENCH-BOARD --memory 1024 -- \
    /usr/bin/env REPO="$REPO" SIZE_MIB="$SIZE_MIB" ${TOOL:+TOOL="$TOOL"} ${MKPACKAGE:+MKPACKAGE="$MKPACKAGE"} \
    /bin/sh -c "$GUEST"
