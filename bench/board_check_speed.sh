#!/bin/sh
# Time "update -check" of a 100 MiB package against sha256sum of the same
# file, both on the emulated board in one boot. Prints both times and ratio.
# Usage: bench/board_check_speed.sh [SIZE_MIB]
set -e
REPO=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MIB=${1:-100}
VERFILE=$(mktemp /tmp/bench_version.XXXXXX)
trap 'rm -f "$VERFILE"' EXIT
printf 'PUB:B0129P30\nINN:QMDXV300R003B03SP01\n' > "$VERFILE"

GUEST=$(cat <<'GUEST_EOF'
set -e
R=$REPO
mkdir -p /tmp/pk /tmp/boardls
# the board lists its loader in a real /lib; this guest's /lib is a link
cat > /tmp/boardls/ls <<'LS'
#!/bin/sh
if [ "$#" = 2 ] && [ "$1" = "-l" ] && [ "$2" = "/lib" ]; then
  echo "-rwxr-xr-x 1 root root 177672 2026-12-01 ld-linux-x86-64.so.2"; exit 0
fi
PATH=${PATH#/tmp/boardls:}; exec ls "$@"
LS
chmod 755 /tmp/boardls/ls
head -c $((SIZE_MIB * 1048576 - 4096)) /dev/urandom > /tmp/pk/program.img
"$R/build/release/mkpackage" build -o /tmp/pk/Program.bin --inner QMDXV300R003B03SP02 --tag T \
    --pub B0129P31 --compat 'BENCH-BOARD' --program /tmp/pk/program.img >/dev/null
rm -f /tmp/pk/program.img
ls -l /tmp/pk/Program.bin
cat /tmp/pk/Program.bin > /dev/null   # both runs start from a warm page cache
now() { date +%s.%N; }
t0=$(now); sha256sum /tmp/pk/Program.bin > /dev/null; t1=$(now)
PATH=/tmp/boardls:$PATH "$R/build/release/update" -local /tmp/pk all -check > /tmp/check.out 2>&1 || {
    echo "check failed:"; cat /tmp/check.out; exit 1; }
t2=$(now)
awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
    s = b - a; u = c - b;
    printf "sha256sum: %.2f s\nupdate -check: %.2f s\nratio: %.2f (limit 1.5)\n", s, u, u / s }'
GUEST_EOF
)
"$REPO/board/run" --board-type BENCH-BOARD --version-file "$VERFILE" --memory 1024 -- \
    /usr/bin/env REPO="$REPO" SIZE_MIB="$SIZE_MIB" /bin/sh -c "$GUEST"
