#!/usr/bin/env bash
# The drive against two peers over the same disk, in one run: libfuse's own
# passthrough_ll example (the cost of FUSE alone) and `rclone mount
# --vfs-cache-mode full` of a local folder (another caching FUSE drive). The
# drive is a real VeskClient linked to the simulated server, mounted at its
# letter; the peers serve folders in the same work folder.
#
#   sudo bench/drive_vs_peers.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds bin/VeskClient, bin/VeskClientGUI and bin/VeskSimServer
# (default build/default); WORK_DIR receives everything and is removed at
# the end (default: a new folder under /tmp). BENCH_MIB sets the sequential
# file's size (default 512: the demo drive holds 1 GiB); BENCH_FILES the
# number of small files (default 10000).
#
# Each target: BENCH_MIB MiB written in 1 MiB blocks (dd conv=fdatasync, then
# sync), read back twice (the second, warm read is timed), fio 4 KiB random
# reads for 10 s, BENCH_FILES empty files created, `ls -l` of them (the
# second run is timed). rclone is left out when it is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/drive_bench_lib.sh  # check_root_and_programs, control, wait_for

build=$(realpath "${1:-build/default}")
mib=${BENCH_MIB:-512}
files=${BENCH_FILES:-10000}
examples=/usr/share/doc/libfuse3-dev/examples

check_root_and_programs "$build"
for tool in fio python3 gcc pkg-config; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[[ -f $examples/passthrough_ll.c ]] || { echo "libfuse3-dev examples are missing" >&2; exit 1; }

work=${2:-$(mktemp -d /tmp/vesk-drive-bench-XXXXXX)}
mkdir -p "$work"/{server,drives,pt_src,pt_mnt,rc_src,rc_mnt,rc_cache}
mkdir -p -m 700 "$work"/{home,run,ipc}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for m in "$work/drives/V" "$work/pt_mnt" "$work/rc_mnt"; do
    mountpoint -q "$m" 2>/dev/null && umount -l "$m" || true
  done
  [[ -z ${2:-} ]] && rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }

# The drive: the simulated server and a client with a home of its own.
"$build/bin/VeskSimServer" --dir "$work/server" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for control ping
HOME=$work/home XDG_RUNTIME_DIR=$work/run VESK_IPC_DIR=$work/ipc VESK_DRIVE_ROOT=$work/drives \
  VESK_DUMP_DIR=$work VESK_SIM_SERVER=$work/server/server.sock VESK_SIM_USER=demo \
  VESK_SIM_CLIENT=bench "$build/bin/VeskClient" >"$work/client.log" 2>&1 &
pids+=($!)
drive_ready() {
  [[ $(control "acks bench") == *202:0* ]] && stat -f "$work/drives/V" >/dev/null
}
wait_for drive_ready

# passthrough_ll over its own folder.
gcc -O2 -o "$work/passthrough_ll" "$examples/passthrough_ll.c" $(pkg-config fuse3 --cflags --libs)
"$work/passthrough_ll" -f -o source="$work/pt_src" "$work/pt_mnt" >"$work/pt.log" 2>&1 &
pids+=($!)
wait_for mountpoint -q "$work/pt_mnt"

targets=(drive "$work/drives/V" passthrough_ll "$work/pt_mnt")
if command -v rclone >/dev/null; then
  rclone mount --vfs-cache-mode full --cache-dir "$work/rc_cache" "$work/rc_src" "$work/rc_mnt" \
    >"$work/rc.log" 2>&1 &
  pids+=($!)
  wait_for mountpoint -q "$work/rc_mnt"
  targets+=(rclone "$work/rc_mnt")
else
  echo "rclone is not installed: left out" >&2
fi

declare -A result
measure() {  # name folder
  local name=$1 dir=$2 t0 t1
  echo "measuring $name" >&2
  t0=$(now)
  dd if=/dev/zero of="$dir/big" bs=1M count="$mib" conv=fdatasync status=none
  sync
  t1=$(now)
  result[$name,write]=$(python3 -c "print(f'{$mib * 1.048576 / ($t1 - $t0):.0f}')")
  dd if="$dir/big" of=/dev/null bs=1M status=none
  t0=$(now)
  dd if="$dir/big" of=/dev/null bs=1M status=none
  t1=$(now)
  result[$name,read]=$(python3 -c "print(f'{$mib * 1.048576 / ($t1 - $t0):.0f}')")
  result[$name,iops]=$(fio --name=rr --filename="$dir/big" --rw=randread --bs=4k --runtime=10 \
    --time_based --ioengine=psync --output-format=json 2>/dev/null |
    python3 -c "import json,sys; print(round(json.load(sys.stdin)['jobs'][0]['read']['iops']))")
  mkdir "$dir/many"
  t0=$(now)
  python3 - "$dir/many" "$files" <<'EOF'
import os, sys
for i in range(int(sys.argv[2])):
    os.close(os.open(os.path.join(sys.argv[1], f"f{i:05d}"), os.O_CREAT | os.O_WRONLY, 0o644))
EOF
  t1=$(now)
  result[$name,create]=$(elapsed "$t0" "$t1")
  ls -l "$dir/many" >/dev/null
  t0=$(now)
  ls -l "$dir/many" >/dev/null
  t1=$(now)
  result[$name,ls]=$(elapsed "$t0" "$t1")
}

for ((i = 0; i < ${#targets[@]}; i += 2)); do measure "${targets[i]}" "${targets[i + 1]}"; done

printf '\n%-15s %10s %10s %10s %12s %10s\n' target "write MB/s" "read MB/s" "4k IOPS" \
  "${files} new s" "ls -l s"
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  n=${targets[i]}
  printf '%-15s %10s %10s %10s %12s %10s\n' "$n" "${result[$n,write]}" "${result[$n,read]}" \
    "${result[$n,iops]}" "${result[$n,create]}" "${result[$n,ls]}"
done

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo
echo "goal                                   measured"
echo "write >= 0.8x passthrough_ll            $(ratio "${result[drive,write]}" "${result[passthrough_ll,write]}")x"
echo "warm read >= 0.8x passthrough_ll        $(ratio "${result[drive,read]}" "${result[passthrough_ll,read]}")x"
echo "4k random read >= 0.8x passthrough_ll   $(ratio "${result[drive,iops]}" "${result[passthrough_ll,iops]}")x"
echo "creates within 1.5x passthrough_ll      $(ratio "${result[drive,create]}" "${result[passthrough_ll,create]}")x the time"
echo "ls -l within 1.5x passthrough_ll        $(ratio "${result[drive,ls]}" "${result[passthrough_ll,ls]}")x the time"
if [[ -n ${result[rclone,write]:-} ]]; then
  echo "write >= 1.5x rclone                    $(ratio "${result[drive,write]}" "${result[rclone,write]}")x"
  echo "warm read >= 1.5x rclone                $(ratio "${result[drive,read]}" "${result[rclone,read]}")x"
fi
