#!/usr/bin/env python3
"""The demo's start-up and feed (scripts/demo_drives.py).

A client whose mount fails makes the start-up end at once with the cause in
words, well before its limit; the feed tells each change once for each place
it reaches, from the place it began; the server's listing reads back.

  demo_start_test.py BIN_DIR
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import demo_drives  # noqa: E402
import sim_rig  # noqa: E402

BIN = None


class StartTest(unittest.TestCase):
    def test_a_failed_mount_ends_the_start_with_its_cause(self):
        rig = sim_rig.Rig(BIN, prefix="vesk-demo-test-", logs=True)
        try:
            # The drives' folder would lie below a file: no mount point can
            # be made there, as for any mount the system refuses.
            blocker = os.path.join(rig.root, "not-a-folder")
            open(blocker, "w").close()
            limit = 120
            began = time.monotonic()
            drives, cause = demo_drives.start(rig, ["pc"], os.path.join(blocker, "drives"),
                                              limit=limit)
            self.assertIsNone(drives)
            self.assertIn("the mount point cannot be made a folder", cause)
            self.assertIn("mount failed", cause)  # the client's own line
            # It was the failure that ended the wait, not the limit.
            self.assertLess(time.monotonic() - began, limit)
        finally:
            rig.cleanup()

    def test_mount_causes(self):
        cases = [
            (["fusermount3: mount failed: Operation not permitted"], "no CAP_SYS_ADMIN"),
            (["fuse: device not found, try 'modprobe fuse' first"], "no /dev/fuse"),
            (["fuse: mount failed: Device or resource busy"], "busy"),
            (["fuse: bad mount point `/x/V': Not a directory"], "cannot be made a folder"),
            (["[mount] V: mount failed at the driver's mount: Error. (0x7fff0001)"],
             "a reason the log does not name"),
        ]
        for lines, words in cases:
            with self.subTest(lines=lines):
                self.assertIn(words, demo_drives.mount_cause(lines))


class FeedTest(unittest.TestCase):
    def test_each_change_is_told_once_per_place_from_where_it_began(self):
        states = {"a": {}, "b": {}, "server": {}}
        now = [0.0]
        lines = []
        feed = demo_drives.Feed({p: (lambda p: lambda: dict(states[p]))(p) for p in states},
                                out=lines.append, clock=lambda: now[0])
        steps = [
            # (time, place, path, state or None, lines told)
            (1.0, "a", "x.txt", ("f", 0), []),
            (1.5, "a", "x.txt", ("f", 5), []),
            (2.0, "server", "x.txt", ("f", 0), ["a      -> server x.txt: 0 bytes, 1.0 s"]),
            (2.5, "server", "x.txt", ("f", 5), ["a      -> server x.txt: 5 bytes, 1.0 s"]),
            (3.0, "b", "x.txt", ("f", 5), ["a      -> b      x.txt: 5 bytes, 1.5 s"]),
            (4.0, "server", "d", ("d", 0), []),
            (5.0, "b", "d", ("d", 0), ["server -> b      d: folder, 1.0 s"]),
            (5.5, "a", "d", ("d", 0), ["server -> a      d: folder, 1.5 s"]),
            (6.0, "b", "x.txt", None, []),
            (7.0, "server", "x.txt", None, ["b      -> server x.txt: deleted, 1.0 s"]),
            (8.0, "a", "x.txt", None, ["b      -> a      x.txt: deleted, 2.0 s"]),
            # Made again with the same size: a new change of its own.
            (9.0, "a", "x.txt", ("f", 5), []),
            (9.5, "server", "x.txt", ("f", 5), ["a      -> server x.txt: 5 bytes, 0.5 s"]),
        ]
        for at, place, path, state, told in steps:
            with self.subTest(at=at):
                now[0] = at
                if state is None:
                    states[place].pop(path)
                else:
                    states[place][path] = state
                feed.poll()
                self.assertEqual(lines, told)
                lines.clear()
        # b never gets the last x.txt: said once, when it has waited long enough.
        now[0] = 9.5 + demo_drives.GIVE_UP + 1
        feed.poll()
        feed.poll()
        self.assertEqual(len(lines), 1)
        self.assertIn("x.txt: not the same everywhere", lines[0])

    def test_the_servers_listing_reads_back(self):
        listing = "\n".join([
            "demo: 4 items, 12 bytes",
            "d            - v0   id5      \"my docs\"/",
            "f           12 v2   id7      \"my docs\"/\"a \\\"b\\\".txt\"",
            "d            - v0   id6      docs/",
            "d            - v0   id8      docs/hex:0974616221/",
        ])
        self.assertEqual(demo_drives.server_state(listing), {
            "my docs": ("d", 0), "my docs/a \"b\".txt": ("f", 12), "docs": ("d", 0),
            "docs/\ttab!": ("d", 0)})
        self.assertIsNone(demo_drives.server_state("error no group"))


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
