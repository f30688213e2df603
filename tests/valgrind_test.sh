#!/usr/bin/env bash
# Runs each of the eight programs under valgrind's memcheck on a successful
# run and on each way it can fail (unreadable input, wrong argument count,
# failed check, failed write), and on reading through a pipe. Every run must
# end with the program's own status, no memory error, and no byte definitely
# or indirectly lost.
#
#   bash tests/valgrind_test.sh SOURCE_DIR BUILD_DIR
#
# Skips itself in a sanitizer build, whose programs cannot run under valgrind.
set -uo pipefail
src=${1:?usage: valgrind_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: valgrind_test.sh SOURCE_DIR BUILD_DIR}

if grep -q '^SCALON_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "valgrind_test: skipped: $build is a sanitizer build"
  exit 0
fi
if ! command -v valgrind >/dev/null; then
  echo "valgrind_test: valgrind is not installed (scripts/setup installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in="$src/tests/data/pngsuite/basn0g08.png"      # 32 x 32 grey
truncated="$src/tests/data/bad/truncated_data.png"
huge="$src/tests/data/bad/huge_header.png"
echo "a regular file" >"$work/plain"

runs=0
failures=0

# check NAME EXPECTED_STATUS STDIN_FILE PROGRAM ARGS...
check() {
  local name=$1 expected=$2 stdin_file=$3 program=$4
  shift 4
  local log="$work/$program.$runs.log"
  runs=$((runs + 1))
  # Standard input is a pipe, which the reader copies into memory.
  (cd "$work" && cat "$stdin_file" | valgrind --tool=memcheck --error-exitcode=99 \
     --leak-check=full --errors-for-leak-kinds=definite,indirect \
     --show-leak-kinds=definite,indirect --log-file="$log" "$build/$program" "$@" \
     >/dev/null 2>&1
   exit "${PIPESTATUS[1]}")
  local status=$?
  local problem=""
  if [ "$status" -ne "$expected" ]; then
    problem="status $status, expected $expected"
  elif ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    problem="memory errors"
  elif grep -Eq '(definitely|indirectly) lost: [1-9]' "$log"; then
    problem="memory lost"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: $program ($name): $problem" >&2
    sed 's/^/    /' "$log" >&2
    failures=$((failures + 1))
  fi
  rm -rf "$work"/out.png "$work"/res_*.png "$work"/out.* "$work"/dir
}

for p in scalon_dct scalon_dft scalon_sampled_kernel scalon_lindeberg; do
  case $p in
    scalon_sampled_kernel) extra=(3) ;;
    scalon_lindeberg) extra=(0.5) ;;
    *) extra=() ;;
  esac
  check "success" 0 /dev/null $p "$in" 1 "${extra[@]}" out.png
  check "success through pipes" 0 "$in" $p - 1 "${extra[@]}" -
  check "missing input" 1 /dev/null $p missing.png 1 "${extra[@]}" out.png
  check "truncated input" 1 /dev/null $p "$truncated" 1 "${extra[@]}" out.png
  check "huge header through a pipe" 1 "$huge" $p - 1 "${extra[@]}" out.png
  check "wrong argument count" 255 /dev/null $p "$in" 1
  check "failed write" 1 /dev/null $p "$in" 1 "${extra[@]}" /dev/full
  check "output below a regular file" 1 /dev/null $p "$in" 1 "${extra[@]}" plain/out.png
done
check "failed check sigma>=0" 1 /dev/null scalon_sampled_kernel "$in" -1 3 out.png
check "failed check on gamma" 1 /dev/null scalon_lindeberg "$in" 1 1.5 out.png

for p in demo_scalon_dct demo_scalon_dft demo_scalon_sampled_kernel demo_scalon_lindeberg; do
  case $p in
    demo_scalon_sampled_kernel) extra=(3) ;;
    demo_scalon_lindeberg) extra=(0.5) ;;
    *) extra=() ;;
  esac
  check "success" 0 /dev/null $p "$in" 1 "${extra[@]}" 2 res
  check "missing input" 1 /dev/null $p missing.png 1 "${extra[@]}" 2 res
  check "truncated input" 1 /dev/null $p "$truncated" 1 "${extra[@]}" 2 res
  check "wrong argument count" 255 /dev/null $p "$in" 1
  check "N below 1" 1 /dev/null $p "$in" 1 "${extra[@]}" 0 res
  check "failed writes" 1 /dev/null $p "$in" 1 "${extra[@]}" 2 plain/res
done
check "failed check sigma>=0" 1 /dev/null demo_scalon_sampled_kernel "$in" -1 3 2 res
check "failed check on gamma" 1 /dev/null demo_scalon_lindeberg "$in" 1 1.5 2 res

# The scalon command: each input kind and output format, a batch with a bad
# file, standard input, a failed write, a refused option, semigroup, info.
in16="$src/tests/data/pngsuite/basn6a16.png"
mkdir -p "$work/dir"
check "png8" 0 /dev/null scalon smooth dct "$in" -o out.png --sigma 1
check "png16 from 16 bits" 0 /dev/null scalon smooth lindeberg "$in16" -o out.png --sigma 1 \
  --format png16 --threads 2
check "tiff" 0 /dev/null scalon smooth dft "$in16" -o out.tif --sigma 1
mkdir -p "$work/dir"
check "npy batch with bad files" 1 /dev/null scalon smooth sampled-kernel "$in" "$truncated" \
  "$in16" missing.png -d dir --sigma 1 --format npy --threads 2
check "standard input" 0 "$in" scalon smooth dct - -o - --sigma 1
check "failed write" 1 /dev/null scalon smooth dct "$in" -o /dev/full --sigma 1 --format npy
check "refused option" 2 /dev/null scalon smooth dct "$in" -o out.png --sigma 1 --k 3
check "semigroup" 0 /dev/null scalon semigroup sampled-kernel "$in" --sigma 1 -n 2 --format tiff
check "info" 1 /dev/null scalon info "$in" "$in16" "$truncated"

echo "valgrind_test: $runs runs, $failures failed"
[ "$failures" -eq 0 ]
