"""End-to-end sync against a local copy (run by bench/e2e_sync.sh).

A simulated server and two clients, a and b, with real drives. Each case is
written on a's drive and timed until every file is readable and equal on b's
drive; the same data is copied with `cp` on the same disk in the same run.

  large: one file of --large-mib MiB (256), written with cp onto a's drive.
         b's file is looked at every 0.1 s: its last 64 KiB first, and only
         once they are right the whole file, hashed 1 MiB at a time.
  one:   a single 4 KiB file, written alone: the floor the queue's timers set.
  small: --files files (1,000) of 4 KiB, written one after the other; for
         each, the time from its close on a to the moment it reads equal on
         b (min / median / p90 / max), split at the server: when it holds
         the item, and when it holds the complete content (the server's
         flag, which may trail the pieces it already passed on to b).

b's drive is polled (every 20 ms for the small files): each look opens the
files not yet equal that the server holds complete (a read of a file whose
content b lacks makes b ask for it at once), which is work for b's drive too.

Waits are bounded (--limit seconds per case); a case that does not finish
is reported as such and the exit status is 1.
"""
import argparse
import hashlib
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import sim_rig  # noqa: E402


def log(text):
    print(text, flush=True)


def timed(command):
    start = time.monotonic()
    subprocess.run(command, check=True)
    return time.monotonic() - start


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def md5_or_none(path):
    """The MD5 of the file at `path`, read 1 MiB at a time, or None. (One
    read of the whole file into a fresh buffer costs seconds of page faults
    on a VM, which would be counted as sync time.)"""
    digest = hashlib.md5()
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    return digest.hexdigest()
                digest.update(chunk)
    except OSError:
        return None


def read_tail(path, length):
    """The last `length` bytes of the file at `path`, or None."""
    try:
        with open(path, "rb") as f:
            f.seek(-length, os.SEEK_END)
            return f.read(length)
    except OSError:
        return None


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Bench:
    def __init__(self, rig, args):
        self.rig = rig
        self.args = args
        self.work = os.path.join(rig.root, "data")  # the same disk as the containers
        os.makedirs(os.path.join(self.work, "source", "small"))
        os.makedirs(os.path.join(self.work, "copy"))
        self.a = rig.drive("a")
        self.b = rig.drive("b")
        self.rows = []
        self.failed = False

    def row(self, case, local, synced, note=""):
        ratio = synced / local if synced is not None and local > 0 else None
        self.rows.append((case, local, synced, ratio, note))

    def on_server(self, name):
        """The server holds a complete content of the file `name`."""
        db = sqlite3.connect("file:%s?mode=ro" % self.rig.database(), uri=True, timeout=30)
        try:
            return db.execute("SELECT COUNT(*) FROM diff_files JOIN items ON items.id = master_id "
                              "WHERE items.name = ? AND complete = 1", (name,)).fetchone()[0] > 0
        finally:
            db.close()

    def on_server_now(self, names):
        """Of `names`: those the server holds as items, and those of which it
        holds a complete content."""
        db = sqlite3.connect("file:%s?mode=ro" % self.rig.database(), uri=True, timeout=30)
        try:
            items = db.execute("SELECT name FROM items").fetchall()
            complete = db.execute("SELECT DISTINCT items.name FROM diff_files JOIN items "
                                  "ON items.id = master_id WHERE complete = 1").fetchall()
        finally:
            db.close()
        wanted = set(names)
        return ([row[0] for row in items if row[0] in wanted],
                [row[0] for row in complete if row[0] in wanted])

    def await_folder_on_b(self, name):
        os.mkdir(os.path.join(self.a, name))
        if not sim_rig.poll(lambda: os.path.isdir(os.path.join(self.b, name))):
            raise RuntimeError("folder %s never reached b" % name)
        self.rig.quiet()

    def large(self):
        size = self.args.large_mib * 1024 * 1024
        source = os.path.join(self.work, "source", "large")
        with open(source, "wb") as f:
            for _ in range(self.args.large_mib):
                f.write(os.urandom(1024 * 1024))
        digest = md5_or_none(source)
        tail = read_tail(source, min(size, 65536))
        copy = timed(["cp", source, os.path.join(self.work, "copy", "large")])
        copy_sync = copy + timed(["sync", "-f", os.path.join(self.work, "copy", "large")])
        start = time.monotonic()
        write = timed(["cp", source, os.path.join(self.a, "large")])
        target = os.path.join(self.b, "large")
        stages = {}

        def note(stage):
            stages.setdefault(stage, time.monotonic() - start)

        def equal_on_b():
            if "on the server" not in stages and self.on_server("large"):
                note("on the server")
            try:
                if os.stat(target).st_size != size:
                    return False
            except OSError:
                return False
            note("its size on b")
            # The whole file is read only once its last bytes are right: a
            # reader that holds the file open most of the time keeps b from
            # putting the new content in place (it waits while the file is in
            # use), so the bench would measure its own reads.
            if read_tail(target, len(tail)) != tail:
                return False
            note("its last bytes on b")
            return md5_or_none(target) == digest
        done = sim_rig.poll(equal_on_b, self.args.limit, step=0.1)
        synced = time.monotonic() - start if done else None
        self.failed |= not done
        self.stages = stages
        self.row("%d MiB file: cp" % self.args.large_mib, copy, None)
        self.row("%d MiB file: cp + sync" % self.args.large_mib, copy_sync, None)
        self.row("%d MiB file: written on a" % self.args.large_mib, copy, write)
        self.row("%d MiB file: equal on b" % self.args.large_mib, copy, synced,
                 "" if done else "not equal within %d s" % self.args.limit)

    def one(self):
        self.await_folder_on_b("one")
        data = os.urandom(4096)
        local = os.path.join(self.work, "copy", "one")
        start = time.monotonic()
        with open(local, "wb") as f:
            f.write(data)
        copy = time.monotonic() - start
        start = time.monotonic()
        with open(os.path.join(self.a, "one", "f"), "wb") as f:
            f.write(data)
        target = os.path.join(self.b, "one", "f")
        done = sim_rig.poll(lambda: read_or_none(target) == data, self.args.limit, step=0.02)
        synced = time.monotonic() - start if done else None
        self.failed |= not done
        self.row("one 4 KiB file: equal on b", copy, synced,
                 "" if done else "not equal within %d s" % self.args.limit)

    def small(self):
        count = self.args.files
        names = ["f%04d" % i for i in range(count)]
        contents = {name: os.urandom(4096) for name in names}
        source = os.path.join(self.work, "source", "small")
        for name in names:
            with open(os.path.join(source, name), "wb") as f:
                f.write(contents[name])
        copy = timed(["cp", "-r", source, os.path.join(self.work, "copy", "small")])
        self.await_folder_on_b("small")
        written = {}
        start = time.monotonic()
        for name in names:
            with open(os.path.join(self.a, "small", name), "wb") as f:
                f.write(contents[name])
            written[name] = time.monotonic()
        write = time.monotonic() - start
        seen = {}
        created = {}
        stored = {}
        folder = os.path.join(self.b, "small")

        def all_equal_on_b():
            if len(stored) < count:
                now = time.monotonic()
                items, complete = self.on_server_now(names)
                for name in items:
                    created.setdefault(name, now)
                for name in complete:
                    stored.setdefault(name, now)
            try:
                entries = [e.name for e in os.scandir(folder)]
            except OSError:
                return False
            for name in entries:
                # A file the server does not hold yet cannot be equal on b,
                # and reading it would make b ask for it: work the bench
                # would add to what it measures.
                if name in seen or name not in contents or name not in stored:
                    continue
                if read_or_none(os.path.join(folder, name)) == contents[name]:
                    seen[name] = time.monotonic()
            return len(seen) == count
        done = sim_rig.poll(all_equal_on_b, self.args.limit, step=0.02)
        end = time.monotonic()
        self.failed |= not done
        note = "" if done else "%d of %d equal within %d s" % (len(seen), count, self.args.limit)
        self.row("%d x 4 KiB: written on a" % count, copy, write)
        self.row("%d x 4 KiB: all equal on b" % count, copy, end - start if done else None, note)
        self.spreads = []
        for what, since, until in (("close on a -> equal on b", written, seen),
                                   ("close on a -> an item on the server", written, created),
                                   ("close on a -> complete on the server", written, stored),
                                   ("complete on the server -> equal on b", stored, seen),
                                   ("first write on a -> equal on b", {n: start for n in names},
                                    seen)):
            values = [until[n] - since[n] for n in names if n in since and n in until]
            if values:
                self.spreads.append((what, min(values), statistics.median(values),
                                     percentile(values, 0.9), max(values)))

    def report(self):
        log("")
        log("| case | cp (s) | sync (s) | ratio | |")
        log("|---|---:|---:|---:|---|")
        for case, local, synced, ratio, note in self.rows:
            log("| %s | %.3f | %s | %s | %s |" % (
                case, local, "-" if synced is None else "%.3f" % synced,
                "-" if ratio is None else "%.1fx" % ratio, note))
        if getattr(self, "stages", None):
            log("")
            log("%d MiB file, from the start of the write on a (s): %s" % (
                self.args.large_mib, ", ".join("%s %.2f" % (k, v) for k, v in self.stages.items())))
        if getattr(self, "spreads", None):
            log("")
            log("| %d x 4 KiB, per file (s) | min | median | p90 | max |" % self.args.files)
            log("|---|---:|---:|---:|---:|")
            for row in self.spreads:
                log("| %s | %.2f | %.2f | %.2f | %.2f |" % row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                        "default"))
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--limit", type=int, default=600, help="bound of each case's wait (s)")
    parser.add_argument("--cases", default="large,one,small",
                        help="which cases to run, comma-separated: large, one, small")
    parser.add_argument("--logs", metavar="DIR",
                        help="keep each process's debug lines, as DIR/<name>.log")
    parser.add_argument("--pause", type=float, default=0,
                        help="seconds to wait after printing the process ids (to attach a profiler)")
    args = parser.parse_args()
    rig = sim_rig.Rig(os.path.abspath(os.path.join(args.build, "bin")), prefix="vesk-e2e-bench-",
                      logs=args.logs is not None)
    try:
        if not rig.start_server():
            log("e2e_sync: the server did not start")
            return 1
        for name in ("a", "b"):
            if not rig.start_client(name):
                log("e2e_sync: client %s did not mount" % name)
                return 1
        bench = Bench(rig, args)
        log("e2e_sync: server %d, a %d, b %d" % (rig.pid("server"), rig.pid("a"), rig.pid("b")))
        time.sleep(args.pause)
        for case in args.cases.split(","):
            getattr(bench, case)()
            rig.quiet()
        bench.report()
        return 1 if bench.failed else 0
    finally:
        if args.logs is not None:
            os.makedirs(args.logs, exist_ok=True)
            for name in ("server", "a", "b"):
                if os.path.exists(os.path.join(rig.root, name + ".log")):
                    shutil.copy(os.path.join(rig.root, name + ".log"), args.logs)
        rig.cleanup()


if __name__ == "__main__":
    sys.exit(main())
