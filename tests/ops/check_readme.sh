#!/bin/sh
# The README's test command is what CI runs: its build-and-test part stands
# word for word in .ci/run, and every package it installs is in .ci/run's
# list, so that a case that passes in CI passes for a newcomer too.
set -eu
src=$1
# The first sh block under "Building and testing", its lines joined.
command=$(awk '/^## Building and testing/ { on = 1 }
               on && /^```sh$/ { inside = 1; next }
               inside && /^```$/ { exit }
               inside { sub(/\\$/, ""); printf "%s ", $0 }' "$src/README.md" | tr -s ' ')
case "$command" in
  "apt-get update && apt-get install -y "*" && cmake "*) ;;
  *) echo "README's test command is not apt-get update, apt-get install, then the build: $command"; exit 1 ;;
esac
packages=${command#apt-get update && apt-get install -y }
packages=${packages%% && *}
build=${command#*"$packages" && }
build=${build% }
grep -qxF "$build" "$src/.ci/run" || { echo ".ci/run does not run the README's command: $build"; exit 1; }
listed=$(sed -n '/^packages="/,/"$/p' "$src/.ci/run" | tr -d '"' | sed 's/^packages=//')
for p in $packages; do
  echo " $listed " | tr -s ' \n' '  ' | grep -qF " $p " || { echo ".ci/run does not install $p"; exit 1; }
done
echo "README's command: .ci/run installs its packages ($packages) and runs $build"
