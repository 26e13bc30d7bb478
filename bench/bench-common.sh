# shellcheck shell=bash disable=SC2034  # the BENCH_ variables are read by the scripts
# Shared parts of the bench/compare-* scripts; sourced, not run. Every comparison runs the same
# way, so that its figures say something about the servers rather than about the machine:
#
# - Cores: the client (wrk, dnsperf, curl) runs on the first quarter of the CPUs this script may
#   use (at least one: cores 0-1 of 8), every server on the rest (2-7 of 8), through taskset. With
#   a single CPU nothing is pinned. BENCH_CLIENT_CPUS=n gives the client n cores instead.
# - Priority: every server and the client run at the same scheduling priority (nice 0). Corvane
#   raises its own threads' priority when it may (as root); the benchmark starts every server
#   without the right to do so (setpriv drops CAP_SYS_NICE), and prints the nice values the
#   servers' threads really have.
# - Rounds: each figure is measured BENCH_ROUNDS times (default 3), interleaved (Corvane, peer,
#   Corvane, peer, ...), after a short warm-up of each; the table shows the medians and, for each
#   round, the ratio to the peer, so one disturbed round shows instead of hiding in a mean.
# - CPU time: beside each rate, the CPU time (user and system) the server's whole process tree
#   spent per request, from /proc/<pid>/stat of every process in the tree (with the times of
#   children already reaped), before and after the run. It is disturbed much less than the rate
#   by a busy machine or the client's own limits.
# - Context switches: beside the CPU time, the voluntary and involuntary context switches of
#   every thread of the tree per request (/proc/<pid>/task/*/status), a figure of how much
#   waking and handing over a server's design costs. A side can be split in two parts (a server
#   and its PHP processes), each shown beside the sum.
# - Load: the machine's load (/proc/loadavg) at start and end, as other work on the machine
#   (another build, say) changes every figure.
#
# BENCH_CASES=regex measures only the cases whose name matches (grep -E); BENCH_JOBS=n sets the
# build's parallel jobs (default: every CPU).

BENCH_ROUNDS=${BENCH_ROUNDS:-3}
BENCH_TICKS=$(getconf CLK_TCK)

bench_run_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# bench_install_missing <Debian package>...: installs those not installed (apt-get).
bench_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  bench_run_root apt-get update -qq
  bench_run_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The optimised program in build/bench (corvane_cmd and its program folder).
bench_build() {
  local launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  echo "bench: building the optimised program (build/bench)"
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build build/bench -j "${BENCH_JOBS:-$(nproc)}" --target corvane_cmd corvane_dist >/dev/null
}

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_wait_for_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# The CPU split: BENCH_CLIENT_CPUS and BENCH_SERVER_CPUS (taskset lists, empty when nothing is
# pinned), BENCH_CLIENT_COUNT and BENCH_SERVER_COUNT (how many cores each side has).
bench_split_cpus() {
  local cpus=() n client
  mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  n=${#cpus[@]}
  if [ "$n" -lt 2 ]; then
    BENCH_CLIENT_CPUS=""; BENCH_SERVER_CPUS=""; BENCH_CLIENT_COUNT=1; BENCH_SERVER_COUNT=1
    return
  fi
  client=${BENCH_CLIENT_CPUS_WANTED:-$(( n / 4 > 0 ? n / 4 : 1 ))}
  [ "$client" -ge "$n" ] && client=$((n - 1))
  BENCH_CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:0:client}")
  BENCH_SERVER_CPUS=$(IFS=,; echo "${cpus[*]:client}")
  BENCH_CLIENT_COUNT=$client
  BENCH_SERVER_COUNT=$((n - client))
}
BENCH_CLIENT_CPUS_WANTED=${BENCH_CLIENT_CPUS:-}
bench_split_cpus

# bench_server <command>...: runs a server on the server cores without the right to raise its
# priority. Both the taskset and setpriv stay in the exec chain, so $! is the server's pid.
bench_server() {
  local pin=() caps=()
  [ -n "$BENCH_SERVER_CPUS" ] && pin=(taskset -c "$BENCH_SERVER_CPUS")
  [ "$(id -u)" -eq 0 ] && caps=(setpriv --bounding-set=-sys_nice)
  exec "${pin[@]}" "${caps[@]}" "$@"
}

# bench_client <command>...: runs the client on the client cores.
bench_client() {
  if [ -n "$BENCH_CLIENT_CPUS" ]; then taskset -c "$BENCH_CLIENT_CPUS" "$@"; else "$@"; fi
}

# bench_tree <pid>...: the pids and every descendant of them.
bench_tree() {
  local pid
  for pid in "$@"; do
    echo "$pid"
    # shellcheck disable=SC2046 # one pid a word
    bench_tree $(pgrep -P "$pid" || true)
  done
}

# bench_counts <reaped 0|1> <pid>...: "<CPU ticks> <switches>" the processes themselves (not their
# children) used so far: user and system time, with reaped 1 also that of their children already
# reaped; and the voluntary and involuntary context switches of every live thread, as a list
# "<thread id>=<count>,..." (bench_switch_delta compares two: those of ended threads and reaped
# children are gone with them, so a thread that ends during a run counts none of its switches
# instead of taking the earlier count away).
bench_counts() {
  local reaped=$1 pid stats=() statuses=() f
  shift
  for pid in "$@"; do
    [ -e "/proc/$pid/stat" ] && stats+=("/proc/$pid/stat")
    for f in /proc/"$pid"/task/*/status; do
      [ -e "$f" ] && statuses+=("$f")
    done
  done
  # A process may end between the listing and the reading: cat and grep skip it. In a stat line
  # the fields after the command name, whose parentheses may hold blanks: utime is the 12th,
  # then stime, cutime, cstime.
  local ticks switches
  ticks=$({ [ ${#stats[@]} -gt 0 ] && cat "${stats[@]}" 2>/dev/null; } |
    awk -v reaped="$reaped" '
      { sub(/^.*\) /, ""); split($0, f, " "); ticks += f[12] + f[13] + (reaped ? f[14] + f[15] : 0) }
      END { printf "%d\n", ticks }')
  switches=$({ [ ${#statuses[@]} -gt 0 ] &&
               grep -H -E '^(non)?voluntary_ctxt_switches:' "${statuses[@]}" 2>/dev/null; } |
    awk -F'[/:]' '{ n[$5] += $NF } END { s = ""; for (t in n) s = s (s == "" ? "" : ",") t "=" n[t] + 0; print (s == "" ? "-" : s) }')
  echo "$ticks $switches"
}

# bench_switch_delta <before list> <after list>: the switches made between two bench_counts lists.
bench_switch_delta() {
  awk -v before="$1" -v after="$2" 'BEGIN {
    n = split(before, b, ","); for (i = 1; i <= n; i++) { split(b[i], kv, "="); was[kv[1]] = kv[2] }
    n = split(after, a, ","); total = 0
    for (i = 1; i <= n; i++) { split(a[i], kv, "="); if (kv[1] != "-") total += kv[2] - was[kv[1]] }
    print total }'
}

# bench_switch_minus <list> <list>: the first list without the threads of the second.
bench_switch_minus() {
  awk -v all="$1" -v some="$2" 'BEGIN {
    n = split(some, b, ","); for (i = 1; i <= n; i++) { split(b[i], kv, "="); drop[kv[1]] = 1 }
    n = split(all, a, ","); s = ""
    for (i = 1; i <= n; i++) { split(a[i], kv, "="); if (!(kv[1] in drop)) s = s (s == "" ? "" : ",") a[i] }
    print (s == "" ? "-" : s) }'
}

# bench_cpu_ticks <pid>...: CPU clock ticks (user and system) the process trees have used so far,
# with those of their children already reaped.
bench_cpu_ticks() {
  # shellcheck disable=SC2046 # one pid a word
  bench_counts 1 $(bench_tree "$@") | cut -d' ' -f1
}

# bench_usage <part> [<part>|children]: "<ticks> <switches> <ticks> <switches>" of both parts of a
# side (see bench_counts), each part a list of pids. The first part is the process trees of its
# pids, the second those of its own; "children" makes the first part the processes alone and the
# second everything they started (live or reaped), so a server and its PHP processes show apart.
bench_usage() {
  local first=$1 second=${2:-} t1 s1 t2 s2 tt st
  # shellcheck disable=SC2046,SC2086 # one pid a word
  if [ "$second" = children ]; then
    read -r t1 s1 <<<"$(bench_counts 0 $first)"
    read -r tt st <<<"$(bench_counts 1 $(bench_tree $first))"
    t2=$((tt - t1)); s2=$(bench_switch_minus "$st" "$s1")
  else
    read -r t1 s1 <<<"$(bench_counts 1 $(bench_tree $first))"
    read -r t2 s2 <<<"$(bench_counts 1 $(bench_tree $second))"
  fi
  echo "$t1 $s1 $t2 $s2"
}

# bench_nice <pid>...: the distinct nice values of every thread of the process trees.
bench_nice() {
  local pid
  for pid in $(bench_tree "$@"); do
    cat /proc/"$pid"/task/*/stat 2>/dev/null | sed 's/^.*) //' | awk '{ print $17 }'
  done | sort -n -u | tr '\n' ' ' | sed 's/ $//'
}

bench_loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_header <what>: the conditions of the run.
bench_header() {
  echo "bench: $1; $(nproc) CPUs; client on CPUs ${BENCH_CLIENT_CPUS:-any}, servers on CPUs" \
       "${BENCH_SERVER_CPUS:-any}; $BENCH_ROUNDS interleaved rounds per figure;" \
       "load at start $(bench_loadavg)"
}

# bench_priorities <label> <pid> ...: prints the nice values of each server's threads.
bench_priorities() {
  local line
  line="bench: thread nice values (the client runs at $(nice)):"
  while [ $# -ge 2 ]; do
    # shellcheck disable=SC2086 # a side may be several pids
    line+=" $1 $(bench_nice $2);"
    shift 2
  done
  echo "${line%;}"
}

bench_footer() { echo "bench: load at end $(bench_loadavg)"; }

bench_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# bench_wrk_figure <seconds> <connections> <url> <expect> <header> <part> [<part>|children]: of
# one wrk run, "rate cpu switches cpu1 switches1": the rate, per request the µs of CPU time and
# the context switches of the side (both parts, see bench_usage), and of its first part alone.
# <expect> "2xx" fails the benchmark on any other answer.
bench_wrk_figure() {
  local seconds=$1 connections=$2 url=$3 expect=$4 header=$5 out before after errors
  shift 5
  before=$(bench_usage "$@")
  out=$(bench_client timeout $((seconds + 60)) wrk -t "$BENCH_CLIENT_COUNT" -c "$connections" \
          -d "${seconds}s" -H "$header" "$url" 2>&1)
  after=$(bench_usage "$@")
  if [ "$expect" = 2xx ] && echo "$out" | grep -q "Non-2xx"; then
    echo "bench: $url answered errors:" >&2
    echo "$out" >&2
    return 1
  fi
  errors=$(echo "$out" | grep "Socket errors" || true)
  [ -n "$errors" ] && echo "bench: $url, $connections connections: $errors" >&2
  local b a s1 s2
  read -r -a b <<<"$before"; read -r -a a <<<"$after"
  s1=$(bench_switch_delta "${b[1]}" "${a[1]}"); s2=$(bench_switch_delta "${b[3]}" "${a[3]}")
  echo "$out" | awk -v before="$before" -v after="$after" -v hz="$BENCH_TICKS" -v s1="$s1" \
                    -v s2="$s2" '
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END {
      split(before, b, " "); split(after, a, " ")
      n = requests > 0 ? requests : 1
      t1 = a[1] - b[1]; t2 = a[3] - b[3]
      printf "%s %.1f %.2f %.1f %.2f\n", rps, (t1 + t2) * 1e6 / hz / n, (s1 + s2) / n,
             t1 * 1e6 / hz / n, s1 / n
    }'
}

# bench_wanted <case name>: true when BENCH_CASES selects the case.
bench_wanted() { [ -z "${BENCH_CASES:-}" ] || echo "$1" | grep -Eq -- "$BENCH_CASES"; }

# bench_compare <case name> <function> <arguments>...: the figures of one case. BENCH_LABELS names
# the servers, the peer last. "<function> <server index> warm|measure <arguments>" prints
# "rate cpu [switches [cpu1 switches1]]" for a server (per request: CPU time, context switches,
# and both of the side's first part alone); warm runs first once per server, then the measure
# rounds, interleaved. Prints per server the median of each figure ("-" for one not given; with
# BENCH_PARTS naming the two parts of a side, each part's CPU time and switches), and each
# round's rate ratio to the peer and the peer's CPU time per request over the server's (above 1
# when the server spends less).
bench_compare() {
  local name=$1 fn=$2 count=${#BENCH_LABELS[@]} i r rate cpu switches cpu1 switches1 peer
  shift 2
  bench_wanted "$name" || return 0
  local -a rates cpus cpus1 cpus2 sws sws1 sws2
  for ((i = 0; i < count; i++)); do "$fn" "$i" warm "$@" >/dev/null; done
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    for ((i = 0; i < count; i++)); do
      read -r rate cpu switches cpu1 switches1 <<<"$("$fn" "$i" measure "$@")"
      # A measure that failed (an error answer, a server that ended) has said why.
      [ -n "$rate" ] || exit 1
      local k=$((r * count + i))
      rates[k]=$rate; cpus[k]=$cpu; sws[k]=${switches:--}
      cpus1[k]=${cpu1:--}; sws1[k]=${switches1:--}
      cpus2[k]=$(bench_difference "$cpu" "${cpu1:--}" 1)
      sws2[k]=$(bench_difference "${switches:--}" "${switches1:--}" 2)
    done
  done
  peer=$((count - 1))
  printf '%s\n' "$name"
  for ((i = 0; i < count; i++)); do
    local mine=() mycpu=() rr=() cr=() row
    for ((r = 0; r < BENCH_ROUNDS; r++)); do
      mine+=("${rates[r * count + i]}"); mycpu+=("${cpus[r * count + i]}")
      rr+=("$(bench_ratio "${rates[r * count + i]}" "${rates[r * count + peer]}")")
      cr+=("$(bench_ratio "${cpus[r * count + peer]}" "${cpus[r * count + i]}")")
    done
    row=$(printf '  %-12s %12s %10s' "${BENCH_LABELS[i]}" "$(bench_median "${mine[@]}")" \
            "$(bench_median "${mycpu[@]}")")
    [ -n "${BENCH_PARTS[*]:-}" ] && row+=$(printf ' %8s %8s' \
      "$(bench_round_median cpus1 "$i")" "$(bench_round_median cpus2 "$i")")
    row+=$(printf ' %10s' "$(bench_round_median sws "$i")")
    [ -n "${BENCH_PARTS[*]:-}" ] && row+=$(printf ' %8s %8s' \
      "$(bench_round_median sws1 "$i")" "$(bench_round_median sws2 "$i")")
    [ "$i" -ne "$peer" ] && row+=$(printf '   %-5s (%s)   %-5s (%s)' \
      "$(bench_median "${rr[@]}")" "${rr[*]}" "$(bench_median "${cr[@]}")" "${cr[*]}")
    printf '%s\n' "$row"
  done
}

# bench_difference <a> <b> <decimals>: a - b, "-" when either is "-".
bench_difference() {
  if [ "$1" = - ] || [ "$2" = - ]; then echo -; return; fi
  awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { printf "%.*f\n", d, a - b }'
}

# bench_round_median <array name> <server index>: the median over the rounds of bench_compare's
# figures in that array ("-" when they are not given).
bench_round_median() {
  local -n figures=$1
  local values=() r count=${#BENCH_LABELS[@]}
  for ((r = 0; r < BENCH_ROUNDS; r++)); do values+=("${figures[r * count + $2]}"); done
  if [ "${values[0]}" = - ]; then echo -; else bench_median "${values[@]}"; fi
}

# bench_table_header <rate unit> <CPU unit>: the column heads of bench_compare's rows; with
# BENCH_PARTS, the CPU time and the switches of each part beside their sums.
bench_table_header() {
  local peer=${BENCH_LABELS[${#BENCH_LABELS[@]} - 1]} head
  head=$(printf '\n  %-12s %12s %10s' "" "$1" "$2")
  [ -n "${BENCH_PARTS[*]:-}" ] && head+=$(printf ' %8.8s %8.8s' "${BENCH_PARTS[0]}" "${BENCH_PARTS[1]}")
  head+=$(printf ' %10s' "switch/req")
  [ -n "${BENCH_PARTS[*]:-}" ] && head+=$(printf ' %8.8s %8.8s' "${BENCH_PARTS[0]}" "${BENCH_PARTS[1]}")
  printf '%s   %s\n' "$head" "rate/$peer median (rounds)   CPU $peer/server median (rounds)"
}
