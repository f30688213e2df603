#!/usr/bin/env bash
# The progress meter of long runs: nothing when standard error is a pipe or
# a file (the bytes of standard error empty, the image the same), and on a
# terminal (a pseudo-terminal from script) a line redrawn with carriage
# returns that reaches 100% and is erased at the end.
#
#   bash tests/progress_meter_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?usage: progress_meter_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: progress_meter_test.sh SOURCE_DIR BUILD_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$src/data/coffee.png" "$tmp/in.png"
cd "$tmp" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# One thread and sigma 40 (38404 steps): seconds on any machine (the meter
# draws for runs that last more than two seconds).
export SCALON_NUM_THREADS=1
"$build/scalon_lindeberg" in.png 40 0.5 pipe.png 2>&1 | cat >pipe.err
[ -s pipe.err ] && fail "a pipe on standard error received: $(od -c pipe.err | head -3)"
"$build/demo_scalon_lindeberg" in.png 1 0.5 2 demo >demo.out 2>demo.err
[ -s demo.err ] && fail "a demonstration wrote on a file: $(od -c demo.err | head -3)"

if command -v script >/dev/null; then
  script -qec "$build/scalon_lindeberg in.png 40 0.5 tty.png" /dev/null >tty.log 2>&1
  cmp -s tty.png pipe.png || fail "the run on a terminal wrote another image"
  grep -q $'\r100%  38404 of 38404 steps' tty.log || fail "no meter reached 100%: $(od -c tty.log | head -5)"
  # The last thing written is the erasure: a carriage return and "erase line".
  [ "$(tail -c 4 tty.log | od -An -c | tr -d ' ')" = '\r033[K' ] ||
    fail "the meter was not erased: $(tail -c 16 tty.log | od -c)"
  # A short run draws nothing.
  script -qec "$build/scalon_lindeberg in.png 1 0.5 short.png" /dev/null >short.log 2>&1
  [ -s short.log ] && fail "a short run drew: $(od -c short.log | head -3)"
else
  echo "progress_meter_test: script(1) is missing: the terminal half is skipped"
fi
echo "progress_meter_test: $failures failures"
[ "$failures" = 0 ]
