#!/bin/sh
# Runs a script case and ends with its status; a case that exits 77
# (skipped) has the last line of its output, which says why, appended to
# FILE as "NAME skipped: <why>", which ctest prints after its summary
# (CTestCustom.cmake). usage: skip_note.sh FILE NAME COMMAND...
file=$1
name=$2
shift 2
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -eq 77 ]; then
  echo "$name skipped: $(grep -v '^ *$' "$out" | tail -n 1)" >>"$file"
fi
rm -f "$out"
exit "$status"
