#!/bin/sh
# Runs a bench's guest half. A half that a signal ends never reaches its own
# fail(), and the board's log then does not say which process crashed: here
# the kernel's word follows its status.
. "$(dirname "$0")/board_lib.sh"
"$@"
st=$?
if [ "$st" -gt 128 ]; then
  echo "bench: the guest half ended by signal $((st - 128))"
  kernel_said
fi
exit "$st"
