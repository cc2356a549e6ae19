#!/bin/sh
# Lints the rendered manual page: mandoc (warnings and worse) and groff -ww.
# Exit 77 (skipped) when neither is installed.
set -eu
page=$1
[ -f "$page" ] || { echo "no manual page at $page"; exit 1; }
if grep -n '@[A-Z_][A-Z_]*@' "$page"; then
  echo "unsubstituted settings in $page"; exit 1
fi
checked=0
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$page"
  echo "mandoc -T lint -W warning: clean"
  checked=1
fi
if command -v groff >/dev/null; then
  out=$(groff -ww -z -mandoc "$page" 2>&1)
  if [ -n "$out" ]; then echo "$out"; exit 1; fi
  echo "groff -ww -z -mandoc: clean"
  checked=1
fi
[ "$checked" = 1 ] || { echo "neither mandoc nor groff is installed"; exit 77; }
