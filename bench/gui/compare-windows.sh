#!/bin/sh
# The sync window, the launcher and renewbox against the bare comparator of their size, under
# one X server (run it under xvfb-run). Each figure's runs alternate between the two sides, so
# a change of load falls on both; prints the medians and their ratio. "unlayered" is the window
# drawing its UI straight into the window every frame instead of keeping it as a layer;
# "like-for-like" compares with the bare window drawn the suite's way (a single-sample window
# and the UI drawn with the samples into a layer laid over it, every frame); "UI changing" is a
# run whose worker reports progress all the time.
#   bench/gui/compare-windows.sh build/test/bench/gui/bench_gui_window_figures [repeats]
set -eu
tool=$1
repeats=${2:-3}
# The launcher reads its settings: a folder of its own, away from the user's.
POCKLET_TESSARINE_HOME=$(mktemp -d)
export POCKLET_TESSARINE_HOME
trap 'rm -rf "$POCKLET_TESSARINE_HOME"' EXIT
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
one() {  # field kind figure args... -> one value
  field=$1; shift
  if [ "$2" = startup ]; then
    t0=$(date +%s.%N)
    t1=$("$tool" "$@" | awk '{print $2}')
    echo "$t1 - $t0" | bc -l
  else
    "$tool" "$@" | awk -v f="$field" '{print $f}'
  fi
}
pair() {  # field kind comparator figure args... -> "window comparator ratio", runs alternating
  field=$1 kind=$2 bare=$3; shift 3
  ss="" bs=""
  for i in $(seq "$repeats"); do
    ss="$ss $(one "$field" "$kind" "$@")"
    bs="$bs $(one "$field" "$bare" "$@")"
  done
  s=$(echo "$ss" | median); b=$(echo "$bs" | median)
  echo "$s $b $(echo "$s / $b" | bc -l)"
}
show() {  # label kind comparator "window comparator ratio"
  set -- "$1" "$2" "$3" $4
  printf '%-50s %-9s %10s  %-21s %10s  ratio %.2f\n' "$1" "${2%%-*}" "$4" "$3" "$5" "$6"
}
compare() {  # label kind comparator figure args...
  label=$1 kind=$2 bare=$3; shift 3
  show "$label" "$kind" "$bare" "$(pair 2 "$kind" "$bare" "$@")"
}
memory() {  # label kind comparator: peak memory of a frames run
  show "$1" "$2" "$3" "$(pair 4 "$2" "$3" frames 4)"
}
load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"; }
load
compare "frame ms, 4x MSAA" sync bare frames 4
compare "frame ms, 4x MSAA, like-for-like" sync bare-layered frames 4
compare "frame ms, 4x MSAA, unlayered" sync-unlayered bare frames 4
compare "frame ms, 4x MSAA, UI changing" sync bare changing 4
compare "frame ms, 4x MSAA, UI changing, like-for-like" sync bare-layered changing 4
compare "frame ms, single-sample" sync bare frames 0
compare "frame ms, single-sample, unlayered" sync-unlayered bare frames 0
compare "idle processor share at 10 fps" sync bare idle 4 10 3
compare "idle processor share at 10 fps, unlayered" sync-unlayered bare idle 4 10 3
compare "idle processor share at 60 fps" sync bare idle 4 60 3
compare "hidden processor share" sync bare hidden 4 3
compare "start-up seconds" sync bare startup 4
memory "peak memory MB (frames run)" sync bare
load
compare "frame ms, 4x MSAA" renewbox bare frames 4
compare "frame ms, 4x MSAA, like-for-like" renewbox bare-layered frames 4
compare "frame ms, 4x MSAA, unlayered" renewbox-unlayered bare frames 4
compare "frame ms, 4x MSAA, UI changing" renewbox bare changing 4
compare "frame ms, 4x MSAA, UI changing, like-for-like" renewbox bare-layered changing 4
compare "idle processor share at 10 fps" renewbox bare idle 4 10 3
compare "hidden processor share" renewbox bare hidden 4 3
compare "start-up seconds" renewbox bare startup 4
memory "peak memory MB (frames run)" renewbox bare
load
compare "frame ms, 4x MSAA" launcher bare-launcher frames 4
compare "frame ms, 4x MSAA, like-for-like" launcher bare-launcher-layered frames 4
compare "frame ms, 4x MSAA, unlayered" launcher-unlayered bare-launcher frames 4
compare "idle processor share at its cap (10 fps)" launcher bare-launcher idle 4 10 3
compare "idle processor share at its cap, unlayered" launcher-unlayered bare-launcher idle 4 10 3
compare "hidden processor share" launcher bare-launcher hidden 4 3
compare "start-up seconds" launcher bare-launcher startup 4
memory "peak memory MB (frames run)" launcher bare-launcher
load
