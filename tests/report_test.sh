#!/usr/bin/env bash
# Runs scripts/semigroup_report on a small image over a reduced grid and
# checks its CSV against the demonstrations run directly, its progress lines,
# and that its SVG plot is well-formed XML with a panel per sigma and a line
# per method; then that it refuses a folder without the programs.
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
image="$src/tests/data/pngsuite/basn0g08.png"
sigmas=(0.5 2)
ns=(1 2 4)
k=2
gamma=1

python3 "$src/scripts/semigroup_report" --bin "$build" --image "$image" \
  --sigma "$(IFS=,; echo "${sigmas[*]}")" --N "$(IFS=,; echo "${ns[*]}")" \
  --k "$k" --gamma "$gamma" --csv "$tmp/out/report.csv" --svg "$tmp/out/report.svg" \
  >"$tmp/stdout" 2>"$tmp/stderr" || { cat "$tmp/stderr"; echo "semigroup_report failed"; exit 1; }

# The demonstrations' own RMSE lines, run here one by one, form the expected
# CSV in the report's order.
expected="$tmp/expected.csv"
echo "method,sigma,N,rmse" > "$expected"
progress="$tmp/expected_progress"
: > "$progress"
total=$((4 * ${#sigmas[@]} * ${#ns[@]}))
i=0
mkdir "$tmp/direct"
for method in dct dft sampled_kernel lindeberg; do
  case $method in
    sampled_kernel) extra=("$k") ;;
    lindeberg) extra=("$gamma") ;;
    *) extra=() ;;
  esac
  for sigma in "${sigmas[@]}"; do
    for n in "${ns[@]}"; do
      i=$((i + 1))
      line=$(cd "$tmp/direct" && "$build/demo_scalon_$method" "$image" "$sigma" "${extra[@]}" "$n" run)
      rmse=$(printf '%s\n' "$line" | sed -n 's/^RMSE = \([^ ]*\) $/\1/p')
      [ -n "$rmse" ] || { echo "demo_scalon_$method printed '$line'"; exit 1; }
      echo "$method,$sigma,$n,$rmse" >> "$expected"
      echo "[$i/$total] demo_scalon_$method sigma=$sigma N=$n" >> "$progress"
    done
  done
done

diff -u "$expected" "$tmp/out/report.csv" || { echo "CSV differs from the demonstrations"; exit 1; }
# With N = 1 the sampled kernel and the Lindeberg method give RMSE 0: the plot
# must cope with it.
grep -q '^sampled_kernel,0.5,1,0$' "$tmp/out/report.csv" || { echo "expected an RMSE of 0"; exit 1; }
# Progress lines, in order, on standard error (not a terminal here).
diff -u "$progress" "$tmp/stderr" || { echo "progress lines differ"; exit 1; }
[ -z "$(ls -A "$tmp/out" | grep -v '^report\.\(csv\|svg\)$')" ] || { echo "stray files in the output folder"; exit 1; }

python3 - "$tmp/out/report.svg" "$tmp/out/report.csv" <<'EOF'
import csv, sys, xml.dom.minidom
doc = xml.dom.minidom.parse(sys.argv[1])          # fails on malformed XML
rows = list(csv.DictReader(open(sys.argv[2])))
sigmas = list(dict.fromkeys(r["sigma"] for r in rows))
svg = doc.documentElement
assert svg.tagName == "svg" and svg.getAttribute("xmlns") == "http://www.w3.org/2000/svg"

def text_of(node):
    return "".join(n.data if n.nodeType == n.TEXT_NODE else text_of(n) for n in node.childNodes)

texts = [text_of(t) for t in doc.getElementsByTagName("text")]
for label in ["N (iterations, log scale)", "RMSE (log scale)", "0"] + [f"\u03c3 = {s}" for s in sigmas]:
    assert label in texts, f"no text {label!r} in the plot"
legend = [t for t in texts if t.startswith(("DCT", "DFT", "sampled kernel", "Lindeberg"))]
assert len(legend) == 4 and "sampled kernel, k = 2" in legend and "Lindeberg, \u03b3 = 1.0" in legend, legend

# One panel per sigma, in order; in each, one line per method through its
# positive RMSE values, a larger RMSE drawn higher (smaller y).
panels = [g for g in doc.getElementsByTagName("g") if g.getAttribute("class") == "panel"]
assert len(panels) == len(sigmas), f"{len(panels)} panels for {len(sigmas)} sigmas"
for sigma, panel in zip(sigmas, panels):
    for method in ("dct", "dft", "sampled_kernel", "lindeberg"):
        lines = [p for p in panel.getElementsByTagName("polyline")
                 if p.getAttribute("class") == f"line {method}"]
        values = [float(r["rmse"]) for r in rows
                  if r["method"] == method and r["sigma"] == sigma and float(r["rmse"]) > 0]
        assert len(lines) == 1, f"{method} sigma={sigma}: {len(lines)} lines"
        ys = [float(pt.split(",")[1]) for pt in lines[0].getAttribute("points").split()]
        assert len(ys) == len(values), (method, sigma, ys, values)
        for v1, v2, y1, y2 in zip(values, values[1:], ys, ys[1:]):
            assert v1 == v2 or (v1 > v2) == (y1 < y2), (method, sigma, values, ys)
EOF

# A folder without the programs: refused before anything runs.
if python3 "$src/scripts/semigroup_report" --bin "$tmp/nothing" --image "$image" \
     --csv "$tmp/x.csv" --svg "$tmp/x.svg" 2>"$tmp/err"; then
  echo "semigroup_report accepted a folder without the programs"; exit 1
fi
grep -q 'demo_scalon_dct is missing' "$tmp/err" || { cat "$tmp/err"; exit 1; }
[ ! -e "$tmp/x.csv" ] || { echo "a CSV was written after a failure"; exit 1; }
echo "report test passed"
