#!/bin/sh
# Guest half of bench/install: WORK holds the package and its images, TOOL
# the tool, ROUNDS the number of rounds. Everything is read from RAM.
set -eu
WORK=$1 TOOL=$2 ROUNDS=${ROUNDS:-4}
PAIRS="mtd4:kernel mtd5:program"
. "$(dirname "$0")/board_lib.sh"

mkdir -p /tmp/img /board/tool /var/runtime/log
cp "$WORK/kernel.img" "$WORK/program.img" /tmp/img/
cp "$TOOL" /board/tool/update
cp /program/.version /tmp/img/version

update() {
  /board/tool/update -local /tmp/pk uImage program -w >/tmp/bench.out 2>&1 || fail "the update"
  grep -q "success" /tmp/bench.out || { echo "bench: no success report"; cat /tmp/bench.out; exit 1; }
}

# One method: its state first (untimed), then its time in T.
run() {
  case $1 in
    ref|board) t0=$(now); direct "$1"; t1=$(now) ;;
    tool)
      rm -rf /tmp/pk && mkdir -p /tmp/pk && cp "$WORK/pk/Program.bin" /tmp/pk/
      cp /tmp/img/version /program/.version
      cat /tmp/pk/Program.bin >/dev/null
      t0=$(now); update; t1=$(now)
      grep -o 'erase [0-9]* ms, write [0-9]* ms, read-back [0-9]* ms' /var/log/update.log >>/tmp/readback.txt || true
      sed "s/^/log: /" /var/log/update.log && : >/var/log/update.log ;;
  esac
  readback "$1"
  T=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
}

: >/tmp/readback.txt
direct ref   # every method starts on partitions that hold the images
TIMES=""
round=1
while [ "$round" -le "$ROUNDS" ]; do
  if [ $((round % 2)) = 1 ]; then order="ref board tool"; else order="tool board ref"; fi
  for m in $order; do
    run "$m"
    eval "T_$m=$T"
  done
  echo "bench: round $round: mtd-utils $T_ref s, board nandwrite $T_board s, update $T_tool s"
  TIMES="$TIMES$T_ref $T_board $T_tool
"
  round=$((round + 1))
done

printf '%s' "$TIMES" | awk "$AWK_MEDIAN"'
  { n++; r[n] = $1; b[n] = $2; t[n] = $3; rb[n] = $2 / $1; rt[n] = $3 / $1 }
  END {
    mr = median(r, n); mb = median(b, n); mt = median(t, n)
    printf "bench: medians of %d rounds (emulated, TCG): flash_erase + mtd-utils nandwrite %.2f s, flash_erase + board nandwrite %.2f s, update %.2f s\n", n, mr, mb, mt
    printf "bench: board nandwrite / mtd-utils: %.2f (median of the rounds %.2f; goal <= 1.1)\n", mb / mr, median(rb, n)
    printf "bench: update / mtd-utils: %.2f (median of the rounds %.2f; goal <= 2.5)\n", mt / mr, median(rt, n) }'
# The read-back after each write, against that write, as the tool logged them.
awk '{ e += $2; w += $5; r += $8; n++ } END {
  if (n == 0) { print "bench: no read-back logged"; exit }
  printf "bench: read-back of %d images: %d ms against their %d ms of writing: %.0f %% (goal <= 35 %%);", n, r, w, 100 * r / w
  printf " against erase and write (%d ms): %.0f %%\n", e + w, 100 * r / (e + w) }' /tmp/readback.txt
# Both read-backs of the images the last round left, hashed and compared
# with the package's checked copy, on the same partitions.
"$(dirname "$TOOL")/readback_bench" "$WORK/pk/Program.bin" /dev/mtd4:3 /dev/mtd5:4 3 | grep "^read-back" | sed "s/^/bench: /"
