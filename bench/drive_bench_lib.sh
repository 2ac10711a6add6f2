# Shell functions the drive benchmarks share; sourced from the repository
# root, with $work set to the benchmark's work folder.

check_root_and_programs() {  # BUILD_DIR: root, and the three programs built
  [[ $(id -u) -eq 0 ]] || { echo "run as root: the drive mounts FUSE file systems" >&2; exit 1; }
  local program
  for program in VeskClient VeskClientGUI VeskSimServer; do
    [[ -x $1/bin/$program ]] || { echo "$1/bin/$program is missing" >&2; exit 1; }
  done
}

control() {  # one control line to the simulated server, its answer
  python3 - "$work/server/control.sock" "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect(sys.argv[1])
s.sendall((sys.argv[2] + "\n").encode())
data = b""
while b"\n" not in data:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
print(data.decode().split("\n")[0])
EOF
}

wait_for() {  # a command to succeed, at most 120 s
  for _ in $(seq 1200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  return 1
}
