"""What a screen-reader user hears: a session with the accessibility bus, Debian's Orca speaking
into a file (orca_speech_to_file.py), and an AT-SPI watcher that records every event of interest.

The session is a private Xvfb display and a D-Bus session bus of its own (dbus-run-session), on
which the accessibility bus starts on demand; programs started in it keep the accessibility bridge
on (NO_AT_BRIDGE is not set)."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

from harness import Display, SessionBus, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
# Orca and pyatspi are Debian's, for Debian's Python.
SYSTEM_PYTHON = "/usr/bin/python3"


def accessible_env(display, bus, extra=None):
    """The environment of a program in the session: its display and bus, the bridge on."""
    env = dict(os.environ)
    env.update({"DISPLAY": display.name, "DBUS_SESSION_BUS_ADDRESS": bus.address,
                "GSETTINGS_BACKEND": "memory"})
    for name in ("NO_AT_BRIDGE", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    env.update(extra or {})
    return env


def orca_settings(folder):
    """Orca's user settings: speech on, spoken into the file of orca_speech_to_file."""
    general = {"speechServerFactory": "orca_speech_to_file",
               "speechFactoryModules": ["orca_speech_to_file"],
               "speechServerInfo": None, "enableSpeech": True, "enableBraille": False,
               "enableSound": False, "onlySpeakDisplayedText": False,
               "firstStart": False}
    profile = dict(general, profile=["Default", "default"])
    with open(os.path.join(folder, "user-settings.conf"), "w") as f:
        json.dump({"general": general, "profiles": {"default": profile},
                   "pronunciations": {}, "keybindings": {}}, f, indent=2)


class ScreenReader:
    """Orca running in the session. `said()` is what it has spoken so far, one text per item."""

    def __init__(self, display, bus):
        self.folder = tempfile.mkdtemp(prefix="zorv-orca-")
        self.speech_file = os.path.join(self.folder, "speech")
        self.debug_file = os.path.join(self.folder, "orca-debug.log")
        orca_settings(self.folder)
        open(self.speech_file, "w").close()
        self.output = open(os.path.join(self.folder, "orca-output"), "w")
        env = accessible_env(display, bus, {
            "ZORV_SPEECH_FILE": self.speech_file,
            "PYTHONPATH": HERE,
            "HOME": self.folder, "XDG_CONFIG_HOME": self.folder,
            "XDG_DATA_HOME": self.folder, "XDG_RUNTIME_DIR": self.folder})
        self.process = subprocess.Popen(
            [SYSTEM_PYTHON, shutil.which("orca") or "/usr/bin/orca", "-u", self.folder,
             "--debug-file", self.debug_file],
            env=env, stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True)
        # Orca says it is on once its speech is up. It refuses to start while another Orca of the
        # same user runs, anywhere on the machine.
        wait_until(lambda: self.said() or self.process.poll() is not None, timeout=60,
                   what="Orca to start speaking")
        if not self.said():
            with open(self.output.name, errors="replace") as f:
                raise AssertionError(f"Orca ended at its start: {f.read()!r}")

    def said(self):
        """Every text spoken so far (keys echoed are left out)."""
        with open(self.speech_file, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t", 1)[1] for line in f
                    if line.startswith("speak\t")]

    def mark(self):
        return len(self.said())

    def said_since(self, mark):
        return self.said()[mark:]

    def wait_to_say(self, mark, wanted, timeout=20):
        """Waits until a text spoken after `mark` contains `wanted`; returns what was said."""
        try:
            wait_until(lambda: any(wanted in text for text in self.said_since(mark)),
                       timeout=timeout, what=f"Orca to say {wanted!r}")
        except AssertionError:
            raise AssertionError(f"Orca never said {wanted!r}; it said {self.said_since(mark)!r}") from None
        return self.said_since(mark)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.output.close()


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display.name},
                          capture_output=True, text=True, check=True).stdout
