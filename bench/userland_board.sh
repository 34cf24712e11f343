#!/bin/sh
# Guest half of bench/userland: WORK holds the package, TOOL the tool.
set -eu
WORK=$1 TOOL=$2 ROUNDS=${ROUNDS:-2}
. "$(dirname "$0")/board_lib.sh"

mkdir -p /board/tool /board/hostland
cp "$TOOL" /board/tool/update
cp /program/.version /tmp/version
# The host's user land: the applets it has no program for stay busybox's
# (busybox mount binds a directory given as the source; util-linux's does not).
for a in tftp ftpget unzip reboot halt poweroff killall pidof mount umount; do
  ln -sf /bin/busybox /board/hostland/$a
done
BUSY_PATH=$PATH HOST_PATH=/board/hostland:${PATH#/board/bin:}
userland() {
  case $1 in
    busybox) ln -sf busybox /usr/bin/sh; PATH=$BUSY_PATH ;;
    host) ln -sf dash /usr/bin/sh; PATH=$HOST_PATH ;;
  esac
  export PATH
  # the next update's shell and commands are the ones named
  case $1:$(readlink /bin/sh):$(readlink -f "$(command -v cp)") in
    busybox:busybox:*/busybox | host:dash:*/cp) ;;
    *) echo "bench: the $1 user land did not take"; exit 1 ;;
  esac
}

# starts N PROGRAM ARGS...: milliseconds per start, in S.
starts() {
  n=$1; shift
  i=0 t0=$(now)
  while [ "$i" -lt "$n" ]; do "$@"; i=$((i + 1)); done
  S=$(awk -v a="$t0" -v b="$(now)" -v n="$n" 'BEGIN { printf "%.1f", (b - a) * 1000 / n }')
}
starts 40 /board/harness/busybox true; a=$S
starts 40 /bin/busybox sh -c true; b=$S
starts 40 /usr/bin/dash -c true; d=$S
starts 40 /usr/bin/true; c=$S
echo "bench: one start (ms, mean of 40): static busybox true $a (anchor), busybox sh -c true $b, dash -c true $d, coreutils true $c"
awk -v a="$a" -v b="$b" -v d="$d" 'BEGIN { printf "bench: sh -c true / anchor: busybox %.1f, dash %.1f\n", b / a, d / a }'

update() {
  rm -rf /tmp/pk && mkdir -p /tmp/pk && cp "$WORK/pk/Program.bin" /tmp/pk/
  cp /tmp/version /program/.version
  cat /tmp/pk/Program.bin >/dev/null
  userland "$1"
  t0=$(now)
  /board/tool/update -local /tmp/pk uImage program -w >/tmp/bench.out 2>&1 || fail "the update ($1)"
  t1=$(now)
  userland busybox
  grep -q "success" /tmp/bench.out || { echo "bench: no success report ($1)"; cat /tmp/bench.out; exit 1; }
  T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
}

TIMES=""
round=1
while [ "$round" -le "$ROUNDS" ]; do
  if [ $((round % 2)) = 1 ]; then order="host busybox"; else order="busybox host"; fi
  for m in $order; do update "$m"; eval "T_$m=$T"; done
  echo "bench: round $round: update with the host's user land $T_host s, with busybox $T_busybox s"
  TIMES="$TIMES$T_host $T_busybox
"
  round=$((round + 1))
done
printf '%s' "$TIMES" | awk "$AWK_MEDIAN"'
  { n++; h[n] = $1; b[n] = $2 }
  END { mh = median(h, n); mb = median(b, n)
    printf "bench: medians of %d rounds (emulated, TCG): update %.2f s with the host user land, %.2f s with busybox; host / busybox %.2f\n", n, mh, mb, mh / mb }'
