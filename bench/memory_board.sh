#!/bin/sh
# Guest half of bench/memory: W holds the images, TOOL the tool, the rest
# the tool's words. Prints one "bench:" line: status, peak use, whether
# every partition holds its image.
#
# nandsim keeps every written flash page in the board's own RAM (its slab
# cache, unreclaimable), so MemAvailable also falls by what the update
# writes to flash, which a recorder's NAND chip holds outside its RAM. Each
# sample takes that store's growth off; the raw fall and the growth of
# tmpfs, shared and anonymous memory are printed beside it.
set -u
W=$1 TOOL=$2
shift 2
NAND=/sys/kernel/slab/nandsim
# One process a sample, so that the samples come about every 0.2 s even
# where a process start is slow.
sample() {
  awk 'FILENAME ~ /slabs$/ { slabs = $1 } FILENAME ~ /order$/ { order = $1 }
    /^MemAvailable:/ { a = $2 } /^Shmem:/ { s = $2 } /^AnonPages:/ { n = $2 }
    END { kb = 4; for (i = 0; i < order; i++) kb *= 2; print a, s + n, slabs * kb }' /proc/meminfo $NAND/slabs $NAND/order
}

mkdir -p /board/tool /var/runtime/log
cp "$TOOL" /board/tool/update
sync
echo 3 >/proc/sys/vm/drop_caches
set -- $(sample) "$@"
base_avail=$1 base_mem=$2 base_nand=$3
shift 3
: >/tmp/mem.samples
( while [ ! -e /tmp/mem.stop ]; do sample >>/tmp/mem.samples; sleep 0.2; done ) &
t0=$(cut -d' ' -f1 /proc/uptime)
/board/tool/update "$@" >/tmp/bench.out 2>&1
status=$?
t1=$(cut -d' ' -f1 /proc/uptime)
touch /tmp/mem.stop
wait
peaks=$(awk -v a0="$base_avail" -v m0="$base_mem" -v n0="$base_nand" '
  { raw = a0 - $1; use = raw - ($3 - n0); mem = $2 - m0
    if (use > pu) pu = use; if (raw > pr) pr = raw; if (mem > pm) pm = mem; if (low == "" || $1 < low) low = $1 }
  END { printf "%.1f %.1f %.1f %d %d", pu / 1024, pr / 1024, pm / 1024, low / 1024, NR }' /tmp/mem.samples)
set -- $peaks
parts=""
for pair in mtd4:kernel mtd5:program mtd6:web; do
  img=$W/${pair#*:}.img
  if cmp -s -n "$(stat -c %s "$img")" "$img" "/dev/${pair%%:*}"; then parts="$parts ${pair#*:}=image"; else parts="$parts ${pair#*:}=other"; fi
done
{ grep -m1 'more than a package' /tmp/bench.out; tail -3 /tmp/bench.out; } | sed 's/^/out: /'
dmesg | grep -E 'soft lockup|Out of memory|Killed process' | sed 's/^/bench: kernel: /'
echo "bench: status $status, peak use $1 MiB (MemAvailable fell by $2 MiB, flash store taken off; tmpfs+shared+anonymous grew by $3 MiB; MemAvailable $((base_avail / 1024)) MiB before, lowest $4 MiB, $5 samples in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", b - a }') s),$parts"
