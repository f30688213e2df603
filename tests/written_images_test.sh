#!/usr/bin/env bash
# Runs each of the eight programs once on a small colour image and checks
# every image they write with an independent reader, pngcheck: a valid PNG
# file of the input's size, 8-bit grey, Adam7-interlaced, holding only the
# IHDR, IDAT and IEND chunks. One smoothing command also writes to standard
# output, whose bytes must form such a file too.
set -euo pipefail
src=$1
build=$2
command -v pngcheck >/dev/null || { echo "pngcheck is missing: run scripts/setup"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 32x32, 24-bit RGB, not interlaced: every property checked below differs
# from the input's, so none can be copied through by accident.
image="$src/tests/data/pngsuite/basn2c08.png"
pngcheck "$image" | grep -q '(32x32, 24-bit RGB, non-interlaced' ||
  { echo "unexpected test image: $(pngcheck "$image")"; exit 1; }

run() {  # run NAME PROGRAM ARGS...: a complete run, status 0, no message
  local name=$1; shift
  if ! (cd "$tmp" && "$build/$1" "${@:2}" >"$tmp/$name.stdout" 2>"$tmp/$name.stderr"); then
    echo "FAIL: $* ended with a failure: $(cat "$tmp/$name.stderr")"; exit 1
  fi
  [ ! -s "$tmp/$name.stderr" ] || { echo "FAIL: $* wrote: $(cat "$tmp/$name.stderr")"; exit 1; }
}

run dct scalon_dct "$image" 2 dct.png
run dft scalon_dft "$image" 2 -          # the image goes to standard output
mv "$tmp/dft.stdout" "$tmp/dft.png"
run sampled scalon_sampled_kernel "$image" 1.5 3 sampled.png
run lindeberg scalon_lindeberg "$image" 1 0.5 lindeberg.png
run demo_dct demo_scalon_dct "$image" 1 4 demo_dct
run demo_dft demo_scalon_dft "$image" 1 4 demo_dft
# N = 1: both results agree, so the difference image is uniformly black.
run demo_sampled demo_scalon_sampled_kernel "$image" 1 3 1 demo_sampled
run demo_lindeberg demo_scalon_lindeberg "$image" 0.7 0.5 3 demo_lindeberg

expected=(dct.png dft.png sampled.png lindeberg.png)
for demo in demo_dct demo_dft demo_sampled demo_lindeberg; do
  grep -Eq '^RMSE = [^ ]+ $' "$tmp/$demo.stdout" || { echo "FAIL: $demo printed $(cat "$tmp/$demo.stdout")"; exit 1; }
  expected+=("${demo}_direct.png" "${demo}_iter.png" "${demo}_diff.png")
done

# Every file the programs wrote is one of those expected, and each is there.
written=$(cd "$tmp" && ls *.png | sort)
[ "$written" = "$(printf '%s\n' "${expected[@]}" | sort)" ] ||
  { echo "FAIL: files written: $written"; exit 1; }

failures=0
for f in "${expected[@]}"; do
  if ! summary=$(pngcheck "$tmp/$f" 2>&1); then
    echo "FAIL: pngcheck $f: $summary"; failures=$((failures + 1)); continue
  fi
  case $summary in
    "OK: $tmp/$f (32x32, 8-bit grayscale, interlaced,"*) ;;
    *) echo "FAIL: $f: $summary (expected 32x32, 8-bit grayscale, interlaced)"
       failures=$((failures + 1)); continue ;;
  esac
  chunks=$(pngcheck -v "$tmp/$f" | sed -n 's/^  chunk \([A-Za-z]*\) at offset.*/\1/p' | sort -u | tr '\n' ' ')
  [ "$chunks" = "IDAT IEND IHDR " ] || { echo "FAIL: $f has the chunks $chunks"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || { echo "written images test: $failures failure(s)"; exit 1; }
echo "written images test passed: ${#expected[@]} files"
