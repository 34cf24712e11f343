#!/bin/sh
# How long the service stop of a tftp check waits, on the emulated board (TCG)
# in one boot: with no service running, and with daemon, core and postgres
# taking SERVICE_MS to exit. Prints, from strace's clock, the seconds from
# "killall daemon core" to "killall postgres" and to the audio stop, and the
# excess over the services' own exit (the tool's polling granularity).
# Usage: bench/service_stop_board.sh [SERVICE_MS]   (TOOL=, MKPACKAGE= select other builds)
set -e
REPO=$(cd "$(dirname "$0")/.." && pwd)
SERVICE_MS=${1:-1500}

GUEST=$(cat <<'GUEST_EOF'
set -e
R=$REPO
MK=${MKPACKAGE:-$R/build/release/mkpackage}
mkdir -p /tmp/srv /board/tool
cp "${TOOL:-$R/build/release/update}" /board/tool/update
printf 'PUB:B0130P01\nINN:QMDXV300R003B03SP01\n' > /program/.version
head -c 65536 /dev/urandom > /tmp/program.img
"$MK" build -o /tmp/srv/Program.bin --inner QMDXV300R003B03SP02 --tag T \
    --pub B0130P02 --compat 'BENCH-BOARD' --program /tmp/program.img >/dev/null
python3 "$R/board/servers/serve.py" --tftp /tmp/srv --ready /tmp/srv.ready >/tmp/serve.out 2>&1 &
while [ ! -e /tmp/srv.ready ]; do kill -0 $! || { cat /tmp/serve.out >&2; exit 1; }; sleep 0.1; done
echo "$SERVICE_MS" > /board/conf/service_exit_ms
echo 300 > /board/conf/postgres_exit_ms
one() {
    [ -z "$1" ] || board_services $1
    strace -f -q -ttt -e trace=execve -e signal=none -o /tmp/trace \
        /board/tool/update -tftp 127.0.0.1 all -check > /tmp/run.out 2>&1 || {
        cat /tmp/run.out >&2; exit 1; }
    awk -v what="$2" -v ms="$SERVICE_MS" '
        / execve\(/ && /"killall", "daemon", "core"\]/ && !dc { dc = $2 }
        / execve\(/ && /"killall", "postgres"\]/ && !pg { pg = $2 }
        / execve\(/ && /"audio", "stop"\]/ && !au { au = $2 }
        END { printf "%s: to killall postgres %.2f s, to audio stop %.2f s", what, pg - dc, au - dc
              if (what != "none running") printf ", over the services%s own %.2f s: %.2f s", "\047", ms / 1000, pg - dc - ms / 1000
              printf "\n" }' /tmp/trace
}
one "" "none running"
one "daemon core postgres" "running"
GUEST_EOF
)
"$REPO/board/run" --board-type BENCH-BOARD -- \
    /usr/bin/env REPO="$REPO" SERVICE_MS="$SERVICE_MS" ${TOOL:+TOOL="$TOOL"} ${MKPACKAGE:+MKPACKAGE="$MKPACKAGE"} \
    /bin/sh -c "$GUEST"
