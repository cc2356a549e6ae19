#!/bin/sh
# The binaries are hardened as Debian builds its packages: a position-
# independent executable (type DYN), full RELRO (GNU_RELRO and BIND_NOW or
# FLAGS_1 NOW), the stack protector (__stack_chk_fail) and, unless
# --no-fortify is given (a Debug or sanitizer build), fortified libc calls
# (*_chk). Reads the dynamic symbols, which stripping keeps. Exit 77
# (skipped) without readelf.
set -eu
fortify=1
if [ "${1-}" = --no-fortify ]; then fortify=0; shift; fi
command -v readelf >/dev/null || { echo "readelf not installed: hardening not checked"; exit 77; }
for b in "$@"; do
  fail() { echo "$b: $1"; exit 1; }
  readelf -hW "$b" | grep -Eq '^ *Type: +DYN' || fail "not a position-independent executable"
  readelf -lW "$b" | grep -q GNU_RELRO || fail "no GNU_RELRO segment"
  readelf -dW "$b" | grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).* NOW' || fail "symbols not bound at start (no BIND_NOW)"
  syms=$(readelf --dyn-syms -W "$b")
  echo "$syms" | grep -q ' __stack_chk_fail' || fail "no stack protector (__stack_chk_fail)"
  if [ $fortify = 1 ]; then
    echo "$syms" | grep -Eq ' __[a-z0-9_]+_chk(@|$| )' || fail "no fortified libc call (*_chk)"
  fi
  echo "$b: PIE, full RELRO, stack protector$( [ $fortify = 1 ] && echo ', fortified calls')"
done
