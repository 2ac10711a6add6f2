#!/usr/bin/env bash
# Empty-file creates only: the drive against libfuse's passthrough_ll over the
# same disk, RUNS times each, with the client's CPU time (user + system) for
# each run on the drive. A loaded machine stretches wall time; the CPU time
# shows what the client itself spent.
#
#   sudo bench/drive_creates.sh [BUILD_DIR] [WORK_DIR]
#
# BENCH_FILES sets the number of files (default 10000), RUNS the runs
# (default 3). PERF_OUT, when set, records the client with call graphs
# during the drive's first run into that file.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/drive_bench_lib.sh  # check_root_and_programs, control, wait_for

build=$(realpath "${1:-build/default}")
files=${BENCH_FILES:-10000}
runs=${RUNS:-3}
examples=/usr/share/doc/libfuse3-dev/examples

check_root_and_programs "$build"

keep=${2:-}
work=${2:-$(mktemp -d /tmp/vesk-create-bench-XXXXXX)}
mkdir -p "$work"/{server,drives,pt_src,pt_mnt}
mkdir -p -m 700 "$work"/{home,run,ipc}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for m in "$work/drives/V" "$work/pt_mnt"; do
    mountpoint -q "$m" 2>/dev/null && umount -l "$m" || true
  done
  [[ -z $keep ]] && rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

cpu_ticks() {  # user + system clock ticks of process $1, threads included
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

"$build/bin/VeskSimServer" --dir "$work/server" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for control ping
HOME=$work/home XDG_RUNTIME_DIR=$work/run VESK_IPC_DIR=$work/ipc VESK_DRIVE_ROOT=$work/drives \
  VESK_DUMP_DIR=$work VESK_SIM_SERVER=$work/server/server.sock VESK_SIM_USER=demo \
  VESK_SIM_CLIENT=bench "$build/bin/VeskClient" >"$work/client.log" 2>&1 &
client=$!
pids+=($client)
drive_ready() {
  [[ $(control "acks bench") == *202:0* ]] && stat -f "$work/drives/V" >/dev/null
}
wait_for drive_ready

gcc -O2 -o "$work/passthrough_ll" "$examples/passthrough_ll.c" $(pkg-config fuse3 --cflags --libs)
"$work/passthrough_ll" -f -o source="$work/pt_src" "$work/pt_mnt" >"$work/pt.log" 2>&1 &
pids+=($!)
wait_for mountpoint -q "$work/pt_mnt"

create() {  # folder; prints the seconds taken
  python3 - "$1" "$files" <<'EOF'
import os, sys, time
folder, count = sys.argv[1], int(sys.argv[2])
os.mkdir(folder)
t0 = time.monotonic()
for i in range(count):
    os.close(os.open(os.path.join(folder, f"f{i:05d}"), os.O_CREAT | os.O_WRONLY, 0o644))
print(f"{time.monotonic() - t0:.3f}")
EOF
}

hz=$(getconf CLK_TCK)
printf '%-4s %10s %10s %7s %12s\n' run "drive s" "pt_ll s" ratio "client cpu s"
for ((r = 1; r <= runs; r++)); do
  perf_pid=
  if [[ $r -eq 1 && -n ${PERF_OUT:-} ]]; then
    perf record -g -p "$client" -o "$PERF_OUT" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
  fi
  c0=$(cpu_ticks "$client")
  d=$(create "$work/drives/V/run$r")
  c1=$(cpu_ticks "$client")
  [[ -n $perf_pid ]] && { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
  p=$(create "$work/pt_mnt/run$r")
  printf '%-4s %10s %10s %7s %12s\n' "$r" "$d" "$p" \
    "$(python3 -c "print(f'{$d / $p:.2f}')")" "$(python3 -c "print(f'{($c1 - $c0) / $hz:.2f}')")"
  # passthrough_ll holds a descriptor for every inode the kernel knows, so a
  # second run of 10,000 files would pass the descriptor limit and its
  # closes fail with EBADF: its files go before the next run.
  rm -rf "$work/pt_mnt/run$r"
done
