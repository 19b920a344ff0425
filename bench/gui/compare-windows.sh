#!/bin/sh
# The sync window against the bare comparator, each figure from alternating runs under one X
# server (run it under xvfb-run). Prints each run and the ratio of the medians.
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
compare() {  # label args...
  label=$1; shift
  s=$(figure sync "$@" | median); b=$(figure bare "$@" | median)
  printf '%-34s sync %10.4f  bare %10.4f  ratio %.2f\n' "$label" "$s" "$b" "$(echo "$s / $b" | bc -l)"
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
compare "frame ms, 4x MSAA" frames 4
compare "frame ms, single-sample" frames 0
compare "idle processor share at 10 fps" idle 4 10 3
compare "idle processor share at 60 fps" idle 4 60 3
compare "hidden processor share" hidden 4 3
compare "start-up seconds" startup 4
printf '%-34s sync %10s  bare %10s\n' "peak memory MB (frames run)" "$(rss sync)" "$(rss bare)"
