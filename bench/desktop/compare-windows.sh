#!/bin/sh
# The emulator's window against the bare comparator of bench/gui at the emulator's own size
# (800 x 500), the same MSAA and frame cap, under one X server (run it under xvfb-run). Each
# figure's runs alternate between the two sides, so a change of load falls on both; prints the
# medians, their ratio and the load.
#   bench/desktop/compare-windows.sh build/test/bench/desktop/bench_desktop_window_figures [repeats]
# "bare" draws into a 4-sample window; "like-for-like" is the bare window with vrel2's scheme
# (a single-sample window, the UI drawn with 4 samples into a layer laid over it), every frame.
# The bare window's picture changes every frame; the scrolled library takes one wheel step a
# frame with the pointer beside the cards (the pointer over them also hovers another card now
# and then). The play screen's figure is the processor time a shown frame costs, every thread
# of the process (the emulation thread too).
set -eu
tool=$1
repeats=${2:-3}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
one() {  # field kind figure args... -> one value
  field=$1; shift
  if [ "$2" = startup ] && [ "$field" = 2 ]; then
    t0=$(date +%s.%N)
    t1=$("$tool" "$@" | awk '{print $2}')
    echo "$t1 - $t0" | bc -l
  else
    "$tool" "$@" | awk -v f="$field" '{print $f}'
  fi
}
compare() {  # label field comparator figure args...: vrel2 against the comparator, runs alternating
  label=$1 field=$2 bare=$3; shift 3
  vs="" bs=""
  for i in $(seq "$repeats"); do
    vs="$vs $(one "$field" vrel2 "$@")"
    bs="$bs $(one "$field" "$bare" "$@")"
  done
  v=$(echo "$vs" | tr ' ' '\n' | grep . | median); b=$(echo "$bs" | tr ' ' '\n' | grep . | median)
  printf '%-58s vrel2 %10.4f  %-12s %10.4f  ratio %.2f\n' "$label" "$v" "$bare" "$b" "$(echo "$v / $b" | bc -l)"
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
compare "start-up seconds, 10 saves" 2 bare startup 10
compare "peak memory MiB, start-up, 10 saves" 4 bare startup 10
compare "frame ms, uncapped, 0 saves" 2 bare frames 0
compare "frame ms, uncapped, 200 saves" 2 bare frames 200
compare "frame ms, uncapped, 200 saves, like-for-like" 2 bare-layered frames 200
compare "frame ms, uncapped, 1,000 saves" 2 bare frames 1000
compare "frame ms, library scrolled every frame, 1,000 saves" 2 bare scroll 1000
compare "frame ms, library scrolled every frame, like-for-like" 2 bare-layered scroll 1000
compare "frame ms, scrolled, the pointer over the cards" 2 bare scroll-over 1000
compare "frame ms, uncapped, play screen" 2 bare play
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
compare "idle processor share at 10 fps, library" 2 bare idle 10 10 3
compare "idle processor share at 60 fps, library" 2 bare idle 10 60 3
compare "processor ms per frame shown at 10 fps, play, whole process" 2 bare per-frame play 10 3
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
