#!/bin/sh
# The sync window against the bare comparator, each figure from alternating runs under one X
# server (run it under xvfb-run). Prints each figure's medians and their ratio; "unlayered" is
# the sync window drawing its UI straight into the window every frame.
#   bench/gui/compare-windows.sh build/test/bench/gui/bench_gui_window_figures [repeats]
set -eu
tool=$1
repeats=${2:-3}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
figure() {  # kind args... -> one value per line
  for i in $(seq "$repeats"); do
    if [ "$2" = startup ]; then
      t0=$(date +%s.%N)
      t1=$("$tool" "$@" | awk '{print $2}')
      echo "$t1 - $t0" | bc -l
    else
      "$tool" "$@" | awk '{print $2}'
    fi
  done
}
rss() { "$tool" "$1" frames 4 | awk '{print $4}'; }
compare() {  # label kind args...: the kind against the bare window
  label=$1 kind=$2; shift 2
  s=$(figure "$kind" "$@" | median); b=$(figure bare "$@" | median)
  printf '%-44s sync %10.4f  bare %10.4f  ratio %.2f\n' "$label" "$s" "$b" "$(echo "$s / $b" | bc -l)"
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
compare "frame ms, 4x MSAA" sync frames 4
compare "frame ms, 4x MSAA, unlayered" sync-unlayered frames 4
compare "frame ms, single-sample" sync frames 0
compare "frame ms, single-sample, unlayered" sync-unlayered frames 0
compare "idle processor share at 10 fps" sync idle 4 10 3
compare "idle processor share at 10 fps, unlayered" sync-unlayered idle 4 10 3
compare "idle processor share at 60 fps" sync idle 4 60 3
compare "hidden processor share" sync hidden 4 3
compare "start-up seconds" sync startup 4
printf '%-44s sync %10s  bare %10s\n' "peak memory MB (frames run)" "$(rss sync)" "$(rss bare)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
