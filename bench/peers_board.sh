#!/bin/sh
# Guest half of bench/peers: W holds the images and packages, TOOL the tool,
# KROOT the board kernel's module tree, ROUNDS the number of rounds.
set -eu
W=$1 TOOL=$2 KROOT=$3 ROUNDS=${ROUNDS:-3}
PAIRS="mtd4:kernel mtd5:program mtd6:web"
. "$(dirname "$0")/board_lib.sh"

mkdir -p /tmp/img /board/tool /var/runtime/log
cp "$W/kernel.img" "$W/program.img" "$W/web.img" /tmp/img/
cp "$TOOL" /board/tool/update
cp /program/.version /tmp/img/version

# RAUC's service on a session bus, mtd-utils first on its PATH (the board's
# nandwrite takes other options); its bundle is a loop-mounted squashfs.
modprobe -d "$KROOT" loop
modprobe -d "$KROOT" squashfs
mkdir -p /tmp/rauc
dbus-daemon --session --fork --nopidfile --print-address=3 3>/tmp/rauc/bus
export DBUS_SESSION_BUS_ADDRESS="$(cat /tmp/rauc/bus)" DBUS_STARTER_BUS_TYPE=session
PATH=$MTD_UTILS:$PATH rauc service --conf="$W/system.conf" >/tmp/rauc/service.log 2>&1 &
sleep 1

ours() {
  # a first stage that installs by itself reports no success line: its
  # status and the read-back tell
  /board/tool/update -local /tmp/pk all -w >/tmp/bench.out 2>&1 || fail "$1"
}

# One method: its input in RAM first (untimed), then its time in T.
run() {
  rm -rf /tmp/pk /tmp/in && mkdir -p /tmp/pk /tmp/in
  case $1 in
    ours|notool) cp "$W/$1/Program.bin" /tmp/pk/ && cp /tmp/img/version /program/.version ;;
    swupdate) cp "$W/bench.swu" /tmp/in/ ;;
    rauc) cp "$W/bench.raucb" /tmp/in/ ;;
  esac
  sync
  t0=$(now)
  case $1 in
    mtd) direct ;;
    ours|notool) ours "$1" ;;
    swupdate) swupdate -i /tmp/in/bench.swu -k "$W/cert.pem" -H nvr:1.0 >/tmp/bench.out 2>&1 || fail swupdate ;;
    rauc) rauc install /tmp/in/bench.raucb >/tmp/bench.out 2>&1 ||
      { echo "bench: rauc failed"; tail -5 /tmp/bench.out; tail -5 /tmp/rauc/service.log; exit 1; } ;;
  esac
  t1=$(now)
  case $1 in ours|notool) sed "s/^/log: $1: /" /var/log/update.log && : >/var/log/update.log ;; esac
  readback "$1"
  T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
}

direct   # every method starts on partitions that hold the images
METHODS="mtd swupdate rauc ours notool"
TIMES=""
round=1
while [ "$round" -le "$ROUNDS" ]; do
  # rotate the order by one method each round
  order=$METHODS i=1
  while [ "$i" -lt "$round" ]; do order="${order#* } ${order%% *}"; i=$((i + 1)); done
  for m in $order; do
    run "$m"
    eval "T_$m=$T"
  done
  echo "bench: round $round ($order): mtd-utils $T_mtd s, SWUpdate $T_swupdate s, RAUC $T_rauc s, ours $T_ours s, ours without a tool $T_notool s"
  TIMES="$TIMES$T_mtd $T_swupdate $T_rauc $T_ours $T_notool
"
  round=$((round + 1))
done

printf '%s' "$TIMES" | awk "$AWK_MEDIAN"'
  { n++; for (k = 1; k <= 5; k++) { c[k, n] = $k }; }
  END {
    split("mtd-utils SWUpdate RAUC ours ours-without-a-tool", name, " ")
    for (k = 1; k <= 5; k++) { for (i = 1; i <= n; i++) v[i] = c[k, i]; m[k] = median(v, n) }
    printf "bench: medians of %d rounds (emulated, TCG):", n
    for (k = 1; k <= 5; k++) printf " %s %.2f s;", name[k], m[k]
    printf "\n"
    for (o = 4; o <= 5; o++)
      printf "bench: peer time / %s: mtd-utils %.2f, SWUpdate %.2f, RAUC %.2f (goal for SWUpdate and RAUC >= 1.0)\n", name[o], m[1] / m[o], m[2] / m[o], m[3] / m[o] }'
