# The lab the live benchmarks trace through, sourced by them: a line of six routers r1..r6, the
# source's LAN 10.1.0.0/24 on r1 and the destination's 10.2.0.0/24 on r6, joined by /31 links.
#   lab_line DELAY_MS   prints its topology file; every link takes DELAY_MS one way (0: none)
lab_line() {
  echo "name: line"
  echo "nodes:"
  for i in 1 2 3 4 5 6; do
    echo "  - name: r$i"
    echo "    interfaces:"
    [ "$i" = 1 ] && echo "      - {name: lan, address: 10.1.0.1/24}"
    [ "$i" -gt 1 ] && echo "      - {name: w, address: 10.0.$((i - 1)).1/31}"
    [ "$i" -lt 6 ] && echo "      - {name: e, address: 10.0.$i.0/31}"
    [ "$i" = 6 ] && echo "      - {name: lan, address: 10.2.0.1/24}"
  done
  echo "links:"
  for i in 1 2 3 4 5; do
    if [ "$1" = 0 ]; then echo "  - {a: r$i:e, b: r$((i + 1)):w}"
    else echo "  - {a: r$i:e, b: r$((i + 1)):w, delay_ms: $1}"; fi
  done
}
