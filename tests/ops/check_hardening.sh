#!/bin/sh
# The binaries are hardened as Debian builds its packages: a position-
# independent executable (type DYN), full RELRO (GNU_RELRO and BIND_NOW or
# FLAGS_1 NOW), the stack protector (__stack_chk_fail) and, unless
# --no-fortify is given (a Debug or sanitizer build), fortified libc calls
# (*_chk). Reads the dynamic symbols, which stripping keeps. Exit 77
# (skipped) without readelf.
#
# On x86-64, from the code itself (objdump), as hardening-check does for
# stack clash: stack clash protection, a page probe ("sub $0x1000,%rsp",
# then "orq $0x0,(%rsp)") in a frame larger than a page (the daemon's record
# block, the writer's record); control flow protection, endbr64 at the
# entry of the functions that may be reached indirectly, at least 16 of
# them, where the C library's start files and the compiler's add 2.
# -fcf-protection also asks the linker for the GNU property note "x86
# feature: IBT, SHSTK", which hardening-check looks for; the linker gives
# it only when every object linked carries it, and Debian 12's start files
# (Scrt1.o, crti.o, crtn.o) do not, so the note is reported, not required.
# Another machine's code is not read: its line says so.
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
  said="PIE, full RELRO, stack protector"
  [ $fortify = 0 ] || said="$said, fortified calls"
  if readelf -hW "$b" | grep -Eq '^ *Machine: +Advanced Micro Devices X86-64'; then
    command -v objdump >/dev/null || fail "objdump not installed: stack clash and control flow protection not checked"
    code=$(objdump -d --no-show-raw-insn "$b")
    echo "$code" | grep -A1 -E 'sub +\$0x1000,%rsp' | grep -Eq 'orq +\$0x0,\(%rsp\)' ||
      fail "no stack clash protection (no page probe)"
    entries=$(echo "$code" | grep -c 'endbr64' || true)
    [ "$entries" -ge 16 ] || fail "no control flow protection (endbr64 at $entries places)"
    note=$(readelf -nW "$b" | grep -q 'x86 feature: IBT, SHSTK' && echo 'with' || echo 'without')
    said="$said, stack clash protection, control flow protection ($entries endbr64, $note the IBT/SHSTK note)"
  else
    said="$said; stack clash and control flow protection not read on $(readelf -hW "$b" | sed -n 's/^ *Machine: *//p')"
  fi
  echo "$b: $said"
done
