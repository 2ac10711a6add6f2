"""The demo's drives and its live feed (scripts/demo runs this after the build).

  python3 scripts/demo_drives.py --bin DIR --logs DIR [--two]

Starts the simulated server and one client (two with --two, named a and b),
waits for their drives, then prints each change as it travels: a change on
a drive as it reaches the server (and the other drive), a change on the
server as it reaches the drives, with the seconds it took. Ctrl-C ends the
clients and the server and leaves no mount. The processes' debug lines go
to DIR/<name>.log. Needs root and /dev/fuse.
"""
import argparse
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_rig  # noqa: E402

START_LIMIT = 60  # seconds for the drives to appear
POLL = 0.25  # seconds between looks at the drives and the server
GIVE_UP = 60  # seconds after which a change that has not arrived is reported
MOST_LINES = 12  # lines a single look prints; the rest are counted

# What a failed mount's log lines say, and the cause in words. The first
# pattern found in the client's lines wins.
MOUNT_CAUSES = [
    (r"Operation not permitted|Permission denied",
     "this process may not mount file systems (no CAP_SYS_ADMIN; start a container "
     "with --cap-add SYS_ADMIN --device /dev/fuse)"),
    (r"/dev/fuse|device not found|No such device",
     "there is no /dev/fuse (load the fuse module, or start a container with "
     "--device /dev/fuse)"),
    (r"Device or resource busy|already mounted|mount point .* busy|slot in use",
     "the mount point is busy (something is mounted there already)"),
    (r"Not a directory|No such file or directory|bad mount point",
     "the mount point cannot be made a folder"),
]


def mount_cause(lines):
    """The cause in words of a failed mount, from the client's log lines."""
    text = "\n".join(lines)
    for pattern, words in MOUNT_CAUSES:
        if re.search(pattern, text):
            return words
    return "the mount failed for a reason the log does not name"


def mounted(path):
    return sim_rig.mounted(path)


def read_log(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def start(rig, names, drive_root, limit=START_LIMIT):
    """Starts the server and a client per name, with its drives under
    `drive_root` (under drive_root/<name> when there are several). Returns
    ({name: drive path}, None) once every drive is mounted, else (None, the
    cause in words) as soon as a client logs a failed mount or ends."""
    if not rig.start_server():
        return None, "the simulated server did not start (see %s)" % rig.log_path("server")
    drives = {}
    for name in names:
        root = drive_root if len(names) == 1 else os.path.join(drive_root, name)
        rig.clients[name] = rig.spawn(name, [rig.program("VeskClient")],
                                      rig.client_env(name, root))
        drives[name] = os.path.join(root, rig.letter)
    give_up = time.monotonic() + limit
    while time.monotonic() < give_up:
        if all(mounted(path) for path in drives.values()):
            return drives, None
        for name in names:
            lines = read_log(rig.log_path(name))
            failed = [line for line in lines if "mount failed" in line]
            ended = rig.clients[name].poll()
            if failed or ended is not None:
                said = [line for line in lines
                        if re.search(r"fuse:|fusermount|mount failed", line)][-4:]
                words = (mount_cause(lines) if failed else
                         "VeskClient ended (status %s) before its drive appeared" % ended)
                return None, "%s: %s\n  %s\n  (all of it in %s)" % (
                    name, words, "\n  ".join(said or lines[-4:]), rig.log_path(name))
        time.sleep(0.1)
    return None, "no drive after %d s; the GUI program sent no mount (see %s)" % (
        limit, rig.log_dir)


# ---- what each place holds: {path: ("d", 0) or ("f", size)} ----

def drive_state(root):
    state = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        prefix = "" if rel == "." else rel + "/"
        for d in dirs:
            state[prefix + d] = ("d", 0)
        for f in files:
            try:
                state[prefix + f] = ("f", os.lstat(os.path.join(folder, f)).st_size)
            except OSError:
                pass  # gone meanwhile: the next look sees it
    return state


def unquote_path(text):
    """A path as the server's listing gives it: components in double quotes
    when they hold blanks, in "hex:" form when they hold control characters."""
    parts, part, quoted, i = [], "", False, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            quoted = not quoted
        elif quoted and c == "\\" and i + 1 < len(text):
            i += 1
            part += text[i]
        elif c == "/" and not quoted:
            parts.append(part)
            part = ""
        else:
            part += c
        i += 1
    parts.append(part)
    out = []
    for p in parts:
        if p.startswith("hex:"):
            p = bytes.fromhex(p[4:]).decode("utf-8", "replace")
        out.append(p)
    return "/".join(out)


def server_state(listing):
    """The state from the answer of "tree <group>" (one entry a line)."""
    state = {}
    lines = listing.splitlines()
    if not lines or lines[0].startswith("error") or lines[0] in ("timeout", "unreachable"):
        return None
    for line in lines[1:]:
        fields = line[2:].split(None, 3)
        if len(fields) != 4:
            continue
        kind, size, path = line[0], fields[0], fields[3]
        if kind == "d":
            state[unquote_path(path.rstrip("/"))] = ("d", 0)
        else:
            state[unquote_path(path)] = ("f", int(size))
    return state


def describe(state):
    if state is None:
        return "deleted"
    if state[0] == "d":
        return "folder"
    return "%d bytes" % state[1]


class Feed:
    """Watches the places (the drives and the server) and tells each change
    once for each place it reaches, with the seconds since it was first seen
    anywhere. A change first seen in the same look at two places is taken to
    come from the one looked at first. The server is looked at first: a
    change made there is then never taken for one of a drive's, while a
    drive's change would have to reach the server within one look (its
    changes wait a moment in the client's queue) to be taken for the
    server's."""

    def __init__(self, looks, out=print, clock=time.monotonic):
        self.looks = looks  # {place: function returning its state, or None}
        self.out = out
        self.clock = clock
        self.states = {place: look() or {} for place, look in looks.items()}
        # path -> {state: [origin, first seen, places that took it]}
        self.seen = {}
        self.changed = {}  # path -> [last change anywhere, warned]

    def note(self, place, path, state, now, lines):
        self.changed[path] = [now, False]
        records = self.seen.setdefault(path, {})
        record = records.get(state)
        if record is None or place in record[2]:
            # New here (or back to an earlier state): a change of this place's.
            records[state] = [place, now, {place}]
            return
        record[2].add(place)
        lines.append("%-6s -> %-6s %s: %s, %.1f s" % (
            record[0], place, path, describe(state), now - record[1]))

    def poll(self):
        now = self.clock()
        lines = []
        for place, look in self.looks.items():
            state = look()
            if state is None:
                continue
            before = self.states[place]
            self.states[place] = state
            for path in sorted(set(before) | set(state)):
                if before.get(path) != state.get(path):
                    self.note(place, path, state.get(path), now, lines)
        for path, change in list(self.changed.items()):
            if now - change[0] <= GIVE_UP:
                continue
            held = {place: self.states[place].get(path) for place in self.looks}
            if len(set(held.values())) > 1 and not change[1]:
                change[1] = True
                lines.append("%s: not the same everywhere %d s after its last change (%s)" % (
                    path, GIVE_UP, ", ".join("%s: %s" % (p, describe(s))
                                             for p, s in held.items())))
            if now - change[0] > 2 * GIVE_UP:
                del self.changed[path]
                self.seen.pop(path, None)
        for line in lines[:MOST_LINES]:
            self.out(line)
        if len(lines) > MOST_LINES:
            self.out("... and %d more" % (len(lines) - MOST_LINES))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the folder of the built programs")
    parser.add_argument("--logs", required=True, help="the folder the debug lines go to")
    parser.add_argument("--two", action="store_true", help="two clients, drives a and b")
    args = parser.parse_args()
    os.environ.setdefault("VESK_SIM_DEMO_GIB", "8")
    rig = sim_rig.Rig(os.path.abspath(args.bin), prefix="vesk-demo-", logs=True,
                      log_dir=args.logs, detached=True)
    names = ["a", "b"] if args.two else ["pc"]
    # The terminal's Ctrl-C reaches this process alone (the others run in
    # sessions of their own); SIGTERM ends the feed the same way. Set here
    # also for a start from a shell that had Ctrl-C ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        print("demo: starting the server and %s" % (
            "two clients" if args.two else "the client"), flush=True)
        drives, cause = start(rig, names, os.path.join(rig.root, "drives"))
        if drives is None:
            print("demo: no drive: %s" % cause, flush=True)
            return 1
        for name, path in drives.items():
            print("demo: drive %s (%s GiB) at %s" % (
                name if args.two else "V", os.environ["VESK_SIM_DEMO_GIB"], path))
        print("demo: change the server as another device would:\n"
              "        %s/VeskSimServer --dir %s --ctl 'mkdir demo \"New folder\"'\n"
              "      (also: write demo PATH SIZE SEED, rename, delete; tree demo lists it)" % (
                  rig.bin, rig.server_dir))
        print("demo: live feed (Ctrl-C ends it)", flush=True)
        looks = {"server": lambda: server_state(rig.control("tree " + rig.group, 10))}
        for name, path in drives.items():
            looks[name if args.two else "drive"] = (lambda p: lambda: drive_state(p))(path)
        feed = Feed(looks, out=lambda line: print(line, flush=True))
        while True:
            time.sleep(POLL)
            feed.poll()
    except KeyboardInterrupt:
        return 0
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the cleanup runs to its end
        rig.cleanup()
        with open("/proc/self/mounts") as f:
            left = [line.split()[1] for line in f if line.split()[1].startswith(rig.root + "/")]
        print("\ndemo: ended, %s; debug lines in %s" % (
            "mounts left: " + " ".join(left) if left else "no mount left", args.logs), flush=True)


if __name__ == "__main__":
    sys.exit(main())
