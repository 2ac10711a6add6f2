"""A simulated server and named clients as processes in one temp folder, for
the scripts that drive real mounts (the end-to-end benchmark, the soak).

Each client gets its own HOME, XDG_RUNTIME_DIR, VESK_IPC_DIR and
VESK_DRIVE_ROOT under the folder, links to the server as user "demo" under
its own name, and so mounts the "demo" group's drive at drive(name). Every
wait is bounded. With `logs` each process writes its debug lines to
<log_dir>/<name>.log (log_dir defaults to the folder; appended across
restarts). With `detached` the processes run in sessions of their own, so
that a Ctrl-C at the terminal reaches only the caller, which then ends them
in order. cleanup() kills what it started (by its own handles), detaches
any mount left under the folder and removes the folder.

Needs root and /dev/fuse (the drives are FUSE mounts).
"""
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time

WAIT_LIMIT = 120  # seconds, for every wait on another process or a mount


def poll(condition, limit=WAIT_LIMIT, step=0.05):
    """Calls condition() until it is true (True) or `limit` seconds pass."""
    give_up = time.monotonic() + limit
    while time.monotonic() < give_up:
        if condition():
            return True
        time.sleep(step)
    return False


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path and line.split()[2] == "fuse.vesk" for line in f)


def abort_fuse_mounts_under(folder):
    """Aborts the FUSE connection of every mount below `folder`: its pending
    requests end with an error. The connection is the minor number of the
    mount's device, read from the table (a stat of the mount could hang)."""
    connections = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            # ... major:minor root mount-point options [optional fields] - type ...
            kind = fields[fields.index("-") + 1]
            if kind.startswith("fuse") and fields[4].startswith(folder + "/"):
                connections.append(fields[2].split(":")[1])
    if not connections:
        return
    # The control file system, where the system has not mounted it, is
    # mounted for the moment in a folder of our own.
    control = "/sys/fs/fuse/connections"
    own = None
    if not os.path.isdir(os.path.join(control, connections[0])):
        own = tempfile.mkdtemp(prefix="vesk-fusectl-")
        subprocess.run(["mount", "-t", "fusectl", "fusectl", own], stderr=subprocess.DEVNULL)
        control = own
    for connection in connections:
        try:
            with open(os.path.join(control, connection, "abort"), "w") as a:
                a.write("1")
        except OSError:
            pass
    if own is not None:
        subprocess.run(["umount", "-l", own], stderr=subprocess.DEVNULL)
        os.rmdir(own)


class Rig:
    def __init__(self, bin_dir, prefix="vesk-rig-", group="demo", logs=False, log_dir=None,
                 detached=False):
        self.bin = bin_dir
        self.group = group
        self.logs = logs
        self.detached = detached
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.log_dir = log_dir or self.root
        self.server_dir = os.path.join(self.root, "server")
        os.mkdir(self.server_dir)
        self.server = None
        self.clients = {}
        self.letter = None

    def program(self, name):
        return os.path.join(self.bin, name)

    # ---- the server ----
    def control(self, line, wait=30):
        """Sends one control line to the server; its answer, or "timeout"."""
        try:
            out = subprocess.run([self.program("VeskSimServer"), "--dir", self.server_dir,
                                  "--ctl", line], capture_output=True, text=True, timeout=wait + 30)
            return out.stdout.strip()
        except subprocess.TimeoutExpired:
            return "timeout"

    def spawn(self, name, argv, env=None):
        """Starts `argv`; its output goes to its log with `logs`, else nowhere."""
        if not self.logs:
            return subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=self.detached)
        if env is None:
            env = dict(os.environ)
        # Kept lines carry the time of day, to be put in order with the
        # other processes' lines and the caller's own.
        env["VESK_LOG_TIME"] = "1"
        with open(self.log_path(name), "ab") as out:
            return subprocess.Popen(argv, env=env, stdout=out, stderr=out,
                                    start_new_session=self.detached)

    def log_path(self, name):
        return os.path.join(self.log_dir, name + ".log")

    def start_server(self):
        self.server = self.spawn("server", [self.program("VeskSimServer"), "--dir",
                                            self.server_dir])
        if not poll(lambda: self.control("ping", 5) == "pong"):
            return False
        db = sqlite3.connect("file:%s?mode=ro" % self.database(), uri=True, timeout=30)
        try:
            row = db.execute("SELECT letter FROM groups WHERE name = ?", (self.group,)).fetchone()
        finally:
            db.close()
        if row is None:
            return False
        self.letter = chr(ord("A") + row[0])
        return True

    def database(self):
        return os.path.join(self.server_dir, "server.db")

    def quiet(self, millis=300, wait=60):
        """Waits until the server has seen nothing new for `millis`."""
        return self.control("quiet %d" % millis, wait)

    # ---- the clients ----
    def client_env(self, name, drive_root=None):
        """The environment of client `name`; its drives go under `drive_root`
        when given, else under its own folder."""
        base = os.path.join(self.root, name)
        env = {k: os.environ[k] for k in ("PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                          "VESK_LOG_TIME", "VESK_TRACE") if k in os.environ}
        for sub in ("home", "run", "ipc", "drives"):
            os.makedirs(os.path.join(base, sub), mode=0o700, exist_ok=True)
        env.update(HOME=base + "/home", XDG_RUNTIME_DIR=base + "/run", VESK_IPC_DIR=base + "/ipc",
                   VESK_DRIVE_ROOT=drive_root or base + "/drives", VESK_DUMP_DIR=base,
                   VESK_SIM_SERVER=self.server_dir + "/server.sock", VESK_SIM_USER="demo",
                   VESK_SIM_CLIENT=name)
        if not self.logs:
            env["VESK_QUIET"] = "1"
        return env

    def start_client(self, name):
        """Starts client `name` and waits until its drive is mounted."""
        self.clients[name] = self.spawn(name, [self.program("VeskClient")], self.client_env(name))
        return poll(lambda: mounted(self.drive(name)))

    def drive(self, name):
        return os.path.join(self.root, name, "drives", self.letter)

    def home(self, name):
        return os.path.join(self.root, name)

    def pid(self, name):
        process = self.server if name == "server" else self.clients.get(name)
        return process.pid if process is not None else None

    def stop_client(self, name):
        """SIGTERM, then a bounded wait; True when it ended with status 0."""
        process = self.clients.get(name)
        if process is None or process.poll() is not None:
            return False
        process.send_signal(signal.SIGTERM)
        try:
            return process.wait(timeout=WAIT_LIMIT) == 0
        except subprocess.TimeoutExpired:
            self.kill_client(name)
            return False

    @staticmethod
    def kill(process):
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGKILL)
            process.wait(timeout=WAIT_LIMIT)

    def kill_client(self, name):
        """SIGKILL of a client. The client serves its drive itself: a thread
        of it waiting on its own drive, for a request the dead process had
        already taken, would keep the process from ending. Its connection is
        aborted then, as the kernel does for a driver that dies apart."""
        process = self.clients.get(name)
        if process is None or process.poll() is not None:
            return
        process.send_signal(signal.SIGKILL)
        try:
            process.wait(timeout=2)
            return
        except subprocess.TimeoutExpired:
            pass
        abort_fuse_mounts_under(os.path.join(self.root, name))
        process.wait(timeout=WAIT_LIMIT)

    # ---- the end ----
    def detach_mounts(self):
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f if line.split()[1].startswith(self.root + "/")]
        for point in points:
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)

    def cleanup(self):
        for name in list(self.clients):
            self.stop_client(name)
        for name in list(self.clients):
            self.kill_client(name)
        self.kill(self.server)
        self.detach_mounts()
        shutil.rmtree(self.root, ignore_errors=True)
