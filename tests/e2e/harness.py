"""Runs the real program under Xvfb, driven through WebKitWebDriver, for end-to-end tests."""
import base64
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

ARTIFACTS = os.environ.get("ZORV_ARTIFACTS_DIR", os.path.join(os.getcwd(), "test-artifacts", "e2e"))
PROGRAM = os.environ.get("ZORV_DESKTOP_BIN", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Display:
    """A private Xvfb server; its display name is in `name`."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            self.name = ":" + reader.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class SessionBus:
    """A D-Bus session bus of the test's own, run by dbus-run-session; its address is in `address`.
    The session lasts until `close`."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 3600'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-run-session did not start a bus")

    def close(self):
        # The session's command, the bus and dbus-run-session itself.
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdout.close()


def program_env(display, extra=None):
    env = dict(os.environ)
    # No session bus unless a test brings one: each program then runs on its own, as tests that
    # run several programs at once need.
    env.update({"DISPLAY": display.name, "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1",
                "DBUS_SESSION_BUS_ADDRESS": "disabled:"})
    env.pop("WAYLAND_DISPLAY", None)
    # A variable given as None is left out (such as NO_AT_BRIDGE, for the accessibility bridge).
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class DisplayTest(unittest.TestCase):
    """Tests whose programs share one private Xvfb server per test class."""

    @classmethod
    def setUpClass(cls):
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()


class WebDriverError(AssertionError):
    pass


TAB = "\ue004"
ENTER = "\ue007"
CONTROL = "\ue009"


class Session:
    """A WebDriver session on the real program, started by WebKitWebDriver.

    The program is started through a small wrapper that records its exit status, so tests can
    see how the process ended.
    """

    # Starting a WebDriver session starts the program and waits for its first page; on a loaded
    # 2-core machine that has taken more than a minute.
    SESSION_START_SECONDS = 240

    def __init__(self, display, env=None, binary=None, args=()):
        self.port = free_port()
        self.workdir = tempfile.mkdtemp(prefix="zorv-e2e-")
        self.status_file = os.path.join(self.workdir, "exit-status")
        self.pid_file = os.path.join(self.workdir, "pid")
        self.stderr_file = os.path.join(self.workdir, "stderr")
        wrapper = os.path.join(self.workdir, "start-program")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"\"{binary or PROGRAM}\" \"$@\" 2>\"{self.stderr_file}\" &\n"
                    "child=$!\n"
                    f"echo $child > \"{self.pid_file}\"\n"
                    "wait $child\n"
                    f"echo $? > \"{self.status_file}\"\n")
        os.chmod(wrapper, 0o755)
        self.env = program_env(display, env)
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_until(self._driver_ready, timeout=60, what="WebKitWebDriver")
            answer = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "zorv-desktop",
                "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation", *args]}}}},
                timeout=self.SESSION_START_SECONDS)
            self.id = answer["sessionId"]
            self.base = f"/session/{self.id}"
            wait_until(lambda: self.script("return document.readyState") == "complete",
                       timeout=60, what="the page to load")
        except (OSError, AssertionError) as error:
            report = self.program_report()
            try:
                os.killpg(self.driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            raise AssertionError(f"no WebDriver session on the program: {error}; {report}") from None

    def program_report(self):
        """What the program did: whether it runs, how it ended, and the end of its stderr."""
        try:
            with open(self.pid_file) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return "the program was never started"
        try:
            os.kill(pid, 0)
            state = f"pid {pid} still running"
        except ProcessLookupError:
            state = f"pid {pid} ended with status {self.exit_status()}"
        try:
            with open(self.stderr_file, errors="replace") as f:
                stderr = f.read()[-2000:]
        except OSError:
            stderr = ""
        return f"{state}; its stderr: {stderr!r}"

    def _driver_ready(self):
        try:
            self._request("GET", "/status")
            return True
        except (OSError, WebDriverError):
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.read().decode(errors="replace")) from None

    @property
    def program_pid(self):
        with open(self.pid_file) as f:
            return int(f.read())

    def exit_status(self):
        try:
            with open(self.status_file) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def script(self, source, *args):
        return self._request("POST", f"{self.base}/execute/sync", {"script": source, "args": list(args)})

    def reload(self):
        """Reloads the page and waits for the new document to be loaded."""
        self.script("window.__before_reload = true; location.reload(); return null")

        def reloaded():
            try:
                return self.script("return !window.__before_reload && document.readyState === 'complete'")
            except WebDriverError:
                return False  # asked while the old document was unloading
        wait_until(reloaded, what="the reloaded page")

    def call(self, command, args=None):
        """Calls a command through the page's bridge: ("ok", value) or ("error", rejection)."""
        return tuple(self.script(
            "return window.__ZORV__.invoke(arguments[0], arguments[1])"
            ".then(v => ['ok', v], e => ['error', e]);", command, args))

    def element(self, css):
        found = self._request("POST", f"{self.base}/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self._request("POST", f"{self.base}/element/{self.element(css)}/click", {})

    def type(self, css, text):
        self._request("POST", f"{self.base}/element/{self.element(css)}/value", {"text": text})

    def press(self, *keys):
        """Presses and releases each key in turn on the keyboard (WebDriver key codes, such as
        TAB and ENTER below), wherever the focus is."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self._request("POST", f"{self.base}/actions",
                      {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def chord(self, *keys):
        """Holds each key down in turn, then lets them go in the reverse order: CONTROL, "v" is
        Ctrl+V."""
        actions = [{"type": "keyDown", "value": key} for key in keys]
        actions += [{"type": "keyUp", "value": key} for key in reversed(keys)]
        self._request("POST", f"{self.base}/actions",
                      {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def focused(self):
        """The focused element as `#id`, or "body" where the page's body has the focus."""
        return self.script("const e = document.activeElement;"
                           "return !e || e === document.body ? 'body' : '#' + e.id")

    def text(self, css):
        return self._request("GET", f"{self.base}/element/{self.element(css)}/text")

    def screenshot(self, name):
        # Let the view paint what the page holds now.
        self.script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(null))))")
        # Without accelerated compositing the driver's screenshot waits for the view's next paint,
        # which an idle page never makes: an invisible element keeps changing until it is taken.
        self.script("""
            const dot = document.createElement('div');
            dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
            document.documentElement.appendChild(dot);
            window.__screenshotDot = dot;
            const step = (n) => {
              if (!dot.isConnected) return;
              dot.style.opacity = n % 2 ? '0' : '0.01';
              requestAnimationFrame(() => step(n + 1));
            };
            step(0);
            return null""")
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._request("GET", f"{self.base}/screenshot")))
        self.script("window.__screenshotDot.remove(); return null")
        return path

    def close(self):
        try:
            self._request("DELETE", self.base, timeout=15)
        except (OSError, WebDriverError):
            pass
        try:
            os.killpg(self.driver.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.driver.wait(timeout=10)


class DevelopmentService:
    """The loopback development service, listening at the program's base URL."""

    def __init__(self):
        port = urllib.parse.urlsplit(os.environ["ZORV_SERVICE_BASE_URL"]).port
        self.data = tempfile.mkdtemp(prefix="zorv-e2e-service-")
        self.process = subprocess.Popen(
            [os.path.join(os.environ["ZORV_BUILD_DIR"], "zorv-dev-service"), "--port", str(port),
             "--data-dir", self.data], stdout=subprocess.PIPE, text=True)
        first_line = self.process.stdout.readline()
        if not first_line.startswith("listening on "):
            self.close()
            raise AssertionError("the development service did not start: " + repr(first_line))

    def close(self):
        self.process.kill()
        self.process.wait()
