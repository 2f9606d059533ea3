"""The Windows program's start under Wine, without a display (the message box cannot show, so it
returns at once): with no WebView2 runtime it exits with status 101 and the fatal text; with the
stand-in runtime (found through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) the runtime is loaded and
asked for an environment.

    program_start_test.py PROGRAM.exe STANDIN.dll
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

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

    def test_stand_in_runtime_is_found_loaded_and_called(self):
        with tempfile.TemporaryDirectory() as folder:
            runtime = os.path.join(folder, "EBWebView", "x64")
            os.makedirs(runtime)
            shutil.copy(STANDIN, os.path.join(runtime, "EmbeddedBrowserWebView.dll"))
            result = run_program({"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": "Z:" + folder.replace("/", "\\")})
            self.assertEqual(result.returncode, 101)
            self.assertIn("the runtime answered 0x00000000", result.stderr.decode())
            with open(os.path.join(runtime, "called.txt"), encoding="utf-8") as called:
                self.assertRegex(called.read(), r"^1 0 0 C:\\users\\[^\\]+\\AppData\\Local\\app\.zorv\.desktop\\EBWebView\n$")


unittest.main()
