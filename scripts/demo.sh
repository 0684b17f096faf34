#!/bin/sh
# Demo: simulates a seeded data set of 30 images with every correction in its truth, normalises it
# with velno in suite mode (the console questions answered with RETURN) and lists the files.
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

run="$build/demo-run"
rm -rf "$run"
mkdir -p "$run"

"$build/velno_simulate" --dir "$run" --seed 2026 --images 30 --spots 1100 \
  --scale-spread 0.15 --eff 0.04,-0.03 --ur-lin 0.15 --exti 0.5 --rejects 12 \
  --opt LEXTI_CORR=T --opt LABS_CORR=T

cd "$run"
status=0
yes '' | head -50 | "$build/velno" || status=$?

echo
echo "Velno wrote in $run:"
for file in velno.lis *_mrg.hkl *_wav.hkl velno_wav.new velno_all.int; do
  if [ -f "$file" ]; then echo "  $file"; fi
done
if [ "$status" -ne 0 ]; then
  echo "velno ended with status $status (see velno.lis)" >&2
fi
exit "$status"
