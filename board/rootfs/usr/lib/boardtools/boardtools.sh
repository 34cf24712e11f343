# Command-line record and injected failures for the board's shell tools, the
# same knobs as the flash tools keep (board/guest/boardtools.c).
# Sourced by busybox sh scripts: a real board's service tools are small native
# programs, and under emulation a Python start costs about a second.
CONF_DIR=${BOARD_CONF_DIR:-/board/conf}
LOG_DIR=${BOARD_LOG_DIR:-/board/log}

die() {
  echo "$TOOL: $1" >&2
  exit "${2:-1}"
}

# tool_start TOOL ARGV...: records the command line, then ends the run with
# the injected status while the tool's failure counter is above zero.
tool_start() {
  TOOL=$1
  shift
  { mkdir -p "$LOG_DIR" && echo "$*" >>"$LOG_DIR/$TOOL.log"; } 2>/dev/null ||
    echo "$TOOL: cannot record command line" >&2
  knob=$CONF_DIR/${TOOL}_fail_count
  [ -e "$knob" ] || return 0
  # mkdir is atomic: the counter goes down once per run, runs side by side
  # too; a lock left by a killed run is taken over after two seconds
  n=0
  while ! mkdir "$knob.lock" 2>/dev/null && [ $n -lt 200 ]; do
    usleep 10000
    n=$((n + 1))
  done
  left=$(tr -d ' \t\n' <"$knob")
  case $left in
    '') left=0 ;;
    - | *[!0-9-]* | ?*-*) rmdir "$knob.lock"; die "bad knob $knob: '$left'" 2 ;;
  esac
  if [ "$left" -le 0 ]; then
    rmdir "$knob.lock"
    return 0
  fi
  echo $((left - 1)) >"$knob"
  rmdir "$knob.lock"
  status=$(tr -d ' \t\n' <"$CONF_DIR/${TOOL}_fail_status" 2>/dev/null)
  case $status in '' | *[!0-9]*) status=1 ;; esac
  echo "$TOOL: injected failure" >&2
  exit "$status"
}
