#!/usr/bin/env bash
# The Python package from both installers: cmake --install puts it where the
# system's python3 looks for the configured prefix, and pip install (offline,
# in a virtual environment that sees Debian's packages) builds it through
# CMake from a read-only copy of the sources, leaving nothing in it. Each
# installed module must give the bits of the build tree's module, and pip
# install must put the scalon command into the environment's bin folder
# (on PATH once the environment is activated), as cmake --install puts it
# into the prefix's.
set -euo pipefail
src=$1
build=$2
if grep -q '^SCALON_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "python install test: skipped in the sanitizer build"
  exit 0
fi
if [ ! -d "$build/python/scalon" ]; then
  echo "python install test: the Python package is not built (SCALON_BUILD_PYTHON)"
  exit 1
fi
py=/usr/bin/python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Reference result from the build tree's module.
check='
import sys, numpy as np, scalon
a = (np.arange(35 * 47, dtype=np.float32).reshape(35, 47) % 17) / np.float32(17)
got = np.concatenate([scalon.dct(a, 2), scalon.dft(a, 2), scalon.sampled_kernel(a, 2, 3),
                      scalon.lindeberg(a, 1, 0.5)])
print(scalon.__file__)
np.save(sys.argv[1], got)
'
PYTHONPATH="$build/python" $py -c "$check" "$tmp/want.npy" >/dev/null

same() {
  $py -c 'import sys, numpy as np; a, b = np.load(sys.argv[1]), np.load(sys.argv[2]); sys.exit(0 if np.array_equal(a.view(np.uint32), b.view(np.uint32)) else 1)' "$1" "$2"
}

# cmake --install: the folder for the configured prefix, relative to it.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
rel=$($py "$build/python/platlib.py" "$prefix")
DESTDIR="$tmp/dest" cmake --install "$build" >/dev/null
for f in __init__.py __init__.pyi _scalon.pyi dask.py py.typed; do
  test -e "$tmp/dest$prefix/$rel/scalon/$f" || { echo "missing after install: $rel/scalon/$f"; exit 1; }
done
ls "$tmp/dest$prefix/$rel/scalon/"_scalon*.so >/dev/null
case "$prefix" in
  /usr|/usr/local)
    $py -c 'import site, sys; sys.exit(0 if sys.argv[1] in site.getsitepackages() else 1)' \
        "$prefix/$rel" || { echo "python3 does not look in $prefix/$rel"; exit 1; }
    ;;
esac
(cd "$tmp" && PYTHONPATH="$tmp/dest$prefix/$rel" $py -c "$check" "$tmp/cmake.npy" | grep -q "^$tmp/dest")
same "$tmp/want.npy" "$tmp/cmake.npy" || { echo "cmake --install: other bits"; exit 1; }

# cmake --install --prefix P: the folder follows the prefix given when
# installing, not the configured one.
cmake --install "$build" --prefix "$tmp/other" >/dev/null
site=$($py -c 'import sys, sysconfig; print(sysconfig.get_path("platlib", "posix_prefix", vars={"base": sys.argv[1], "platbase": sys.argv[1]}))' "$tmp/other")
test -e "$site/scalon/__init__.py" || { echo "cmake --install --prefix: not in $site"; exit 1; }
(cd "$tmp" && PYTHONPATH="$site" $py -c "$check" "$tmp/other.npy" | grep -q "^$site/")
same "$tmp/want.npy" "$tmp/other.npy" || { echo "cmake --install --prefix: other bits"; exit 1; }

# pip install, offline, from a copy of the sources that the installing user
# cannot write: the build happens outside it and leaves nothing in it. As
# root (who may write anything) the install runs as nobody where setpriv
# can drop root's rights; otherwise as root, the checkout's files then only
# checked to be left as they were.
ro="$tmp/src"
mkdir "$ro"
for f in CMakeLists.txt cmake include src python man pyproject.toml setup.py README.md; do
  cp -r "$src/$f" "$ro/"
done
rm -rf "$ro/python/tests"
touch "$tmp/before"
chmod -R a-w,a+rX "$ro"
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
as_user=()
ro_env="$tmp/venv"
ro_npy="$tmp/pip.npy"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  chmod 755 "$tmp"
  mkdir "$tmp/user"
  chown nobody "$tmp/user"
  as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups env HOME="$tmp/user" TMPDIR="$tmp/user")
  ro_env="$tmp/user/venv"
  ro_npy="$tmp/user/pip.npy"
fi
"${as_user[@]}" $py -m venv --system-site-packages "$ro_env"
(cd "$tmp" && "${as_user[@]}" "$ro_env/bin/pip" install -q --no-build-isolation --no-index "$ro") \
  >"$tmp/pip.log" 2>&1 || { cat "$tmp/pip.log"; exit 1; }
written=$(find "$ro" -newer "$tmp/before" | head -5)
[ -z "$written" ] || { echo "pip install wrote into the checkout: $written"; exit 1; }
(cd "$tmp" && "${as_user[@]}" "$ro_env/bin/python" -c "$check" "$ro_npy" | grep -q "^$ro_env/") ||
  { echo "pip install: not installed in the environment"; exit 1; }
same "$tmp/want.npy" "$ro_npy" || { echo "pip install: other bits"; exit 1; }

# The command pip installed: found on the activated environment's PATH, the
# build tree's executable, writing the build tree's file.
found=$("${as_user[@]}" env PATH="$ro_env/bin:/usr/bin:/bin" sh -c 'command -v scalon')
[ "$found" = "$ro_env/bin/scalon" ] || { echo "pip install: scalon on PATH is '$found'"; exit 1; }
test -x "$ro_env/bin/scalon" && ! head -c 2 "$ro_env/bin/scalon" | grep -q '#!' ||
  { echo "pip install: bin/scalon is not the executable itself"; exit 1; }
[ "$("$ro_env/bin/scalon" --version)" = "$("$build/scalon" --version)" ] ||
  { echo "pip install: scalon --version differs"; exit 1; }
cmd_dir="${ro_npy%/*}/cmd"
"${as_user[@]}" mkdir -p "$cmd_dir"
"${as_user[@]}" "$ro_env/bin/scalon" smooth dct "$src/data/coffee.png" -o "$cmd_dir/pip.png" --sigma 2 >/dev/null
"$build/scalon" smooth dct "$src/data/coffee.png" -o "$tmp/build.png" --sigma 2 >/dev/null
cmp -s "$cmd_dir/pip.png" "$tmp/build.png" || { echo "pip install: scalon smooth wrote another file"; exit 1; }
test -x "$tmp/dest$prefix/bin/scalon" || { echo "cmake --install: no bin/scalon"; exit 1; }
echo "python install test passed"
