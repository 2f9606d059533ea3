"""The Windows program's start under Wine. With no WebView2 runtime it shows a message box (on an
Xvfb display: the program waits until the box is answered) and exits with status 101 and the
fatal text; without a display the box cannot show and the program ends at once the same way.
(With a runtime, the program's start is checked by shell_test.py.)

    program_start_test.py PROGRAM.exe STANDIN.dll
"""
import os
import subprocess
import sys
import time
import unittest

from wine_display import WineDisplay

PROGRAM, STANDIN = sys.argv.pop(1), sys.argv.pop(1)


def run_program(extra_env):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(extra_env)
    return subprocess.run(["wine", PROGRAM], env=env, capture_output=True, timeout=120)


class ProgramStart(unittest.TestCase):
    def test_no_runtime_exits_101_with_the_fatal_text(self):
        result = run_program({})
        self.assertEqual(result.returncode, 101)
        # The program's line ends standard error (Wine may write notes of its own before it); text
        # mode gives it a Windows line ending.
        self.assertTrue(result.stderr.decode().endswith(
            "\nerror while running Zorv desktop app: the Microsoft Edge WebView2 Runtime is not installed\r\n")
            or result.stderr.decode() ==
            "error while running Zorv desktop app: the Microsoft Edge WebView2 Runtime is not installed\r\n",
            result.stderr.decode())

    def test_no_runtime_shows_a_message_box_first(self):
        display = WineDisplay("display", wineboot_timeout=180)
        env = display.env
        program = None
        try:
            program = subprocess.Popen(["wine", PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            box = None
            deadline = time.monotonic() + 180  # the new prefix is made first
            while box is None and time.monotonic() < deadline and program.poll() is None:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorv$"], env=env,
                                       capture_output=True, text=True)
                box = found.stdout.split()[0] if found.stdout.split() else None
                time.sleep(0.3)
            self.assertIsNotNone(box, "a window titled Zorv appears")
            self.assertIsNone(program.poll(), "the program waits for the box to be answered")
            subprocess.run(["xdotool", "key", "--window", box, "Return"], env=env, check=True, capture_output=True)
            _, stderr = program.communicate(timeout=60)
            self.assertEqual(program.returncode, 101)
            self.assertIn("error while running Zorv desktop app: the Microsoft Edge WebView2 Runtime is not installed",
                          stderr.decode())
        finally:
            if program is not None and program.poll() is None:
                program.kill()
                program.communicate()
            display.close()


unittest.main()
