#!/bin/sh
# The share of a core that vrel2 takes while it plays the built-in firmware, shown or hidden
# (its window unmapped): per thread over 10 s from /proc/<pid>/task/*/schedstat, with each
# thread's wake-ups (voluntary context switches), beside a bare sleep loop of the firmware's
# 64 Hz tick (core_bench_pacing) measured over the same 10 s, so both see the same load, and
# the whole process as a multiple of it.
#   bench/core/hidden_vrel2.sh BUILD_DIR [hidden|shown]
# Needs xdotool; without a display it starts itself under xvfb-run. The audio output is SDL's
# dummy driver unless SDL_AUDIODRIVER says otherwise.
set -eu
build=${1:?build folder}
mode=${2:-hidden}
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"; fi
home=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$home"' EXIT
POCKLET_TESSARINE_HOME=$home SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} VREL2_USB_DIR=$home/usb \
  VREL2_IR_DIR=$home/ir "$build/src/desktop/vrel2" --play Brae >/dev/null 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --name '^Vrel2 Desktop: Brae$' | head -1)
sleep 3  # past the boot
[ "$mode" = hidden ] && xdotool windowunmap --sync "$window"
sleep 2

# tid, name, nanoseconds on a processor, voluntary switches. The threads the emulation thread
# starts carry its name "emulator"; by creation order (tid) they are the emulation thread,
# the infrared link and the USB endpoint's accept thread. SDL names its audio thread
# "SDLAudioP<n>".
threads() {
  for task in /proc/"$pid"/task/*; do
    [ -r "$task/schedstat" ] || continue
    printf '%s %s %s %s\n' "${task##*/}" "$(tr ' ' _ <"$task/comm")" "$(cut -d' ' -f1 "$task/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status")"
  done | sort -n
}
"$build/bench/core/core_bench_pacing" --benchmark_filter='BM_BareSleepLoopCpu/15625000' \
  --benchmark_format=json >"$home/comparator.json" 2>/dev/null &
comparator=$!
before=$(threads)
start=$(date +%s.%N)
sleep 10
after=$(threads)
seconds=$(awk "BEGIN {print $(date +%s.%N) - $start}")
wait "$comparator"
bare=$(awk -F': ' '/"core_percent"/ { sub(/,$/, "", $2); print $2 }' "$home/comparator.json")

echo "vrel2 playing Brae, $mode, over $seconds s (load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors)"
printf '%s\n--\n%s\n' "$before" "$after" | awk -v s="$seconds" -v bare="$bare" '
  BEGIN { split("emulation infrared-link usb-accept", role, " ") }
  /^--$/ { late = 1; next }
  !late { ns[$1] = $3; sw[$1] = $4; next }
  ($1 in ns) {
    share = ($3 - ns[$1]) / s / 1e7; wakes = ($4 - sw[$1]) / s; total += share
    name = $2
    if (name == "emulator") name = role[++emulators]
    if (name == "emulation" || name ~ /^SDLAudio/) { pair += share; pair_wakes += wakes }
    if (share >= 0.005 || wakes >= 0.5) printf "  %-16s %6.3f %% of a core  %7.1f wake-ups/s\n", name, share, wakes
  }
  END {
    printf "  %-16s %6.3f %% of a core  %7.1f wake-ups/s\n", "emulation+audio", pair, pair_wakes
    printf "  %-16s %6.3f %% of a core\n", "whole process", total
    printf "comparator, the same 10 s: a bare thread sleeping 15.625 ms at a time (the 64 Hz tick of the firmware)\n"
    printf "  %-16s %6.3f %% of a core\n", "bare sleeper", bare
    if (bare > 0) printf "  %-16s %6.2f x the bare sleeper\n", "whole process", total / bare
  }'
