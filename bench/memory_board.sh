#!/bin/sh
# Guest half of bench/memory: W holds the images, TOOL the tool, the rest
# the tool's words. Prints one "bench:" line: status, peak use, whether
# every partition holds its image.
set -u
W=$1 TOOL=$2
shift 2
avail() { awk '/^MemAvailable:/ { print $2 }' /proc/meminfo; }

mkdir -p /board/tool /var/runtime/log
cp "$TOOL" /board/tool/update
sync
echo 3 >/proc/sys/vm/drop_caches
base=$(avail)
: >/tmp/mem.samples
( while [ ! -e /tmp/mem.stop ]; do avail >>/tmp/mem.samples; sleep 0.2; done ) &
/board/tool/update "$@" >/tmp/bench.out 2>&1
status=$?
touch /tmp/mem.stop
wait
low=$(sort -n /tmp/mem.samples | head -1)
peak=$(awk -v b="$base" -v l="$low" 'BEGIN { printf "%.1f", (b - l) / 1024 }')
parts=""
for pair in mtd4:kernel mtd5:program mtd6:web; do
  img=$W/${pair#*:}.img
  if cmp -s -n "$(stat -c %s "$img")" "$img" "/dev/${pair%%:*}"; then parts="$parts ${pair#*:}=image"; else parts="$parts ${pair#*:}=other"; fi
done
tail -3 /tmp/bench.out | sed 's/^/out: /'
echo "bench: status $status, peak use $peak MiB (MemAvailable $((base / 1024)) MiB before, lowest $((low / 1024)) MiB, $(wc -l </tmp/mem.samples) samples),$parts"
