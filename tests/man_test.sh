#!/usr/bin/env bash
# Checks the manual pages: they format without a warning, every program has
# its page, each page's synopsis and usage lines match what the program does,
# the messages the programs and the library can print are documented, and
# the library page's synopsis and example agree with the headers and build.
# groff comes from scripts/setup; man-db is used when it is there.
set -euo pipefail
src=$1
build=$2
man_dir="$src/man"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v groff >/dev/null || { echo "groff is missing: run scripts/setup"; exit 1; }

programs=(scalon_dct scalon_dft scalon_sampled_kernel scalon_lindeberg
          demo_scalon_dct demo_scalon_dft demo_scalon_sampled_kernel
          demo_scalon_lindeberg)
# The list above must be the build's list of programs.
listed=$(sed -n '/^set(SCALON_PROGRAMS/,/)/p' "$src/CMakeLists.txt" | tr -s ' ()\n' '\n' |
         grep -E '^(demo_)?scalon_' | sort | tr '\n' ' ')
[ "$listed" = "$(printf '%s\n' "${programs[@]}" | sort | tr '\n' ' ')" ] ||
  fail "programs in CMakeLists.txt ($listed) differ from the pages checked here"

# 1. Every page formats cleanly, for UTF-8 and plain ASCII terminals alike.
pages=("$man_dir"/*.1 "$man_dir"/*.3)
for page in "${pages[@]}"; do
  for dev in utf8 ascii; do
    if ! out=$(groff -ww -z -man -T"$dev" "$page" 2>&1) || [ -n "$out" ]; then
      fail "groff -T$dev $(basename "$page"): $out"
    fi
  done
  if command -v man >/dev/null; then
    for locale in C.UTF-8 C; do
      if ! out=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
         [ -n "$out" ]; then
        fail "man --warnings ($locale) $(basename "$page"): $out"
      fi
    done
  fi
done

# Plain text of a page.
# Wide, without hyphenation, so that no message is broken across lines.
render() { groff -man -Tascii -P-cbou -rLL=250n -rHY=0 "$1" 2>/dev/null; }

# 2. One page per program, titled after it; one library page.
for prog in "${programs[@]}"; do
  page="$man_dir/$prog.1"
  if [ ! -f "$page" ]; then fail "no page for $prog"; continue; fi
  grep -q "^\.TH $prog 1 " "$page" || fail "$prog.1 is not titled '$prog' in section 1"
  render "$page" > "$tmp/$prog.txt"
done
grep -q '^\.TH scalon 3 ' "$man_dir/scalon.3" || fail "scalon.3 is not titled 'scalon' in section 3"
render "$man_dir/scalon.3" > "$tmp/scalon.3.txt"

# 3. Against the programs: the synopsis has the argument count the program
#    takes (one fewer gives the usage status 255, the right count does not),
#    and the page quotes the usage lines the program prints.
for prog in "${programs[@]}"; do
  exe="$build/$prog"
  [ -x "$exe" ] || { fail "$exe not built"; continue; }
  [ -f "$tmp/$prog.txt" ] || continue
  read -r -a words < <(sed -n '/^SYNOPSIS/{n;p;}' "$tmp/$prog.txt")
  [ "${words[0]:-}" = "$prog" ] || { fail "$prog.1: synopsis does not start with $prog"; continue; }
  args=("${words[@]:1}")
  # A missing input file: the count is accepted, the run fails with 1.
  dummy=("$tmp/no such file.png")
  for ((i = 1; i < ${#args[@]}; i++)); do dummy+=("1"); done
  status=0
  (cd "$tmp" && "$exe" "${dummy[@]}" >/dev/null 2>&1) || status=$?
  [ "$status" -ne 255 ] || fail "$prog rejects the ${#args[@]} arguments of its synopsis"
  status=0
  (cd "$tmp" && "$exe" "${dummy[@]:1}" >/dev/null 2>"$tmp/usage") || status=$?
  [ "$status" -eq 255 ] || fail "$prog with one argument fewer than its synopsis: status $status"
  python3 - "$tmp/usage" "$tmp/$prog.txt" "$prog" <<'EOF' || failures=$((failures + 1))
import sys
usage = [l.strip() for l in open(sys.argv[1]).read().splitlines()]
text = open(sys.argv[2]).read()
start = text.find("prints its usage lines")
end = text.find("The other messages:", start)
quoted = [l.strip() for l in text[start:end].splitlines()[1:] if l.strip()]
if start < 0 or end < 0 or quoted != usage:
    print(f"FAIL: {sys.argv[3]}.1 quotes the usage lines {quoted}, the program prints {usage}")
    sys.exit(1)
EOF
done

# 3b. The scalon command (built beside the eight programs, with subcommands
#     instead of positional arguments): its page is titled after it, its
#     synopsis names every subcommand, and the page documents every option
#     that the help of scalon and of each subcommand lists.
if [ ! -f "$man_dir/scalon.1" ]; then
  fail "no page for scalon"
elif [ ! -x "$build/scalon" ]; then
  fail "$build/scalon not built"
else
  grep -q '^\.TH scalon 1 ' "$man_dir/scalon.1" || fail "scalon.1 is not titled 'scalon' in section 1"
  render "$man_dir/scalon.1" > "$tmp/scalon.txt"
  synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' "$tmp/scalon.txt")
  for sub in "" smooth semigroup info; do
    if [ -n "$sub" ] && ! grep -q "scalon $sub " <<<"$synopsis"; then
      fail "scalon.1: the synopsis does not name 'scalon $sub'"
    fi
    # shellcheck disable=SC2086
    "$build/scalon" $sub --help > "$tmp/help" || fail "scalon $sub --help failed"
    for opt in $(grep -oE '(^| |,)--?[a-z][a-z-]*' "$tmp/help" | tr -d ' ,' | sort -u); do
      grep -qe "$opt" "$tmp/scalon.txt" || fail "scalon.1 does not document $opt of 'scalon $sub'"
    done
  done
fi

# 4. Every message the programs and the library can print is documented:
#    the programs' fatal errors in some section-1 page, the library's checks
#    and refusals in the library page (and the checks in the pages of the
#    programs whose methods make them).
python3 - "$src" "$tmp" <<'EOF' || failures=$((failures + 1))
import pathlib, re, sys
src, tmp = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
# Whitespace joined, since a paragraph may still wrap in the middle of a message.
flat = lambda p: " ".join(p.read_text().split())
pages1 = {p.stem: flat(p) for p in tmp.glob("*.txt") if not p.name.startswith("scalon.3")}
lib_page = flat(tmp / "scalon.3.txt")
bad = []

def pattern(fmt):
    # A printf format as a pattern: each conversion stands for the italic
    # placeholder the page writes in its place.
    parts = re.split(r"%(?:zu|d|s|g)", fmt)
    return re.compile(r"\S*".join(re.escape(p) for p in parts))

cli = (src / "src/scalon_cli.cpp").read_text()
fatal = re.findall(r'report_failure\(\s*"((?:[^"\\]|\\.)*)"', cli)
if len(fatal) < 5:
    bad.append(f"found only {len(fatal)} fatal-error messages in scalon_cli.cpp")
for fmt in fatal:
    fmt = fmt.replace('\\"', '"')
    pat = pattern("Fatal error: " + fmt)
    if not any(pat.search(t) for t in pages1.values()):
        bad.append(f"no section-1 page documents 'Fatal error: {fmt}'")

lib = "".join(p.read_text() for p in [src / "src/lib_scalon.cpp",
                                      *sorted((src / "src/smoothing").rglob("*.cpp"))])
checks = [(c, f) for f, c in
          re.findall(r'scalon_refuse_check\(\s*\w+,\s*\w+,\s*"([^"]*)",\s*"([^"]*)"', lib)]
refusals = re.findall(r'scalon_refuse\(\s*\w+,\s*\w+,\s*("[^"]*"|\w+),\s*"([^"]*)"', lib)
if not checks or not refusals:
    bad.append("found no checks or refusals in the library's sources")
for text, function in checks:
    line = f"src/lib_scalon: {function}: check failed: {text}"
    if line not in lib_page:
        bad.append(f"scalon.3 does not document '{line}'")
    users = [p for p in pages1 if p.endswith(function.replace("compute_laplacian_scheme", "lindeberg")
                                             .replace("scalon_", ""))]
    for page in users:
        if line not in pages1[page]:
            bad.append(f"{page}.1 does not document '{line}'")
for function, reason in refusals:
    if reason not in lib_page:
        bad.append(f"scalon.3 does not document the refusal '{reason}' of {function.strip(chr(34))}")
for b in bad:
    print("FAIL:", b)
sys.exit(1 if bad else 0)
EOF

# 5. The library page's synopsis declares exactly the headers' functions,
#    with the headers' types; its example builds against the library and
#    writes a PNG file.
python3 - "$src" "$tmp/scalon.3.txt" "$tmp/synopsis.cpp" <<'EOF' || failures=$((failures + 1))
import pathlib, re, sys
src, text, out = pathlib.Path(sys.argv[1]), open(sys.argv[2]).read(), sys.argv[3]
synopsis = text[text.index("SYNOPSIS"):text.index("DESCRIPTION")]
includes = re.findall(r"#include <([\w./]+)>", synopsis)
protos = [" ".join(p.split()) for p in re.split(r";", re.sub(r"#include <[\w./]+>", "", synopsis[8:]))]
protos = [p for p in protos if p]
lines = [f"#include <{h}>" for h in includes] + ["#include <type_traits>"]
named = set()
for p in protos:
    e = re.fullmatch(r"enum (\w+) \{(.*)\}", p)
    if e:
        # Every enumerator named in the synopsis belongs to the enum.
        enum, members = e.group(1), [m.strip() for m in e.group(2).split(",")]
        named.add(enum)
        lines += [f"static_assert(std::is_same<decltype({m}), {enum}>::value, \"{m}\");" for m in members]
        continue
    m = re.fullmatch(r"(.*?)\b(\w+)\((.*)\)", p)
    if not m:
        print(f"FAIL: cannot read the synopsis line '{p}'"); sys.exit(1)
    ret, name, params = m.groups()
    named.add(name)
    lines.append(f'static_assert(std::is_same<decltype({name}), {ret}({params})>::value, "{name}");')
open(out, "w").write("\n".join(lines) + "\n")
declared = set()
for h in ("lib_scalon.h", "io_png.h", "lib_io_scalon.h", "status.h", "image_file.h", "passes.h"):
    header = (src / "include" / "scalon" / h).read_text()
    for m in re.finditer(r"^[A-Za-z][\w:\t \*]*?\b(\w+)\(", header, re.M):
        declared.add(m.group(1))
    declared.update(re.findall(r"^enum (\w+)", header, re.M))
missing, extra = sorted(declared - named), sorted(named - declared)
if sorted(includes) != ["scalon/image_file.h", "scalon/io_png.h", "scalon/lib_io_scalon.h", "scalon/lib_scalon.h", "scalon/passes.h", "scalon/status.h"] or missing or extra:
    print(f"FAIL: scalon.3 synopsis: includes {includes}, missing {missing}, not in the headers {extra}")
    sys.exit(1)
EOF
# The headers as an installation lays them out: PREFIX/include/scalon/.
mkdir -p "$tmp/include"
ln -s "$src/include/scalon" "$tmp/include/scalon"
c++ -std=c++17 -fsyntax-only -I"$tmp/include" "$tmp/synopsis.cpp" 2>"$tmp/cc.log" ||
  fail "scalon.3 synopsis differs from the headers: $(cat "$tmp/cc.log")"

lib=$(ls "$build"/libscalon.a "$build"/libscalon.so 2>/dev/null | head -n 1 || true)
if [ -z "$lib" ]; then
  fail "libscalon not built in $build"
else
  sed -n '/^\.SH EXAMPLES/,/^\.SH/p' "$man_dir/scalon.3" |
    sed -n '/^\.EX/,/^\.EE/p' | sed -n '1,/^\.EE/p' | sed '1d;$d' |
    sed 's/\\-/-/g; s/\\e/\\/g' > "$tmp/example.cpp"
  flags=()
  if grep -q '^SCALON_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    flags=(-fsanitize=address,undefined)
  fi
  if c++ -std=c++17 -Wall -Wextra -Werror -ffp-contract=off "${flags[@]}" -I"$tmp/include" \
        "$tmp/example.cpp" "$lib" -Wl,-rpath,"$(dirname "$lib")" $(pkg-config --libs libpng zlib fftw3f) -pthread -lm \
        -o "$tmp/example" 2>"$tmp/cc.log"; then
    "$tmp/example" "$src/tests/data/pngsuite/basn0g08.png" 2 "$tmp/example.png" ||
      fail "the example of scalon.3 failed"
    head -c 8 "$tmp/example.png" 2>/dev/null | od -An -tx1 | grep -q '89 50 4e 47 0d 0a 1a 0a' ||
      fail "the example of scalon.3 wrote no PNG file"
  else
    fail "the example of scalon.3 does not build: $(cat "$tmp/cc.log")"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "man test: $failures failure(s)"
  exit 1
fi
echo "man test passed: ${#pages[@]} pages"
