"""The soak's everyday file work (scripts/soak --work files|all): what users
and their programs do to files on both drives, with a model of each file's
expected content and a watcher that checks, while the work runs, that no
closed file goes missing.

The work lives under files/ on the drives (the folder work of the soak never
touches that folder, so the model stays exact). Every operation acts on a
drive that reads the file's latest modelled content, so the only races are
the ones made on purpose: one file saved on both drives at once. There the
model holds both contents; after convergence one is at the name and the
other in a conflict copy beside it ("<base>-MMDD-HH.MM.SS.mmm<ext>"): no
written content may be lost, whichever drive wins.

The choices are seeded; what a drive reads when an operation is chosen
depends on timing, so a replay makes the same choices only as far as the
drives answer alike.
"""
import hashlib
import os
import re
import sqlite3
import string
import threading
import time

import sim_rig

# How long a file closed on one drive, and not changed since, may be missing
# on the server or a drive. Sync normally takes a few seconds; a minute
# leaves room for a loaded machine and the client's own delays (rename
# detection, held deletes, retries).
SETTLE_SECONDS = 60
# An empty file reads alike before and after another drive's change, so it is
# only taken to be up to date once it has been left alone this long.
EMPTY_FILE_AGE = 30
TOP = "files"
FOLDERS = (TOP, TOP + "/d1", TOP + "/d2")
SAVE_PATTERNS = ("atomic", "sed", "rsync", "git", "vim", "office", "recreate")
SIZES = (16, 100, 4096, 70000, 300000)
MAX_FILES = 60


def digest(data):
    return hashlib.md5(data).hexdigest()


def conflict_name_pattern(name):
    """The names a conflict copy of `name` may take: the time stamp (and
    anything after it, such as a counter) before the extension."""
    dot = name.rfind(".")
    base, extension = (name, "") if dot < 0 else (name[:dot], name[dot:])
    return re.compile(re.escape(base) + r"-\d{4}-\d{2}\.\d{2}\.\d{2}\.\d{3}.*" +
                      re.escape(extension[:32]) + "$")


class Entry:
    """One modelled file: the contents it may hold (more than one only while
    a race is unresolved), when and by what it last changed."""

    def __init__(self, contents, what):
        self.contents = list(contents)
        self.changed = time.monotonic()
        self.what = what


class Race:
    """One file saved on both drives at once: every content written must be
    found afterwards at the name or in a conflict copy beside it."""

    def __init__(self, path, names, written, seen, what):
        self.path = path
        self.names = names  # the file's name and every temporary name used
        self.written = written  # drive -> content
        self.seen = seen  # every content the race's files held
        self.what = what


class FileWork:
    def __init__(self, soak):
        self.soak = soak
        self.random = soak.random
        self.lock = threading.Lock()
        self.files = {}
        self.races = []
        self.skipped = 0
        self.refused = 0
        # The watcher: paused across kills; `resumed` restarts its clock.
        self.paused = True
        self.generation = 0
        self.resumed = time.monotonic()
        self.missing_since = {}
        self.reported = set()
        self.stop = threading.Event()
        self.thread = None

    # ---- set-up ----
    def prepare(self):
        drive_a = self.soak.drive("a")
        for folder in FOLDERS:
            os.makedirs(os.path.join(drive_a, folder), exist_ok=True)
        return sim_rig.poll(lambda: all(os.path.isdir(os.path.join(self.soak.drive("b"), f))
                                for f in FOLDERS))

    # ---- contents ----
    def new_bytes(self, size=None):
        if size is None:
            size = self.random.choice(SIZES)
        return self.random.getrandbits(8 * size).to_bytes(size, "little")

    def token(self, length=6):
        return "".join(self.random.choice(string.ascii_letters + string.digits)
                       for _ in range(length))

    @staticmethod
    def read(drive, path):
        try:
            with open(os.path.join(drive, path), "rb") as f:
                return f.read()
        except OSError:
            return None

    def server_locks(self):
        """path -> the name of the client that holds the file's server lock."""
        db = sqlite3.connect("file:%s?mode=ro" % self.soak.rig.database(), uri=True, timeout=30)
        try:
            items = {row[0]: row[1:] for row in db.execute(
                "SELECT id, parent_id, name FROM items")}
            locks = db.execute("SELECT locks.item_id, clients.name FROM locks "
                               "JOIN clients ON clients.id = locks.client_id").fetchall()
        finally:
            db.close()
        out = {}
        for item, holder in locks:
            parts, node = [], item
            while node in items and len(parts) < 64:
                parts.insert(0, items[node][1])
                node = items[node][0]
            for start in range(len(parts)):  # the root's own name is not in a drive path
                out["/".join(parts[start:])] = holder
        return out

    def up_to_date(self, name, path):
        """True when drive `name` reads the latest modelled content of path
        and the other drive holds no server lock on it (its change would be
        refused)."""
        entry = self.files.get(path)
        if entry is None or len(entry.contents) != 1:
            return False
        try:
            holder = self.server_locks().get(path)
        except sqlite3.Error:
            return False
        if holder is not None and holder != name:
            return False
        expected = entry.contents[0]
        if not expected and time.monotonic() - entry.changed < EMPTY_FILE_AGE:
            return False
        return self.read(self.soak.drive(name), path) == expected

    def pick(self, name, count=1):
        """`count` distinct files that drive `name` reads up to date, or None."""
        racing = {race.path for race in self.races}  # left alone until the next check
        settled = sorted(p for p, e in self.files.items()
                         if len(e.contents) == 1 and p not in racing)
        if len(settled) < count:
            return None
        chosen = self.random.sample(settled, count)
        if all(self.up_to_date(name, p) for p in chosen):
            return chosen
        return None

    # ---- writing ----
    @staticmethod
    def write(full, data, sync=False, exclusive=False):
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | (os.O_EXCL if exclusive else 0)
        fd = os.open(full, flags, 0o644)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            if sync:
                os.fsync(fd)
        finally:
            os.close(fd)

    def save(self, drive, path, data, pattern):
        """Saves `data` at path the way a program of `pattern` does; the
        temporary names it used (beside the file). A save the drive refuses
        takes its temporary file away, as the programs do."""
        temps = []
        try:
            return self.save_steps(drive, path, data, pattern, temps)
        except OSError:
            folder = os.path.join(drive, os.path.dirname(path))
            if pattern == "office" and len(temps) == 2:
                # Refused on the way: the document goes back from its
                # backup, and the temporary file goes, as the suite does.
                backup, full = os.path.join(folder, temps[1]), os.path.join(drive, path)
                if os.path.exists(backup) and not os.path.exists(full):
                    try:
                        os.rename(backup, full)
                    except OSError:
                        pass
            if pattern in ("atomic", "sed", "rsync", "git", "office") and temps:
                try:
                    os.unlink(os.path.join(folder, temps[0]))
                except OSError:
                    pass
            raise

    def save_steps(self, drive, path, data, pattern, temps):
        full = os.path.join(drive, path)
        folder, name = os.path.split(full)
        exists = os.path.exists(full)
        if pattern == "atomic":  # write a temporary, fsync, rename over
            temps.append(name + ".tmp" + self.token(4))
            self.write(os.path.join(folder, temps[0]), data, sync=True)
            os.rename(os.path.join(folder, temps[0]), full)
        elif pattern == "sed":  # sed -i: sedXXXXXX beside the file
            temps.append("sed" + self.token())
            self.write(os.path.join(folder, temps[0]), data)
            os.rename(os.path.join(folder, temps[0]), full)
        elif pattern == "rsync":  # .name.XXXXXX, then renamed over
            temps.append("." + name + "." + self.token())
            self.write(os.path.join(folder, temps[0]), data)
            os.rename(os.path.join(folder, temps[0]), full)
        elif pattern == "git":  # name.lock made exclusively, renamed over
            temps.append(name + ".lock")
            self.write(os.path.join(folder, temps[0]), data, sync=True, exclusive=True)
            os.rename(os.path.join(folder, temps[0]), full)
        elif pattern == "vim":  # original to a backup, new file, backup deleted
            temps.append(name + "~")
            backup = os.path.join(folder, temps[0])
            if exists:
                os.rename(full, backup)
            self.write(full, data, sync=True)
            if exists:
                os.unlink(backup)
        elif pattern == "office":  # temp; original to backup; temp to original
            temps += ["~WRL%04d.tmp" % self.random.randrange(10000),
                      "~WRD%04d.tmp" % self.random.randrange(10000)]
            temp, backup = (os.path.join(folder, t) for t in temps)
            self.write(temp, data)
            if exists:
                os.rename(full, backup)
            os.rename(temp, full)
            if exists:
                os.unlink(backup)
        else:  # recreate: delete, then create under the same name
            if exists:
                os.unlink(full)
            self.write(full, data)
        return temps

    # ---- operations ----
    def one_op(self):
        """One seeded operation on a seeded drive; False when the drive did
        not yet read the chosen files up to date (nothing done)."""
        name = self.random.choice(["a", "b"])
        drive = self.soak.drive(name)
        op = self.random.choice(["create", "create", "overwrite", "append", "truncate",
                                 "save", "save", "save", "save", "rename", "rename-over",
                                 "delete", "race"])
        with self.lock:
            count = len(self.files)
        if count < 4:
            op = "create"
        elif count >= MAX_FILES and op == "create":
            op = "delete"
        self.soak.serial += 1
        new_path = "%s/f%d.txt" % (self.random.choice(FOLDERS), self.soak.serial)
        if op == "create":
            data = self.new_bytes()
            pattern = self.random.choice(("write",) + SAVE_PATTERNS)
            return self.apply(name, "create (%s, %d bytes)" % (pattern, len(data)), [new_path],
                              lambda: self.do_create(drive, new_path, data, pattern),
                              {new_path: data})
        if op == "race":
            return self.race()
        paths = self.pick(name, 2 if op == "rename-over" else 1)
        if paths is None:
            self.skipped += 1
            return False
        path = paths[0]
        old = self.files[path].contents[0]
        full = os.path.join(drive, path)
        if op == "overwrite":
            offset = self.random.randrange(len(old) + 1)
            chunk = self.new_bytes(self.random.choice((16, 100, 4096)))
            new = old[:offset] + chunk + old[offset + len(chunk):]
            return self.apply(name, "overwrite %d at %d" % (len(chunk), offset), [path],
                              lambda: self.patch(full, offset, chunk), {path: new})
        if op == "append":
            chunk = self.new_bytes(self.random.choice((16, 100, 4096)))
            return self.apply(name, "append %d" % len(chunk), [path],
                              lambda: self.patch(full, len(old), chunk), {path: old + chunk})
        if op == "truncate":
            size = self.random.choice((0, len(old) // 2, len(old) + 5000))
            new = old[:size] + bytes(max(0, size - len(old)))
            return self.apply(name, "truncate to %d" % size, [path],
                              lambda: self.truncate(full, size), {path: new})
        if op == "save":
            pattern = self.random.choice(SAVE_PATTERNS)
            data = self.new_bytes()
            return self.apply(name, "save (%s, %d bytes)" % (pattern, len(data)), [path],
                              lambda: self.save(drive, path, data, pattern), {path: data})
        if op == "rename":
            return self.apply(name, "rename", [path, new_path],
                              lambda: os.rename(full, os.path.join(drive, new_path)),
                              {path: None, new_path: old})
        if op == "rename-over":
            target = paths[1]
            return self.apply(name, "rename over", [path, target],
                              lambda: os.rename(full, os.path.join(drive, target)),
                              {path: None, target: old})
        return self.apply(name, "delete", [path], lambda: os.unlink(full), {path: None})

    def do_create(self, drive, path, data, pattern):
        if pattern == "write":
            self.write(os.path.join(drive, path), data)
            return []
        return self.save(drive, path, data, pattern)

    @staticmethod
    def patch(full, offset, chunk):
        fd = os.open(full, os.O_WRONLY)
        try:
            os.pwrite(fd, chunk, offset)
        finally:
            os.close(fd)

    @staticmethod
    def truncate(full, size):
        fd = os.open(full, os.O_WRONLY)
        try:
            os.ftruncate(fd, size)
        finally:
            os.close(fd)

    def apply(self, name, what, paths, action, after):
        """Runs `action` on drive `name` and sets the model to `after` (path
        -> content, None for gone). The other drive's server lock on a file
        it wrote a moment ago refuses a change with EACCES: that refusal
        must leave every file as it was. Any other refusal of an operation
        on files the drive reads up to date is a failure; the model then
        takes what the drive shows."""
        self.soak.note_op(name, what, *paths)
        label = "%s: %s %s" % (name, what, " -> ".join(paths))
        try:
            temps = action() or []
        except OSError as error:
            drive = self.soak.drive(name)
            now = {path: self.read(drive, path) for path in after}
            before = {path: self.files[path].contents[0] if path in self.files else None
                      for path in after}
            if isinstance(error, PermissionError) and now == before:
                self.refused += 1
                self.soak.note_op(name, "refused (locked elsewhere)", *paths)
                return True
            self.soak.fail("files: %s refused (%s), the files now %s, before %s" % (
                label, error, self.sizes(now), self.sizes(before)), keep=True)
            with self.lock:
                for path, data in now.items():
                    self.set(path, None if data is None else [data], label)
            return True
        with self.lock:
            folder = os.path.dirname(paths[-1])
            for temp in temps:  # a temporary name the model held is gone now
                self.files.pop(os.path.join(folder, temp), None)
            for path, data in after.items():
                self.set(path, None if data is None else [data], label)
        return True

    @staticmethod
    def sizes(contents):
        return {p: "missing" if d is None else "%d bytes" % len(d) for p, d in contents.items()}

    def set(self, path, contents, what):
        if contents is None:
            self.files.pop(path, None)
        else:
            self.files[path] = Entry(contents, what)

    def race(self):
        """One name saved on both drives at once, each with its own pattern:
        an existing file, or a new name made on both. A save refused with
        EACCES (the other drive holds the file's server lock) wrote nothing;
        every save that went through must be found at the check."""
        if self.random.random() < 0.5:
            self.soak.serial += 1
            path, old = "%s/f%d.txt" % (self.random.choice(FOLDERS), self.soak.serial), None
        else:
            paths = self.pick("a")
            if paths is None or not self.up_to_date("b", paths[0]):
                self.skipped += 1
                return False
            path, old = paths[0], self.files[paths[0]].contents[0]
        written, names, labels = {}, {os.path.basename(path)}, []
        for name in ("a", "b"):
            pattern = self.random.choice(("write",) + SAVE_PATTERNS)
            data = self.new_bytes(self.random.choice(SIZES[1:]))
            labels.append("%s %s %d bytes" % (name, pattern, len(data)))
            self.soak.note_op(name, "race save (%s, %d bytes)" % (pattern, len(data)), path)
            if name == "b" and self.read(self.soak.drive("b"), path) == written.get("a"):
                del written["a"]  # b already had a's save: no race, b replaces it knowingly
            try:
                names.update(self.do_create(self.soak.drive(name), path, data, pattern))
                written[name] = data
            except PermissionError:
                self.refused += 1
                labels[-1] += " refused"
                self.soak.note_op(name, "race save refused (locked elsewhere)", path)
            except OSError as error:
                self.soak.fail("files: race on %s: %s refused: %s" % (path, labels[-1], error))
        what = "race on %s (%s)" % (path, ", ".join(labels))
        contents = list(written.values()) or ([old] if old is not None else [])
        with self.lock:
            self.set(path, contents or None, what)
            seen = ([old] if old is not None else []) + list(written.values())
            self.races.append(Race(path, names, written, seen, what))
        return True

    # ---- the check after convergence ----
    def files_on(self, name):
        drive = self.soak.drive(name)
        out = {}
        for folder, _, names in os.walk(os.path.join(drive, TOP)):
            for file_name in names:
                path = os.path.relpath(os.path.join(folder, file_name), drive)
                out[path] = self.read(drive, path)
        return out

    def verify(self, converged):
        """Compares drive a (which, converged, matches b and the server) with
        the model; the problems found. The model then takes what the drive
        holds, so that one fault is reported once; when the drives did not
        converge (a failure already), only what both drives hold alike."""
        problems = []
        with self.lock:
            held = self.files_on("a")
            if converged:
                problems = self.compare(held)
            else:
                # Still, no content saved in a race may be lost: it may be
                # on either drive.
                other = self.files_on("b")
                problems = self.lost_in_races(held, other)
                held = {p: d for p, d in held.items() if other.get(p) == d}
            self.files = {}
            for path, data in held.items():
                if data is not None:
                    self.files[path] = Entry([data], "found at a check")
            self.races = []
            self.missing_since.clear()
        return problems

    def lost_in_races(self, held, other):
        problems = []
        for index, race in enumerate(self.races):
            found = set()
            for files in (held, other):
                copies = self.conflict_copies(set(files) - set(self.files))[index]
                found |= {digest(files[p]) for p in copies + [race.path]
                          if files.get(p) is not None}
            for name, data in sorted(race.written.items()):
                if digest(data) not in found:
                    problems.append("%s: drive %s's content (%d bytes) is on neither drive" %
                                    (race.what, name, len(data)))
        return problems

    def compare(self, held):
        problems = []
        extras = set(held) - set(self.files)
        copies_of = self.conflict_copies(extras)
        for index, race in enumerate(self.races):
            folder = os.path.dirname(race.path)
            copies = copies_of[index]
            found = {digest(held[p]) for p in copies if held[p] is not None}
            if held.get(race.path) is not None:
                found.add(digest(held[race.path]))
            for name, data in sorted(race.written.items()):
                if digest(data) not in found:
                    problems.append("%s: drive %s's content (%d bytes) is lost; the folder "
                                    "holds %s" % (race.what, name, len(data),
                                                  self.describe(held, folder)))
            seen = {digest(d) for d in race.seen}
            for copy in copies:
                extras.discard(copy)
                if held[copy] is None or digest(held[copy]) not in seen:
                    problems.append("%s: %s holds no content of the race" % (race.what, copy))
        for path, entry in sorted(self.files.items()):
            data = held.get(path)
            if data is None:
                problems.append("%s is missing (last: %s)" % (path, entry.what))
            elif digest(data) not in {digest(c) for c in entry.contents}:
                problems.append("%s holds %d bytes, none of the %s expected (last: %s)" %
                                (path, len(data), [len(c) for c in entry.contents], entry.what))
        for path in sorted(extras):
            problems.append("unexpected file %s (%s bytes)%s" % (
                path, "unreadable" if held[path] is None else len(held[path]),
                self.origin(held[path])))
        return problems

    def conflict_copies(self, extras):
        """The unexpected files that are conflict copies of each race's names.
        A conflict copy of a conflict copy matches its first name's pattern
        too: each goes to the race of the longest name it matches."""
        copies = [[] for _ in self.races]
        for path in sorted(extras):
            best, longest = None, -1
            for index, race in enumerate(self.races):
                if os.path.dirname(path) != os.path.dirname(race.path):
                    continue
                for name in race.names:
                    if len(name) > longest and conflict_name_pattern(name).match(
                            os.path.basename(path)):
                        best, longest = index, len(name)
            if best is not None:
                copies[best].append(path)
        return copies

    def origin(self, data):
        """Which modelled file an unexpected file's content came from, if any."""
        if data is None:
            return ""
        for path, entry in self.files.items():
            if any(digest(c) == digest(data) for c in entry.contents):
                return ", the content of %s" % path
        return ""

    @staticmethod
    def describe(held, folder):
        return sorted("%s (%s)" % (os.path.basename(p), "?" if d is None else len(d))
                      for p, d in held.items() if os.path.dirname(p) == folder)[:12]

    # ---- the watcher ----
    def start_watcher(self):
        self.resume()
        self.thread = threading.Thread(target=self.watch, name="soak-watcher", daemon=True)
        self.thread.start()

    def stop_watcher(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join()

    def pause(self):
        """Before a kill: a drive or the server is going away."""
        with self.lock:
            self.paused = True
            self.generation += 1

    def resume(self):
        with self.lock:
            self.paused = False
            self.generation += 1
            self.resumed = time.monotonic()
            self.missing_since.clear()

    def watch(self):
        while not self.stop.wait(1.0):
            with self.lock:
                if self.paused:
                    continue
                generation = self.generation
                watched = {p: e.changed for p, e in self.files.items()}
            try:
                server = self.soak.server_tree()
            except sqlite3.Error:
                continue
            seen = {}
            for path in watched:
                seen[(path, "server")] = path in server
                for name in ("a", "b"):
                    seen[(path, name)] = os.path.isfile(os.path.join(self.soak.drive(name), path))
            now = time.monotonic()
            with self.lock:
                if self.paused or generation != self.generation:
                    continue  # a kill came in between: what was seen may be its doing
                self.judge(watched, seen, now)

    def judge(self, watched, seen, now):
        for (path, side), present in seen.items():
            entry = self.files.get(path)
            if entry is None or entry.changed != watched[path]:
                continue  # changed meanwhile
            key = (path, side)
            if present:
                self.missing_since.pop(key, None)
                continue
            since = max(self.missing_since.setdefault(key, now), entry.changed, self.resumed)
            if now - since > SETTLE_SECONDS and (key, entry.changed) not in self.reported:
                self.reported.add((key, entry.changed))
                self.soak.fail("files: %s missing on %s for %d s (last: %s)" %
                               (path, side, now - since, entry.what), keep=True)
