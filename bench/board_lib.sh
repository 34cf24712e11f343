# Sourced by the guest halves of the bench scripts. PAIRS lists DEV:NAME
# pairs: /tmp/img/NAME.img is the image of /dev/DEV.
MTD_UTILS=/board/host-sbin
now() { cut -d' ' -f1 /proc/uptime; }
# median(a, n) for the awk programs that sum up the rounds.
AWK_MEDIAN='
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
'

# direct [board]: each image written straight to its erased partition, with
# mtd-utils' nandwrite, or with the board's own (the one the tool runs).
direct() {
  for pair in $PAIRS; do
    dev=/dev/${pair%%:*} img=/tmp/img/${pair#*:}.img
    "$MTD_UTILS/flash_erase" -q "$dev" 0 0
    if [ "${1:-}" = board ]; then
      /usr/sbin/nandwrite -p "$dev" -g 0 -l "$(stat -c %s "$img")" -m "$img"
    else
      "$MTD_UTILS/nandwrite" -q -p "$dev" "$img"
    fi
  done
}

# readback METHOD: every partition holds its image, or the bench stops.
readback() {
  for pair in $PAIRS; do
    img=/tmp/img/${pair#*:}.img
    cmp -s -n "$(stat -c %s "$img")" "$img" "/dev/${pair%%:*}" ||
      { echo "bench: $1: /dev/${pair%%:*} differs from its image"; exit 1; }
  done
}

# What the kernel said of crashed or killed processes (program, address and
# offset in its file, for addr2line on the host).
kernel_said() {
  dmesg | grep -E 'segfault|traps:|general protection|Out of memory|Killed process|soft lockup' |
    sed 's/^/bench: kernel: /' || true
}

# fail WHAT: the end of a failed method's output and the kernel's word, then
# the bench stops.
fail() {
  echo "bench: $1 failed"
  tail -5 /tmp/bench.out
  kernel_said
  exit 1
}
