#!/usr/bin/env bash
# The scalon command from the shell (and so under the sanitizers): with
# --grey, png8 files byte for byte the eight programs' files; float and
# 16-bit outputs read back to the same bits; colour kept; a batch with bad files, the semigroup files
# and RMSE of the demonstrations, bad options refused before any file.
# The bit-level checks against the library and other decoders are in
# python/tests/test_scalon_command.py.
set -euo pipefail
src=$1
build=$2
scalon=$build/scalon
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
suite=$src/tests/data/pngsuite
coffee=$src/data/coffee.png
export OMP_NUM_THREADS=2

# 1. --grey gives the eight programs' file, for every method, also in a
#    batch (a grey 8-bit input gives it without --grey).
mkdir "$tmp/in" "$tmp/out"
cp "$coffee" "$suite/basn6a08.png" "$suite/basn3p04.png" "$tmp/in/"
while read -r method prog extra arg; do
  rm -f "$tmp/out"/*
  "$scalon" smooth "$method" "$tmp"/in/*.png -d "$tmp/out" --sigma 1.5 $extra --grey 2>"$tmp/err" ||
    fail "$method batch: $(cat "$tmp/err")"
  for f in "$tmp"/in/*.png; do
    "$build/scalon_$prog" "$f" 1.5 $arg "$tmp/want.png"
    cmp -s "$tmp/want.png" "$tmp/out/$(basename "$f")" || fail "$method: $(basename "$f") differs"
  done
done <<'EOF'
dct dct
dft dft
sampled-kernel sampled_kernel --k=4 4
lindeberg lindeberg --gamma=0.25 0.25
EOF

# 2. Float outputs and inputs keep the bits: a TIFF read back gives the
#    .npy file of the same run; 16-bit levels written and read back give the
#    same plane (quantize16 of L/65535 is L).
"$scalon" smooth dft "$coffee" -o "$tmp/a.npy" --sigma 2 --grey --depth float
"$scalon" smooth dft "$coffee" -o "$tmp/a.tif" --sigma 2 --grey --depth float
"$scalon" smooth sampled-kernel "$tmp/a.tif" -o "$tmp/b.npy" --sigma 0
cmp -s "$tmp/a.npy" "$tmp/b.npy" || fail "the TIFF output read back differs from the .npy output"
"$scalon" smooth sampled-kernel "$tmp/a.npy" -o "$tmp/c.npy" --sigma 0
cmp -s "$tmp/a.npy" "$tmp/c.npy" || fail "the .npy output read back differs"
for f in basn0g16 basn4a16 basn2c16 basn6a16; do
  "$scalon" smooth sampled-kernel "$suite/$f.png" -o "$tmp/$f.npy" --sigma 0 --plain-alpha
  "$scalon" smooth sampled-kernel "$suite/$f.png" -o "$tmp/$f.png" --sigma 0 --plain-alpha
  "$scalon" smooth sampled-kernel "$tmp/$f.png" -o "$tmp/${f}_back.npy" --sigma 0 --plain-alpha
  cmp -s "$tmp/$f.npy" "$tmp/${f}_back.npy" || fail "$f: 16-bit levels do not survive a PNG"
done
"$scalon" info "$suite/basn0g16.png" "$suite/basn6a16.png" "$tmp/a.tif" "$tmp/basn2c16.png" \
  > "$tmp/info" || fail "info failed"
grep -q "basn0g16.png: PNG 32x32, 1 channel (grey), 16 bits, read as levels/65535, values 0 to 1$" \
  "$tmp/info" || fail "info of basn0g16: $(cat "$tmp/info")"
grep -q "basn6a16.png: PNG 32x32, 4 channels (RGBA), 16 bits" "$tmp/info" || fail "info of basn6a16"
grep -q "a.tif: TIFF 600x400, 1 channel (grey), 32 bits, read as float32" "$tmp/info" ||
  fail "info of a TIFF output"
grep -q "basn2c16.png: PNG 32x32, 3 channels (RGB), 16 bits" "$tmp/info" || fail "info of a 16-bit output"
# Standard input, a pipe, at 16 bits as well.
"$scalon" smooth sampled-kernel - -o "$tmp/piped.npy" --sigma 0 --plain-alpha < <(cat "$suite/basn0g16.png")
cmp -s "$tmp/basn0g16.npy" "$tmp/piped.npy" || fail "a 16-bit PNG through a pipe reads otherwise"

# 3. A batch with bad files: the others written, one line each, status 1.
rm -f "$tmp/out"/*
printf 'not an image' > "$tmp/in/bad.png"
status=0
"$scalon" smooth dct "$tmp/in/bad.png" "$tmp"/in/basn*.png "$tmp/in/none.png" -d "$tmp/out" \
  --sigma 1 --format tiff 2>"$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "batch with bad files: status $status"
[ "$(ls "$tmp/out")" = "$(printf 'basn3p04.tif\nbasn6a08.tif')" ] ||
  fail "batch with bad files wrote: $(ls "$tmp/out")"
grep -qx "scalon: could not read \"$tmp/in/bad.png\": not an image of a kind read (PNG, TIFF, NPY, JPEG, PGM/PPM)" "$tmp/err" ||
  fail "no line for the bad file: $(cat "$tmp/err")"
grep -q "^scalon: 2 of 4 files smoothed (dct, tiff) in .* s; 2 failed$" "$tmp/err" ||
  fail "no summary line: $(cat "$tmp/err")"
! grep -q $'\r' "$tmp/err" || fail "a progress bar on a standard error that is a file"
rm "$tmp/in/bad.png"

# 4. semigroup: the demonstration's files and RMSE.
"$build/demo_scalon_sampled_kernel" "$suite/basn2c08.png" 0.8 3 4 "$tmp/demo" > "$tmp/demo.txt"
mkdir "$tmp/sg"
"$scalon" semigroup sampled-kernel "$suite/basn2c08.png" --sigma 0.8 --k 3 -n 4 -d "$tmp/sg" \
  > "$tmp/sg.csv"
for s in direct iter diff; do
  cmp -s "$tmp/demo_$s.png" "$tmp/sg/basn2c08_$s.png" || fail "semigroup: ${s} file differs"
done
rmse=$(cut -d, -f8 "$tmp/sg.csv")
[ "$(printf 'RMSE = %g \n' "$rmse")" = "$(cat "$tmp/demo.txt")" ] ||
  fail "semigroup RMSE $rmse, the demonstration: $(cat "$tmp/demo.txt")"
"$scalon" semigroup lindeberg "$suite/basn0g16.png" --sigma 1 -n 2 -d "$tmp/sg" --format tiff \
  --report json > "$tmp/sg.json" || fail "semigroup to TIFF"
grep -q '"rmse": ' "$tmp/sg.json" && test -s "$tmp/sg/basn0g16_diff.tif" || fail "semigroup json"

# 5. A bad value is refused before any file is written.
rm -f "$tmp/out"/*
status=0
"$scalon" smooth lindeberg "$coffee" -d "$tmp/out" --sigma 1 --gamma 2 2>"$tmp/err" || status=$?
[ "$status" -eq 2 ] && grep -q -- "--gamma" "$tmp/err" && [ -z "$(ls "$tmp/out")" ] ||
  fail "a bad --gamma: status $status, $(cat "$tmp/err")"
"$scalon" --version | grep -qx "scalon [0-9.]*" || fail "--version"

# 6. Output names: the stem keeps every dot but the last; outputs are
#    compared by name (two inputs of one name from two folders) and by the
#    file they lead to (a link from one output to another), and refused
#    with nothing written.
mkdir "$tmp/names" "$tmp/names/d1" "$tmp/names/d2" "$tmp/names/out"
cp "$suite/basn0g08.png" "$tmp/names/a.b.png"
cp "$suite/basn0g08.png" "$tmp/names/a.c.png"
"$scalon" smooth dct "$tmp/names/a.b.png" "$tmp/names/a.c.png" -d "$tmp/names/out" --sigma 1 \
  --format npy 2>"$tmp/err" || fail "names with several dots: $(cat "$tmp/err")"
[ "$(ls "$tmp/names/out")" = "$(printf 'a.b.npy\na.c.npy')" ] ||
  fail "names with several dots wrote: $(ls "$tmp/names/out")"
grep -q "^scalon: 2 of 2 files smoothed" "$tmp/err" || fail "several dots: $(cat "$tmp/err")"
rm -f "$tmp/names/out"/*
cp "$suite/basn0g08.png" "$tmp/names/d1/x.png"
cp "$suite/basn2c08.png" "$tmp/names/d2/x.png"
status=0
"$scalon" smooth dct "$tmp/names/d1/x.png" "$tmp/names/d2/x.png" -d "$tmp/names/out" --sigma 1 \
  2>"$tmp/err" || status=$?
[ "$status" -eq 2 ] && [ -z "$(ls "$tmp/names/out")" ] &&
  grep -qF "two inputs would both be written to \"$tmp/names/out/x.png\" (\"$tmp/names/d1/x.png\" and \"$tmp/names/d2/x.png\")." "$tmp/err" ||
  fail "two inputs of one name: status $status, $(cat "$tmp/err")"
ln -s a.c.png "$tmp/names/out/a.b.png"
status=0
"$scalon" smooth dct "$tmp/names/a.b.png" "$tmp/names/a.c.png" -d "$tmp/names/out" --sigma 1 \
  2>"$tmp/err" || status=$?
[ "$status" -eq 2 ] && [ "$(ls "$tmp/names/out")" = a.b.png ] && [ ! -e "$tmp/names/out/a.c.png" ] &&
  grep -qF "the outputs \"$tmp/names/out/a.b.png\" and \"$tmp/names/out/a.c.png\" are one file" "$tmp/err" ||
  fail "outputs one file through a link: status $status, $(cat "$tmp/err")"

# 7. The command stands on the public line: it includes no internal header
#    (its own cli/ headers, the programs' frame and <scalon/...> only) and
#    a shared build links libscalon rather than a copy of the internals.
bad_includes=$(grep -h '^#include "' "$src/src/scalon.cpp" "$src"/src/cli/*.cpp "$src"/src/cli/*.h |
               grep -v -e '"cli/' -e '"scalon_cli.h"' || true)
[ -z "$bad_includes" ] || fail "the command includes internal headers: $bad_includes"
if ls "$build"/libscalon.so >/dev/null 2>&1; then
  readelf -d "$scalon" | grep -q 'NEEDED.*libscalon\.so' || fail "scalon does not link libscalon"
  ! nm -C "$scalon" | grep -q -e ' [Tt] scalon_threads::' -e ' [Tt] io_png_detail::' ||
    fail "scalon carries the library's internals"
fi

if [ "$failures" -ne 0 ]; then
  echo "scalon test: $failures failure(s)"
  exit 1
fi
echo "scalon test passed"
