#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds an outside project
# against it twice: through find_package and through pkg-config.
set -euo pipefail
src=$1
build=$2
if grep -q '^SCALON_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "install test: skipped in the sanitizer build (checked in the release build)"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/scalon_dct bin/demo_scalon_lindeberg bin/scalon share/man/man1/scalon.1 \
         include/scalon/lib_scalon.h include/scalon/io_png.h include/scalon/lib_io_scalon.h; do
  test -e "$tmp/prefix/$f" || { echo "missing after install: $f"; exit 1; }
done
ls "$tmp"/prefix/lib*/cmake/scalon/scalonConfig.cmake >/dev/null
pc=$(ls "$tmp"/prefix/lib*/pkgconfig/scalon.pc)

# The installed library exports its public interface and nothing else: every
# function it defines is declared in an installed header, and no
# implementation path, test hook or knob is among them.
lib=$(ls "$tmp"/prefix/lib*/libscalon.so "$tmp"/prefix/lib*/libscalon.a 2>/dev/null | head -n 1 || true)
case "$lib" in
  *.so) syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TWVuBDR]/ {print $3}' | c++filt) ;;
  *) syms=$(nm --defined-only "$lib" | awk '$2 ~ /[TW]/ {print $3}' | c++filt) ;;
esac
if printf '%s\n' "$syms" | grep -F 'std::'; then
  echo "$lib exports standard-library code"; exit 1
fi
names=$(printf '%s\n' "$syms" | sed 's/(.*//' | sort -u)
test -n "$names" || { echo "no exported function in $lib"; exit 1; }
for name in $names; do
  grep -qw "$name" "$tmp"/prefix/include/scalon/*.h ||
    { echo "$lib exports $name, which no installed header declares"; exit 1; }
done
if printf '%s\n' "$names" | grep -E '_path$|_path_|min_work|hook|scalon_threads|_reference|_fast' ; then
  echo "$lib exports internals"; exit 1
fi
# Nor does it carry a test hook, exported or not: the knobs the tests turn
# (forced batches and splits, pieces a round, a thread's least work, thread
# starts, the machine's runnable count) live in the internal target only.
if nm -C "$lib" 2>/dev/null | grep -E 'g_forced_batches|t_last_split|g_round_pieces|g_min_work|g_start_budget|_testing|testing::'; then
  echo "$lib carries test hooks"; exit 1
fi
# Every exported function opens the library page.
for f in $names; do
  page="$tmp/prefix/share/man/man3/$f.3"
  grep -qx '.so man3/scalon.3' "$page" || { echo "no manual page for $f"; exit 1; }
  if command -v man >/dev/null; then
    MANWIDTH=80 man -M "$tmp/prefix/share/man" 3 "$f" 2>/dev/null | grep -q '^NAME' ||
      { echo "man 3 $f does not open the library page"; exit 1; }
  fi
done
"$tmp/prefix/bin/scalon" --version | grep -qx "scalon [0-9.]*" ||
  { echo "the installed scalon does not run"; exit 1; }

cmake -S "$src/tests/outside_project" -B "$tmp/consumer" \
      -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
"$tmp/consumer/consumer" "$tmp/spot.png"
test -s "$tmp/spot.png"

export PKG_CONFIG_PATH=$(dirname "$pc")
c++ -std=c++17 "$src/tests/outside_project/consumer.cpp" -o "$tmp/consumer_pc" \
    $(pkg-config --cflags scalon) $(pkg-config --libs --static scalon) -Wl,-rpath,"$(pkg-config --variable=libdir scalon)"
"$tmp/consumer_pc"
echo "install test passed"
