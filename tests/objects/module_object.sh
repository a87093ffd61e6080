#!/usr/bin/env bash
# Holds a delivered module object to its checked-in reference: its symbols and section sizes
# always, and its bytes (without debug information) too when the compiler is the one the
# reference was made with. With UPDATE_OBJECTS=1 it writes the reference instead, for a change
# that alters the object on purpose (docs/testing.md).
# usage: module_object.sh REFERENCE OBJECT COMPILER [BINUTILS-PREFIX]
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: module_object.sh REFERENCE OBJECT COMPILER [BINUTILS-PREFIX]" >&2
  exit 2
fi
reference=$1 object=$2 compiler=$3 prefix=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${prefix}objcopy" --strip-debug "$object" "$work/object.o"

# The reference's text: the compiler, the bytes' digest, every section's size, every symbol
# (type and name; the assembler's local labels, .L*, left out).
describe() {
  # the version line without the program's name, which says nothing of the code (c++ or g++)
  echo "compiler: $("$compiler" --version | head -n 1 | cut -d ' ' -f 2-)"
  echo "bytes: $(sha256sum <"$work/object.o" | cut -d ' ' -f 1)"
  "${prefix}readelf" -SW "$work/object.o" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    while read -r name type address offset size rest; do
      [ "$name" = NULL ] || echo "section $name $((16#$size))"
    done
  "${prefix}nm" "$work/object.o" | awk '$NF !~ /^\.L/ { print "symbol " $(NF - 1) " " $NF }' | LC_ALL=C sort
}
describe >"$work/actual"

if [ "${UPDATE_OBJECTS:-}" = 1 ]; then
  cp "$work/actual" "$reference"
  echo "wrote $reference"
  exit 0
fi
if [ ! -f "$reference" ]; then
  echo "no reference $reference: make it with UPDATE_OBJECTS=1 (docs/testing.md)" >&2
  exit 1
fi

# Symbols and sections always; the bytes only when the compiler is the reference's.
grep -v '^bytes: \|^compiler: ' "$reference" >"$work/expected.layout"
grep -v '^bytes: \|^compiler: ' "$work/actual" >"$work/actual.layout"
if ! diff -u --label "$reference" --label "$object" "$work/expected.layout" "$work/actual.layout"; then
  echo "the module object's symbols or section sizes changed (above); a deliberate change updates the" \
       "reference with UPDATE_OBJECTS=1 in the same commit" >&2
  exit 1
fi
if [ "$(grep '^compiler: ' "$reference")" != "$(grep '^compiler: ' "$work/actual")" ]; then
  echo "symbols and section sizes as in the reference; bytes not compared, since the reference was made by" \
       "another compiler: $(grep '^compiler: ' "$reference")"
  exit 0
fi
if [ "$(grep '^bytes: ' "$reference")" != "$(grep '^bytes: ' "$work/actual")" ]; then
  echo "$object: same symbols and section sizes as $reference, other bytes (same compiler): the code" \
       "changed; a deliberate change updates the reference with UPDATE_OBJECTS=1 in the same commit" >&2
  exit 1
fi
echo "the same object as the reference: symbols, section sizes and bytes"
