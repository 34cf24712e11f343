#!/bin/sh
# Guest half of bench/install: WORK holds the package and its images, TOOL
# the tool. Everything is read from RAM; each method starts on erased flash
# written by the previous one, as an update does.
set -eu
WORK=$1 TOOL=$2
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

mkdir -p /tmp/pk /tmp/img /board/tool /var/runtime/log
cp "$WORK/pk/Program.bin" /tmp/pk/
cp "$WORK/kernel.img" "$WORK/program.img" "$WORK/web.img" /tmp/img/
cp "$TOOL" /board/tool/update

# mtd-utils' nandwrite, which the board's own tool replaces at its path
REF=/board/host-sbin/nandwrite

direct() {
  for pair in mtd4:kernel mtd5:program mtd6:web; do
    dev=/dev/${pair%%:*} img=/tmp/img/${pair#*:}.img
    flash_erase -q "$dev" 0 0
    if [ "$1" = ref ]; then
      "$REF" -q -p "$dev" "$img"
    else
      /usr/sbin/nandwrite -p "$dev" -g 0 -l "$(stat -c %s "$img")" -m "$img"
    fi
  done
}

t0=$(now); direct ref; t1=$(now)
t2=$(now); direct board; t3=$(now)
t4=$(now)
/board/tool/update -local /tmp/pk all -w >/tmp/bench.out 2>&1 || { echo "bench: the update failed"; tail -5 /tmp/bench.out; exit 1; }
t5=$(now)
# where the time went, for the reader of board.log
sed "s/^/log: /" /var/log/update.log
grep -q "update all success!" /tmp/bench.out || { echo "bench: no success report"; exit 1; }
for pair in mtd4:kernel mtd5:program mtd6:web; do
  img=/tmp/img/${pair#*:}.img
  n=$(stat -c %s "$img")
  [ "$(head -c "$n" "/dev/${pair%%:*}" | md5sum | cut -d' ' -f1)" = "$(md5sum <"$img" | cut -d' ' -f1)" ] ||
    { echo "bench: /dev/${pair%%:*} differs from its image"; exit 1; }
done

# The pauses each run of host preparation makes, whatever the board: a
# service stop waits 3 s + 1 s + 1 ms, the tool copy 1 s. Counted from what
# this update ran (the first command of each service stop, each tool copy).
stops=$(grep -c "boardagent set smart stop" /board/log/mt.log || true)
copies=$(grep -c "UPDATE_ReplaceUtils success." /var/log/update.log || true)
pauses=$(awk -v s="$stops" -v c="$copies" 'BEGIN { printf "%.1f", s * 4.001 + c * 1.0 }')

ref=$(elapsed "$t0" "$t1") board=$(elapsed "$t2" "$t3") tool=$(elapsed "$t4" "$t5")
echo "bench: flash_erase + mtd-utils nandwrite: ${ref} s"
echo "bench: flash_erase + board nandwrite:     ${board} s"
echo "bench: update -local /tmp/pk all -w:      ${tool} s (verification, hand-over, second stage, writes)"
echo "bench: of which fixed pauses:             ${pauses} s (${stops} service stops of 3 s + 1 s + 1 ms, ${copies} tool copies of 1 s)"
# The read-back after each write, against that write, as the tool logged them.
grep -o 'erase [0-9]* ms, write [0-9]* ms, read-back [0-9]* ms' /var/log/update.log | awk '{ e += $2; w += $5; r += $8; n++ } END {
  if (n == 0) { print "bench: no read-back logged"; exit }
  printf "bench: read-back of %d images: %d ms against their %d ms of writing: %.0f %% (goal <= 35 %%);", n, r, w, 100 * r / w
  printf " against erase and write (%d ms): %.0f %%\n", e + w, 100 * r / (e + w) }'
awk -v r="$ref" -v b="$board" -v t="$tool" -v p="$pauses" 'BEGIN {
  printf "bench: ratio against mtd-utils: %.2f; against the board nandwrite: %.2f (goal <= 1.3)\n", t / r, t / b
  printf "bench: without the fixed pauses: %.2f against mtd-utils; %.2f against the board nandwrite\n", (t - p) / r, (t - p) / b }'
