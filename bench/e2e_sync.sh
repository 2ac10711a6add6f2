#!/usr/bin/env bash
# End-to-end sync benchmark: a 256 MiB file, then 1,000 files of 4 KiB,
# written on one client's drive until readable and equal on the other's,
# against cp of the same data on the same disk in the same run. Prints a
# table of times and ratios and the per-file spread of the small files.
#
#   bench/e2e_sync.sh [--build DIR] [--large-mib N] [--files N] [--limit S] [--cases large,one,small] [--pause S]
#
# DIR (default build/default) must hold the built VeskSimServer and
# VeskClient. Needs root and /dev/fuse. The process ids are printed first; --pause S
# waits S seconds before the cases (to attach perf).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ $(id -u) -ne 0 || ! -e /dev/fuse ]]; then
  echo "e2e_sync: needs root and /dev/fuse (the drives are FUSE mounts)" >&2
  exit 1
fi
exec python3 "$here/e2e_sync.py" "$@"
