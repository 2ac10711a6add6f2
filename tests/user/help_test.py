#!/usr/bin/env python3
"""Every program and script a person runs by hand answers --help and -h with
its usage and the environment variables it reads, exits 0, and starts
nothing (scripts/test would otherwise begin a half-hour run).

  help_test.py BIN_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
BIN = None

# program (in scripts/ or the build's bin/) -> variables its help must name
TABLE = [
    ("scripts/test", ["VESK_SOAK", "VESK_E2E_KILLS", "VESK_CAPTURE_SEEDS"]),
    ("scripts/demo", ["VESK_SIM_DEMO_GIB", "VESK_TRACE", "VESK_IPC_DIR", "VESK_DRIVE_ROOT"]),
    ("scripts/soak", ["VESK_LOG_TIME", "VESK_TRACE"]),
    ("scripts/container_tree", []),
    ("bin/VeskClient", ["VESK_DRIVE_ROOT", "VESK_IPC_DIR", "VESK_REGISTRY", "VESK_DUMP_DIR",
                        "VESK_QUIET", "VESK_LOG_TIME", "VESK_TRACE", "VESK_CAPTURE_SEEDS",
                        "VESK_BRIDGE64", "VESK_INSTALL_DIR", "VESK_DRIVER_DIR",
                        "VESK_SIM_SERVER"]),
    ("bin/VeskClientGUI", ["VESK_SIM_SERVER", "VESK_SIM_USER", "VESK_SIM_CLIENT",
                           "VESK_SIM_RELAY_WAIT_MS", "VESK_SIM_DEMO_GIB", "VESK_SIM_SCRIPT",
                           "VESK_SIM_CONTROL", "VESK_SIM_START_LOG", "VESK_IPC_DIR"]),
    ("bin/VeskSimServer", ["VESK_SIM_DEMO_GIB", "VESK_QUIET", "VESK_LOG_TIME"]),
]


def path_of(program):
    where, name = program.split("/", 1)
    return os.path.join(SCRIPTS if where == "scripts" else BIN, name)


class HelpTest(unittest.TestCase):
    def test_each_program_says_its_usage_and_variables(self):
        for program, variables in TABLE:
            for flag in ("--help", "-h"):
                with self.subTest(program=program, flag=flag), \
                        tempfile.TemporaryDirectory() as cwd:
                    # A bounded run: a program that started its work instead
                    # of answering would not end in time.
                    done = subprocess.run([path_of(program), flag], cwd=cwd, capture_output=True,
                                          text=True, timeout=60, stdin=subprocess.DEVNULL)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("usage", done.stdout.lower())
                    for variable in variables:
                        self.assertIn(variable, done.stdout)
                    self.assertEqual(os.listdir(cwd), [], "it wrote where it ran")


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
