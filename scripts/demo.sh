#!/bin/sh
# Demo: simulates a seeded data set of 30 images with every correction in its truth, normalises it
# with velno in suite mode and again, written as an interactive-mode data set, in interactive mode
# (the console questions answered with RETURN) and lists the files.
#   usage: scripts/demo.sh <build-dir>
set -eu

if [ $# -ne 1 ]; then
  echo "usage: scripts/demo.sh <build-dir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
for program in velno velno_simulate; do
  if [ ! -x "$build/$program" ]; then
    echo "ERROR: $build/$program not found: build the project first" >&2
    exit 2
  fi
done

# Runs velno in the directory of a data set (extra arguments go to velno) and lists its files.
normalise() {
  dir=$1
  shift
  input=$1
  shift
  code=0
  (cd "$dir" && { printf %b "$input"; yes '' | head -50; } | "$build/velno" "$@") || code=$?
  echo
  echo "Velno wrote in $dir:"
  for file in velno.lis "$dir"/*_mrg.hkl "$dir"/*_wav.hkl "$dir"/*_mrg.mtz "$dir"/*_wav.mtz "$dir"/*_sf.cif \
      velno_wav.new velno.cif velno_jana.out velno_all.int velno_bad.lis velno_sus.lis velno_report.html \
      velno_summary.json; do
    file=${file#"$dir"/}
    if [ -f "$dir/$file" ]; then echo "  $file"; fi
  done
  if [ "$code" -ne 0 ]; then
    echo "velno ended with status $code (see $dir/velno.lis)" >&2
    status=$code
  fi
}

data_set="--seed 2026 --images 30 --spots 1100 --scale-spread 0.15 --eff 0.04,-0.03 --ur-lin 0.15
  --exti 0.5 --rejects 12 --outliers 6 --outlier-sigma 40 --opt LEXTI_CORR=T --opt LABS_CORR=T"
status=0

# Suite mode: the suite input file describes the run; after the menu one outlier cycle at 6 esds.
run="$build/demo-run"
rm -rf "$run"
mkdir -p "$run"
# shellcheck disable=SC2086
"$build/velno_simulate" --dir "$run" $data_set
normalise "$run" '\n6\n'

# Interactive mode: the same data as cell files, GEASC files and image headers, the first and
# last file on the command line; menu item 14 loads the options the simulator saved.
run_interactive="$build/demo-run-interactive"
rm -rf "$run_interactive"
mkdir -p "$run_interactive"
# shellcheck disable=SC2086
"$build/velno_simulate" --dir "$run_interactive" $data_set --interactive
normalise "$run_interactive" '14\n' sim_1 sim_30
exit "$status"
