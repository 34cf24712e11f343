#!/bin/sh
# Time "update -check" of a 100 MiB package against sha256sum of the same
# file, both on the emulated board in one boot. Prints both times and ratio.
# Usage: bench/board_check_speed.sh [SIZE_MIB]   (TOOL=, MKPACKAGE= select other builds)
set -e
REPO=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MIB=${1:-100}

GUEST=$(cat <<'GUEST_EOF'
set -e
R=$REPO
mkdir -p /tmp/pk
printf 'PUB:B0129P30\nINN:QMDXV300R003B03SP01\n' > /program/.version
MK=${MKPACKAGE:-$R/build/release/mkpackage}
TOOL=${TOOL:-$R/build/release/update}
head -c $((SIZE_MIB * 1048576 - 4096)) /dev/urandom > /tmp/pk/program.img
"$MK" keygen --bits 2048 --private /tmp/key.pem --public /tmp/pub_key >/dev/null
"$MK" build -o /tmp/pk/Program.bin --inner QMDXV300R003B03SP02 --tag T --key /tmp/key.pem \
    --pub B0129P31 --compat 'BENCH-BOARD' --program /tmp/pk/program.img >/dev/null
rm -f /tmp/pk/program.img
ls -l /tmp/pk/Program.bin
now() { date +%s.%N; }
check() {
    "$TOOL" -local /tmp/pk ${1:-all} -check > /tmp/check.out 2>&1 || {
        echo "check failed:"; cat /tmp/check.out; exit 1; }
}
cat /tmp/pk/Program.bin > /dev/null   # every run starts from a warm page cache
t0=$(now); sha256sum /tmp/pk/Program.bin > /dev/null; t1=$(now)
check; t2=$(now)                       # CRC only (no public key)
cp /tmp/pub_key /.pub_key
t3=$(now); check; t4=$(now)            # CRC and signature digest
check config; t5=$(now)                # same checks, tools left in place
"$R/build/release/package_check_bench" /tmp/pk/Program.bin full 1 > /dev/null; t6=$(now)  # the checks alone
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v e="$t4" -v f="$t5" -v g="$t6" 'BEGIN {
    s = b - a; u = c - b; v = e - d; w = f - e; x = g - f;
    printf "sha256sum: %.2f s\n", s
    printf "update -check all (CRC only): %.2f s, ratio %.2f\n", u, u / s
    printf "update -check all (CRC + signature): %.2f s, ratio %.2f (limit 1.5)\n", v, v / s
    printf "update -check config (CRC + signature, no tool copies): %.2f s, ratio %.2f\n", w, w / s
    printf "CRC and digest passes alone: %.2f s, ratio %.2f\n", x, x / s }'
GUEST_EOF
)
"$REPO/board/run" --board-type BENCH-BOARD --memory 1024 -- \
    /usr/bin/env REPO="$REPO" SIZE_MIB="$SIZE_MIB" ${TOOL:+TOOL="$TOOL"} ${MKPACKAGE:+MKPACKAGE="$MKPACKAGE"} \
    /bin/sh -c "$GUEST"
