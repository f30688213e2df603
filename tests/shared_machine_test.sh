#!/usr/bin/env bash
# The programs and the Python package on a machine that limits them:
# 1. junk in the thread variables (OMP_NUM_THREADS, OMP_THREAD_LIMIT,
#    OMP_STACKSIZE, SCALON_NUM_THREADS): status 0, nothing on standard
#    error, the bytes of a run on one thread;
# 2. a process limit (prlimit --nproc) just above the threads the user runs
#    already, so that few or no threads can be started: every program and
#    every Python method succeeds with the one-thread bits;
# 3. a ladder of address-space limits (ulimit -v): once a program succeeds
#    under a limit it succeeds under every higher one.
#
#   bash tests/shared_machine_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?usage: shared_machine_test.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: shared_machine_test.sh SOURCE_DIR BUILD_DIR}
sanitized=0
grep -Eq '^SCALON_(SANITIZE|TSAN):BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=1

tmp=$(mktemp -d)
chmod 755 "$tmp"
trap 'rm -rf "$tmp"' EXIT
cp "$src/data/coffee.png" "$tmp/in.png"
chmod 644 "$tmp/in.png"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# name: program and arguments before the output; the demonstrations' label
# comes last and names three files.
programs=(
  "scalon_dct in.png 3"
  "scalon_dft in.png 3"
  "scalon_sampled_kernel in.png 3 3"
  "scalon_lindeberg in.png 2 0.5"
  "demo_scalon_dct in.png 2 3"
  "demo_scalon_dft in.png 2 3"
  "demo_scalon_sampled_kernel in.png 2 3 3"
  "demo_scalon_lindeberg in.png 1 0.5 3"
)
outputs_of() {  # outputs_of LABEL PROGRAM: the files a run with that label writes
  case $2 in
    demo_*) echo "$1_direct.png $1_iter.png $1_diff.png" ;;
    *) echo "$1.png" ;;
  esac
}
# run DIR LABEL PRELUDE PROGRAM ARGS...: runs in DIR through sh with PRELUDE
# first; stderr to DIR/LABEL.err, status returned.
run() {
  local dir=$1 label=$2 prelude=$3 prog=$4; shift 4
  local out=$label.png
  case $prog in demo_*) out=$label ;; esac
  (cd "$dir" && sh -c "$prelude exec \"\$0\" \"\$@\"" "$build/$prog" "$@" "$out" \
     >"$label.out" 2>"$label.err")
}
same_outputs() {  # same_outputs DIR LABEL REFLABEL PROGRAM
  local i a=($(outputs_of "$2" "$4")) b=($(outputs_of "$3" "$4"))
  for i in "${!a[@]}"; do
    cmp -s "$1/${a[$i]}" "$tmp/${b[$i]}" || return 1
  done
  cmp -s "$1/$2.out" "$tmp/$3.out"
}

# The one-thread references.
for i in "${!programs[@]}"; do
  set -- ${programs[$i]}
  OMP_NUM_THREADS=1 run "$tmp" "ref$i" "" "$@" || fail "reference run of $* failed"
done

# 1. Junk in the variables.
junk=("OMP_NUM_THREADS=abc" "OMP_NUM_THREADS=0" "OMP_NUM_THREADS=-1" "OMP_NUM_THREADS=1e3"
      "OMP_THREAD_LIMIT=abc" "OMP_STACKSIZE=100G" "OMP_WAIT_POLICY=sometimes"
      "SCALON_NUM_THREADS=many" "OMP_NUM_THREADS=1000")
for j in "${!junk[@]}"; do
  for i in "${!programs[@]}"; do
    set -- ${programs[$i]}
    if ! run "$tmp" "junk${j}_$i" "export ${junk[$j]};" "$@"; then
      fail "${junk[$j]} $*: status $?: $(cat "$tmp/junk${j}_$i.err")"
    elif [ -s "$tmp/junk${j}_$i.err" ]; then
      fail "${junk[$j]} $*: wrote on standard error: $(cat "$tmp/junk${j}_$i.err")"
    elif ! same_outputs "$tmp" "junk${j}_$i" "ref$i" "$1"; then
      fail "${junk[$j]} $*: not the one-thread bytes"
    fi
  done
done

# 2. A process limit. Root is exempt from RLIMIT_NPROC, so as root the runs
# are made as the user nobody.
if [ "$(id -u)" = 0 ]; then
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  user=65534
else
  as=()
  user=$(id -u)
fi
# LeakSanitizer checks for leaks at exit from a thread of its own, which the
# process limit does not leave room for: these runs are leak-checked by the
# other tests, not here.
as+=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
nproc_dir=$(mktemp -d)
chmod 777 "$nproc_dir"
cp "$tmp/in.png" "$nproc_dir/in.png"
for i in "${!programs[@]}"; do
  set -- ${programs[$i]}
  # The user's threads now, and room for the program's own and one more.
  limit=$(( $(ps -L -u "$user" --no-headers 2>/dev/null | wc -l) + 2 ))
  out=nproc$i.png
  case $1 in demo_*) out=nproc$i ;; esac
  if ! (cd "$nproc_dir" && "${as[@]}" prlimit --nproc="$limit" "$build/$1" "${@:2}" "$out" \
          >"nproc$i.out" 2>"nproc$i.err"); then
    fail "nproc=$limit $*: status $?: $(cat "$nproc_dir/nproc$i.err")"
  elif [ -s "$nproc_dir/nproc$i.err" ]; then
    fail "nproc=$limit $*: wrote on standard error: $(cat "$nproc_dir/nproc$i.err")"
  elif ! same_outputs "$nproc_dir" "nproc$i" "ref$i" "$1"; then
    fail "nproc=$limit $*: not the one-thread bytes"
  fi
done
# The Python methods, asked for 8 threads each, under the same kind of limit.
if [ -d "$build/python/scalon" ] && [ "$sanitized" = 0 ]; then
  cat >"$nproc_dir/methods.py" <<'EOF'
import sys
import numpy as np
import scalon

img = scalon.read_png(sys.argv[1])
one = {
    "dct": scalon.dct(img, 3, threads=1),
    "dft": scalon.dft(img, 3, threads=1),
    "sampled_kernel": scalon.sampled_kernel(img, 3, 3, threads=1),
    "lindeberg": scalon.lindeberg(img, 2, 0.5, threads=1),
}
for name, want in one.items():
    args = {"dct": (3,), "dft": (3,), "sampled_kernel": (3, 3), "lindeberg": (2, 0.5)}[name]
    got = getattr(scalon, name)(img, *args, threads=8)
    assert got.tobytes() == want.tobytes(), name
s1 = scalon.semigroup("lindeberg", img, 1, 3, gamma=0.5, threads=1)
s8 = scalon.semigroup("lindeberg", img, 1, 3, gamma=0.5, threads=8)
assert s1.iterated.tobytes() == s8.iterated.tobytes()
print("ok")
EOF
  limit=$(( $(ps -L -u "$user" --no-headers 2>/dev/null | wc -l) + 2 ))
  if ! (cd "$nproc_dir" && OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 \
          PYTHONPATH="$build/python" "${as[@]}" prlimit --nproc="$limit" \
          /usr/bin/python3 methods.py in.png >py.out 2>py.err) || [ "$(cat "$nproc_dir/py.out")" != ok ]; then
    fail "nproc=$limit Python methods: $(cat "$nproc_dir/py.out" "$nproc_dir/py.err")"
  fi
fi
rm -rf "$nproc_dir"

# Several Python threads calling at once under an address-space limit, where
# each call's threads leave when it returns: the one-thread bits, no hang.
if [ -d "$build/python/scalon" ] && [ "$sanitized" = 0 ]; then
  cat >"$tmp/concurrent.py" <<'EOF'
import threading
import numpy as np
import scalon

img = np.random.default_rng(3).random((300, 400), dtype=np.float32)
want = scalon.lindeberg(img, 2, 0.5, threads=1)
bad = []

def work():
    for _ in range(5):
        if scalon.lindeberg(img, 2, 0.5, threads=6).tobytes() != want.tobytes():
            bad.append(1)

ts = [threading.Thread(target=work) for _ in range(4)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print("ok" if not bad else "different bits")
EOF
  if ! (cd "$tmp" && ulimit -v $((1024 * 1024)) && OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
          PYTHONPATH="$build/python" timeout 120 /usr/bin/python3 concurrent.py >conc.out 2>conc.err) ||
     [ "$(cat "$tmp/conc.out")" != ok ]; then
    fail "concurrent Python calls under ulimit -v: $(cat "$tmp/conc.out" "$tmp/conc.err")"
  fi
fi

# 3. The address-space ladder (the sanitizers reserve far more than any
# rung, so their builds skip it).
if [ "$sanitized" = 0 ]; then
  for i in 2 3 6 7; do
    set -- ${programs[$i]}
    succeeded_at=""
    for mib in ${SCALON_LADDER:-$(seq 16 8 96)}; do
      if run "$tmp" "ladder$i" "ulimit -v $((mib * 1024));" "$@" &&
         same_outputs "$tmp" "ladder$i" "ref$i" "$1"; then
        [ -n "$succeeded_at" ] || succeeded_at=$mib
      elif [ -n "$succeeded_at" ]; then
        fail "ulimit -v ${mib} MiB $*: failed although it succeeded at $succeeded_at MiB: $(cat "$tmp/ladder$i.err")"
      fi
    done
    [ -n "$succeeded_at" ] || fail "$*: no rung of the ladder succeeded"
  done
fi

echo "shared_machine_test: $failures failures"
[ "$failures" = 0 ]
