"""The Windows program's window and web view shell under Wine, end to end: the real program runs
on an Xvfb display with the stand-in WebView2 runtime (found through the registry), and the test
acts as the page through the stand-in's control channel (bridge calls and their answers, page
requests, navigations, new windows, drops, permission requests, dialogs). Rendering in a real
WebView2 cannot be checked here.

    shell_test.py PROGRAM.exe STANDIN.dll RECORD_URL.exe SET_CLIPBOARD.exe REPO_ROOT HOLD_PIPE_NAME.exe MESSAGE_BOX_TEXT.exe
"""
import base64
import http.server
import io
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile
import zlib

from wine_display import WineDisplay

PROGRAM, STANDIN, RECORD_URL, SET_CLIPBOARD, REPO, HOLD_PIPE_NAME, MESSAGE_BOX_TEXT = (sys.argv.pop(1) for _ in range(7))
ORIGIN = "http://zorv.localhost"
# What the program defines (its policy, its page files and their types), written by the Windows
# build's own code before this test; ctest names it.
with open(os.environ["ZORV_PROGRAM_DEFINITIONS"], encoding="utf-8") as definitions:
    DEFINITIONS = json.load(definitions)
CSP = DEFINITIONS["content_security_policy"]
PAGE_FILES = {page_file["path"]: page_file["content_type"] for page_file in DEFINITIONS["page_files"]}
RUNTIME_CLIENT = "HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
RUNTIME_VERSION = "120.0.2210.91"
SERVICE_PORT = 47811  # the test build's service base URL
WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0xC00000, 0x80000, 0x40000, 0x20000, 0x10000


def wait_until(check, timeout=30, what="the condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def wine_reg_add(env, *args):
    """`wine reg add` with `args`; tried again a few times, since in a newly made prefix Wine's
    first registry writes can fail while the prefix settles."""
    for attempt in range(4):
        result = subprocess.run(["wine", "reg", "add", *args], env=env, capture_output=True, timeout=60)
        if result.returncode == 0:
            return
        time.sleep(2)
    raise AssertionError(f"wine reg add {args} failed: {result.stderr.decode(errors='replace')}")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Display(WineDisplay):
    """A display and Wine prefix of the tests' own, where URLs the program opens are recorded."""

    def __init__(self, screen="1280x1024x24", dpi=None):
        super().__init__("shell", screen=screen)
        if dpi is not None:
            self.set_dpi(dpi)
        # URLs the program opens are recorded in a file instead of reaching a browser.
        self.opened = os.path.join(self.prefix, "drive_c", "opened.txt")
        for scheme in ("https", "http", "mailto"):
            # Wine reads URL handlers from the machine's classes, not the user's.
            wine_reg_add(self.env, f"HKLM\\Software\\Classes\\{scheme}\\shell\\open\\command", "/ve",
                         "/d", f'"{windows_path(os.path.abspath(RECORD_URL))}" C:\\opened.txt "%1"', "/f")

    def set_dpi(self, dpi):
        """Wine's scale setting (winecfg's "screen resolution"), read by each program as it starts."""
        wine_reg_add(self.env, "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                     str(dpi), "/f")

    def opened_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened, encoding="utf-8", errors="replace") as f:
            return [line.strip() for line in f if line.strip()]


class Program:
    """The program started with the stand-in runtime, and the test's side of the control channel."""

    def __init__(self, display, arguments=(), together=()):
        """Started with `arguments`; `together` holds the arguments of further starts made at the
        same moment, as a file manager starts the program once per selected item."""
        # Installed as the Evergreen runtime is: <location>\<version>\EBWebView\x64\..., its version
        # and location in the updater's per-user client entry, in the registry's 32-bit view.
        self.location = tempfile.mkdtemp(prefix="zorv-runtime-")
        self.folder = os.path.join(self.location, RUNTIME_VERSION)
        runtime = os.path.join(self.folder, "EBWebView", "x64")
        os.makedirs(runtime)
        shutil.copy(STANDIN, os.path.join(runtime, "EmbeddedBrowserWebView.dll"))
        port_file = os.path.join(runtime, "control-port.txt")
        self.config = os.path.join(self.folder, "config.json")
        wine_reg_add(display.env, RUNTIME_CLIENT, "/v", "pv", "/d", RUNTIME_VERSION, "/f", "/reg:32")
        wine_reg_add(display.env, RUNTIME_CLIENT, "/v", "location", "/d", windows_path(self.location), "/f",
                     "/reg:32")
        env = dict(display.env, ZORV_CONFIG=windows_path(self.config))
        env.pop("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", None)
        # Started in its scratch folder, where the open dialog starts too. What the first start
        # writes to standard error (its log) goes to a file, readable while it runs.
        self.log_file = os.path.join(self.location, "log.txt")
        with open(self.log_file, "wb") as log:
            self.process, *self.together = [
                subprocess.Popen(["wine", os.path.abspath(PROGRAM), *start], env=env, cwd=self.folder,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL if index else log)
                for index, start in enumerate([arguments, *together])]
        ended = lambda: all(process.poll() is not None for process in [self.process, *self.together])
        wait_until(lambda: os.path.exists(port_file) or ended(), timeout=120,
                   what="the stand-in runtime's control port")
        if not os.path.exists(port_file):
            raise AssertionError(f"the program ended: {self.log()}")
        with open(port_file) as f:
            port = int(f.read().strip())
        self.connection = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.stream = self.connection.makefile("rwb")
        self.unread = []
        self.last_call = 0
        self.document = "document-1"  # the page's identity, as the bridge script sends it
        wait_until(lambda: self.ask(op="state")["source"] == ORIGIN + "/index.html", what="the page loaded")

    def ask(self, **request):
        self.stream.write(json.dumps(request).encode() + b"\n")
        self.stream.flush()
        answer = json.loads(self.stream.readline())
        if "error" in answer:
            raise AssertionError(f"control request {request} failed: {answer['error']}")
        return answer

    def post(self, message, files=None, source=None):
        """What the bridge script's postMessage of JSON text gives the runtime."""
        request = {"op": "post", "json": json.dumps(json.dumps(message))}
        if files is not None:
            request["files"] = files
        if source is not None:
            request["source"] = source
        self.ask(**request)

    def messages(self, count=1, wait_ms=15000):
        """The web messages the program posted to the page, parsed."""
        found = self.ask(op="messages", count=count, wait_ms=wait_ms)["messages"]
        for message in found:
            assert message["kind"] == "string", message
        return [json.loads(message["text"]) for message in found]

    def call(self, command, args=None, raw_args=None):
        """Posts a call as the bridge script does and returns its answer message."""
        self.last_call += 1
        call = self.last_call
        self.post({"command": command, "args": raw_args if raw_args is not None else json.dumps(args or {}),
                   "call": call, "doc": self.document})
        return self.answer_of(call)

    def reload(self):
        """What a reload of the page is to the program: a new document numbering its calls anew."""
        self.document = "document-" + str(int(self.document.split("-")[1]) + 1)
        self.last_call = 0

    def answer_of(self, call, timeout=90, document=None):
        """The answer message of `call`. The wait is long: answers come in milliseconds, but under
        Wine on a machine busy with other builds a process can stall for many seconds."""
        document = document or self.document
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for message in self.unread:
                if message.get("call") == call and message.get("doc") == document and "ok" in message:
                    self.unread.remove(message)
                    return message
            self.unread += self.messages(count=1, wait_ms=500)
        alive = self.process.poll() is None
        raise AssertionError(f"no answer to call {call} of {document} in {timeout} s (program "
                             f"{'running' if alive else 'ended'}); unread messages: {self.unread}")

    def close(self):
        for process in [self.process, *self.together]:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.connection.close()
        shutil.rmtree(self.location, ignore_errors=True)

    def log(self):
        with open(self.log_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_exit(self):
        self.process.wait(timeout=60)
        return self.process.returncode, self.log()


DISPLAY = None


def setUpModule():
    # One display and Wine prefix for every test: making a prefix takes several seconds.
    global DISPLAY
    DISPLAY = Display()


def tearDownModule():
    DISPLAY.close()


class ShellTest(unittest.TestCase):
    @property
    def display(self):
        return DISPLAY

    def start(self):
        program = Program(self.display)
        self.addCleanup(program.close)
        return program


class WindowAndView(ShellTest):
    def test_window_and_web_view_are_set_up_as_configured(self):
        p = self.start()
        state = p.ask(op="state")
        window = state["window"]
        self.assertEqual(window["title"], "Zorv")
        self.assertEqual(window["client"], [520, 680])
        frame_w = (window["rect"][2] - window["rect"][0]) - 520
        frame_h = (window["rect"][3] - window["rect"][1]) - 680
        self.assertEqual([window["min_track"][0] - frame_w, window["min_track"][1] - frame_h], [480, 600])
        area, rect = window["work_area"], window["rect"]
        self.assertLessEqual(abs((rect[0] + rect[2]) - (area[0] + area[2])), 2, "centred across")
        self.assertLessEqual(abs((rect[1] + rect[3]) - (area[1] + area[3])), 2, "centred down")
        for flag in (WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX):
            self.assertTrue(window["style"] & flag, hex(flag))
        self.assertTrue(window["has_icon_big"] and window["has_icon_small"])
        self.assertTrue(window["visible"])
        self.assertFalse(window["iconic"] or window["zoomed"])

        self.assertEqual(state["controller"]["bounds"], [0, 0, 520, 680])
        self.assertTrue(state["controller"]["visible"])
        self.assertFalse(state["settings"]["IsZoomControlEnabled"])
        self.assertFalse(state["settings"]["AreDevToolsEnabled"])
        self.assertTrue(state["settings"]["IsWebMessageEnabled"])
        self.assertEqual(state["navigations"], [ORIGIN + "/index.html"])
        self.assertIn({"uri": ORIGIN + "/*", "context": 0}, state["filters"])
        with open(os.path.join(REPO, "src", "shell", "bridge_script.js"), encoding="utf-8") as f:
            self.assertEqual(state["scripts"], [f.read()])
        # The runtime was found through the registry and asked for an environment the way
        # Microsoft's loader asks, with the program's own data folder.
        with open(os.path.join(p.folder, "EBWebView", "x64", "called.txt"), encoding="utf-8") as called:
            self.assertRegex(called.read(), r"^1 0 0 C:\\users\\[^\\]+\\AppData\\Local\\app\.zorv\.desktop\\EBWebView\n$")

    def test_the_program_is_per_monitor_dpi_aware(self):
        window = self.start().ask(op="state")["window"]
        self.assertEqual((window["dpi"], window["dpi_awareness"]), (96, 2))

    def test_failed_web_view_processes_are_recovered_and_the_program_goes_on(self):
        p = self.start()
        self.assertEqual(p.call("login", {"email": "a@b.c"})["ok"], False)  # a call before, for numbering
        p.ask(op="process_failed", kind=5)  # the GPU process: the runtime recovers it itself
        p.ask(op="process_failed", kind=1)  # the page's process ended: the page is reloaded
        self.assertEqual(p.ask(op="state")["reloads"], 1)
        # The browser process ended: the old web view is closed and a new one shows the page.
        p.ask(op="process_failed", kind=0)
        state = wait_until(lambda: (lambda s: s if s["reloads"] == 0 and s["navigations"] else None)(p.ask(op="state")),
                           what="a new web view")
        self.assertEqual(state["navigations"], [ORIGIN + "/index.html"])
        self.assertFalse(state["controller"]["closed"])
        self.assertEqual(state["controller"]["bounds"], [0, 0, 520, 680])
        self.assertEqual(len(state["scripts"]), 1)
        wait_until(lambda: p.ask(op="state")["source"] == ORIGIN + "/index.html", what="the page in the new view")
        self.assertEqual(p.call("auth_status"), {"call": 2, "doc": p.document, "ok": True, "value": None})
        self.assertIsNone(p.process.poll())

    def test_a_web_view_that_cannot_be_made_anew_is_told_in_a_box_before_the_program_ends(self):
        p = self.start()
        windows_before = set(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorv$"],
                                            env=self.display.env, capture_output=True, text=True).stdout.split())
        open(os.path.join(p.folder, "EBWebView", "x64", "refuse-environment.txt"), "w").close()
        p.ask(op="process_failed", kind=0)  # the browser process ended, and the runtime now refuses

        def new_box():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorv$"],
                                   env=self.display.env, capture_output=True, text=True).stdout.split()
            return [window for window in found if window not in windows_before]
        box = wait_until(new_box, timeout=60, what="the message box")[0]
        self.assertIsNone(p.process.poll(), "the program waits for the box to be answered")
        xdotool(self.display, "key", "--window", box, "Return")
        status, stderr = p.wait_for_exit()
        self.assertEqual(status, 101)
        self.assertIn("error while running Zorv desktop app: the WebView2 runtime refused to start (0x80004005)",
                      stderr)

    def test_page_files_are_served_with_the_policy(self):
        p = self.start()
        requests = [(path, path) for path in PAGE_FILES] + [("/", "/index.html"), ("/index.html?x=1#top", "/index.html")]
        for uri, path in requests:
            with self.subTest(uri=uri):
                answer = p.ask(op="request", uri=ORIGIN + uri, method="GET", context=0)
                self.assertTrue(answer["intercepted"])
                self.assertEqual((answer["status"], answer["reason"]), (200, "OK"))
                headers = dict(line.split(": ", 1) for line in answer["headers"].split("\r\n"))
                self.assertEqual(headers, {"Content-Type": PAGE_FILES[path], "Content-Security-Policy": CSP})
                with open(os.path.join(REPO, "frontend", path.lstrip("/")), "rb") as f:
                    self.assertEqual(base64.b64decode(answer["body_base64"]), f.read())
        missing = p.ask(op="request", uri=ORIGIN + "/favicon.ico", method="GET", context=0)
        self.assertEqual((missing["status"], missing["reason"]), (404, "Not Found"))
        self.assertIn("Content-Security-Policy: " + CSP, missing["headers"])
        # Other addresses are not the program's to answer.
        self.assertFalse(p.ask(op="request", uri="https://example.com/", method="GET", context=0)["intercepted"])

    def test_minimize_then_close_from_the_page_ends_the_program_with_status_0(self):
        p = self.start()
        self.assertEqual(p.call("plugin:window|minimize"), {"call": 1, "doc": p.document, "ok": True, "value": None})
        wait_until(lambda: p.ask(op="state")["window"]["iconic"], what="the window minimized")
        self.assertEqual(p.call("plugin:window|close"), {"call": 2, "doc": p.document, "ok": True, "value": None})
        self.assertEqual(p.wait_for_exit()[0], 0)

    def test_window_close_from_script_ends_the_program_with_status_0(self):
        p = self.start()
        p.ask(op="close_requested")
        self.assertEqual(p.wait_for_exit()[0], 0)


class Bridge(ShellTest):
    def test_calls_reach_the_commands_and_the_shell_under_its_permissions(self):
        p = self.start()
        cases = [
            ("auth_status", {"extra": 1}, {"ok": True, "value": None}),
            ("tunnel_status", {}, {"ok": True, "value": None}),
            ("Login", {}, {"ok": False, "error": "Command Login not found"}),
            ("start_tunnel", {"port": 65536}, {"ok": False, "error":
                "invalid args `port` for command `start_tunnel`: invalid value: integer `65536`, expected u16"}),
            ("start_tunnel", {"port": 8080}, {"ok": False, "error": "请先登录后再启动隧道"}),
            ("login", {"email": "a@b.c"}, {"ok": False, "error":
                "invalid args `password` for command `login`: command login missing required key password"}),
            ("plugin:window|set_title", {"title": "x"}, {"ok": False, "error":
                "plugin:window|set_title not allowed: the window's permissions do not grant it"}),
            ("plugin:opener|execute", {}, {"ok": False, "error":
                "plugin:opener|execute not allowed: the window's permissions do not grant it"}),
            ("plugin:opener|open", {"url": "file:///C:/windows/win.ini"}, {"ok": False, "error":
                "Not allowed to open url file:///C:/windows/win.ini"}),
            ("plugin:nothing|here", {}, {"ok": False, "error": "Command plugin:nothing|here not found"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                answer = p.call(command, args)
                self.assertEqual(answer, dict(expected, call=p.last_call, doc=p.document))
                # The answer's keys in the order the program wrote them.
                self.assertEqual(list(answer), ["call", "doc", "ok", "value" if expected["ok"] else "error"])

    def test_only_the_programs_own_page_is_heard(self):
        p = self.start()
        p.post({"command": "auth_status", "args": "{}", "call": 41}, source="https://example.com/")
        p.ask(op="post", json=json.dumps({"command": "auth_status", "args": "{}", "call": 42}))  # not JSON text
        p.post({"command": "auth_status", "args": "{}", "call": 43})
        self.assertEqual(p.messages(count=1), [{"call": 43, "doc": None, "ok": True, "value": None}])
        self.assertEqual(p.messages(count=1, wait_ms=1000), [])

    def test_dropped_files_paths_are_handed_out_once(self):
        p = self.start()
        paths = ["C:\\Users\\ada\\报告 1.txt", "D:\\data\\b.bin"]
        p.post({"drop": True}, files=paths)
        self.assertEqual(p.call("plugin:drop|paths")["value"], paths)
        self.assertEqual(p.call("plugin:drop|paths")["value"], [])
        # A later drop without files forgets an earlier drop's files.
        p.post({"drop": True}, files=paths)
        p.post({"drop": True}, files=[])
        self.assertEqual(p.call("plugin:drop|paths")["value"], [])


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env=display.env, check=True, capture_output=True)


def find_window(display, title, timeout=60):
    """The X window of a visible top-level window whose title is `title` (a regular expression)."""
    def search():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=display.env,
                               capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None
    return wait_until(search, timeout=timeout, what=f"a window titled {title}")


class Dialogs(ShellTest):
    def post_call(self, p, command, args):
        p.last_call += 1
        p.post({"command": command, "args": json.dumps(args), "call": p.last_call, "doc": p.document})
        return p.last_call

    def test_message_box_answers_true_once_the_user_closes_it(self):
        p = self.start()
        call = self.post_call(p, "plugin:dialog|message", {"message": "文件已分享", "title": "提示", "kind": "warning"})
        box = find_window(self.display, "^提示$")
        self.assertEqual(p.messages(count=1, wait_ms=500), [], "no answer while the box is open")
        xdotool(self.display, "key", "--window", box, "Return")
        self.assertEqual(p.answer_of(call), {"call": call, "doc": p.document, "ok": True, "value": True})

    def test_open_dialog_answers_the_chosen_path_or_null_when_cancelled(self):
        p = self.start()
        chosen = os.path.join(p.folder, "chosen.txt")
        with open(chosen, "w") as f:
            f.write("x")
        call = self.post_call(p, "plugin:dialog|open", {"multiple": False, "directory": False})
        dialog = find_window(self.display, "^Open$")
        # The file name box has the focus, in the program's folder. (Typed by name only: xdotool
        # under Xvfb turns "Z:" into "z;".)
        xdotool(self.display, "type", "--window", dialog, "--delay", "30", "chosen.txt")
        xdotool(self.display, "key", "--window", dialog, "Return")
        self.assertEqual(p.answer_of(call), {"call": call, "doc": p.document, "ok": True, "value": windows_path(chosen)})

        call = self.post_call(p, "plugin:dialog|open", {"multiple": False, "directory": False})
        dialog = find_window(self.display, "^Open$")
        xdotool(self.display, "key", "--window", dialog, "Escape")
        self.assertEqual(p.answer_of(call), {"call": call, "doc": p.document, "ok": True, "value": None})


class UploadService:
    """A loopback stand-in for the service where any login succeeds and an upload's body is taken
    slowly, so its progress can be watched."""

    def __init__(self):
        self.uploads_cut_short = 0  # connections that closed before the body's end
        self.uploads = []  # the bodies of the uploads received whole
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                left = int(self.headers.get("content-length", 0))
                body = []
                while left > 0:
                    chunk = self.rfile.read(min(left, 256 * 1024))
                    if not chunk:
                        service.uploads_cut_short += 1
                        return
                    left -= len(chunk)
                    if self.path == "/api/shares":
                        body.append(chunk)
                        time.sleep(0.05)
                if self.path == "/api/shares":
                    service.uploads.append(b"".join(body))
                data = ({"token": "t"} if self.path == "/api/login" else
                        {"share": {"code": "SLOW", "url": "https://s.example/SLOW", "kind": "file"}})
                body = json.dumps({"success": True, "data": data}).encode()
                self.send_response(200)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", SERVICE_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Events(ShellTest):
    def start_logged_in_with_a_file(self, size):
        """The program logged in to a slow stand-in service, and a file of `size` bytes to upload."""
        self.service = UploadService()
        self.addCleanup(self.service.close)
        p = self.start()
        self.assertEqual(p.call("login", {"email": "a@b.c", "password": "p"})["value"], "a@b.c")
        path = os.path.join(p.folder, "large.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return p, path

    def test_a_cancel_of_the_page_stops_its_upload_and_no_other_call(self):
        p, path = self.start_logged_in_with_a_file(64 << 20)
        p.post({"command": "create_file_share", "args": json.dumps({"path": windows_path(path)}), "call": 2,
                "doc": p.document})
        p.last_call = 2

        def upload_under_way():
            p.unread += p.messages(count=1, wait_ms=500)
            return any("event" in m for m in p.unread)
        wait_until(upload_under_way, what="the upload under way")
        # Cancels of another document's call 2 and of a call never made change nothing.
        p.post({"cancel": 2, "doc": "another-document"})
        p.post({"cancel": 9, "doc": p.document})
        self.assertEqual(p.call("auth_status")["value"], "a@b.c")  # call 3 answers as usual
        p.post({"cancel": 2, "doc": p.document})
        self.assertEqual(p.answer_of(2, timeout=30),
                         {"call": 2, "doc": p.document, "ok": False, "error": "upload cancelled"})
        wait_until(lambda: self.service.uploads_cut_short == 1, what="the service seeing the body end early")

    def test_upload_progress_reaches_the_page_tagged_with_its_call(self):
        size = 6 << 20
        p, path = self.start_logged_in_with_a_file(size)
        self.assertEqual(p.call("create_file_share", {"path": windows_path(path)}, ),
                         {"call": 2, "doc": p.document, "ok": True, "value": {"code": "SLOW", "url": "https://s.example/SLOW",
                                                          "kind": "file"}})
        events = [m for m in p.unread + p.messages(count=0, wait_ms=0) if "event" in m]
        self.assertTrue(all(list(e) == ["event", "call", "doc", "payload"] for e in events), events)
        self.assertTrue(all(e["event"] == "upload-progress" and e["call"] == 2 and e["doc"] == p.document
                            for e in events), events)
        sent = [e["payload"]["sent"] for e in events]
        self.assertGreater(len(sent), 2)
        self.assertEqual(sent, sorted(sent))
        self.assertEqual(events[-1]["payload"], {"sent": size, "total": size})

    def test_a_folder_and_a_file_go_up_as_one_zip_that_unpacks_to_what_was_given(self):
        p, path = self.start_logged_in_with_a_file(70_000)
        folder = os.path.join(p.folder, "报告 2026")
        os.makedirs(os.path.join(folder, "空"))
        with open(os.path.join(folder, "说明.txt"), "wb") as f:
            f.write(b"contents\r\n")
        answer = p.call("create_bundle_share", {"paths": [windows_path(folder), windows_path(path)]})
        self.assertEqual(answer["value"],
                         {"code": "SLOW", "url": "https://s.example/SLOW", "kind": "file", "left_out": 0})
        body = self.service.uploads[-1]
        head, _, rest = body.partition(b"\r\n\r\n")
        self.assertIn('filename="报告 2026 等 2 项.zip"'.encode(), head)
        archive = zipfile.ZipFile(io.BytesIO(rest[:rest.rindex(b"\r\n--")]))
        self.assertEqual(sorted(archive.namelist()),
                         ["large.bin", "报告 2026/", "报告 2026/空/", "报告 2026/说明.txt"])
        self.assertEqual(archive.read("报告 2026/说明.txt"), b"contents\r\n")
        with open(path, "rb") as f:
            self.assertEqual(archive.read("large.bin"), f.read())
        self.assertIsNone(archive.testzip())

    def test_a_reloaded_page_can_tell_an_earlier_documents_answers_and_events_from_its_own(self):
        p, path = self.start_logged_in_with_a_file(6 << 20)
        earlier = p.document
        p.post({"command": "create_file_share", "args": json.dumps({"path": windows_path(path)}), "call": 2,
                "doc": earlier})
        # The page reloads while the upload runs; its second call has the upload's number.
        p.reload()
        self.assertEqual(p.call("auth_status")["value"], "a@b.c")
        self.assertEqual(p.call("tunnel_status"), {"call": 2, "doc": p.document, "ok": True, "value": None})
        # The earlier document's upload finishes in the program, its answer and events naming it.
        self.assertEqual(p.answer_of(2, timeout=60, document=earlier)["value"]["code"], "SLOW")
        events = [m for m in p.unread + p.messages(count=0, wait_ms=0) if "event" in m]
        self.assertGreater(len(events), 0)
        self.assertTrue(all(e["call"] == 2 and e["doc"] == earlier for e in events), events)


def png_file(width, height, rgb):
    """A PNG of 8-bit RGB pixels, `rgb(x, y)` each, written here so that no image library is needed."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes(rgb(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_pixels(png):
    """The size of an 8-bit RGB or RGBA PNG and its pixels as RGB, rows from the top."""
    assert png.startswith(b"\x89PNG\r\n\x1a\n"), png[:8]
    at, data, header = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        assert struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body), kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            data += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    size = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(data), width * size
    assert len(raw) == height * (stride + 1), (len(raw), header)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):  # the five filters of the format
            a = line[i - size] if i >= size else 0
            b, c = previous[i], previous[i - size] if i >= size else 0
            p = a + b - c
            nearest = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c
            line[i] = (line[i] + [0, a, b, (a + b) // 2, nearest][kind]) & 0xFF
        rows.append([tuple(line[x * size:x * size + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class Clipboard(ShellTest):
    def put_on_clipboard(self, *args):
        # UTF-8 arguments reach the Windows program as the Unicode they are.
        result = subprocess.run(["wine", os.path.abspath(SET_CLIPBOARD), *args], env=dict(self.display.env, LC_ALL="C.UTF-8"),
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    def pasted_image(self, answer):
        self.assertEqual(list(answer["value"]), ["kind", "path"])
        self.assertEqual(answer["value"]["kind"], "image")
        path = answer["value"]["path"]
        # In the program's own folder of the user's temporary folder (under Wine
        # C:\users\<user>\Temp\Zorv\pasted-<process id>); a name already taken within the same
        # second gets a number.
        self.assertRegex(path, r"^C:\\users\\.+\\Zorv\\pasted-\d+\\截图-\d{8}-\d{6}(-\d+)?\.png$")
        with open(os.path.join(self.display.prefix, "drive_c", *path[3:].split("\\")), "rb") as f:
            return f.read()

    def test_pasting_shares_copied_files_or_an_image_and_nothing_else(self):
        p = self.start()
        paths = ["C:\\Users\\ada\\报告 1.txt", "D:\\data\\b.bin", "Z:\\tmp\\空 folder"]
        given_png = png_file(3, 2, lambda x, y: (x * 80, y * 80, 7))
        png_path = os.path.join(p.folder, "given.png")
        with open(png_path, "wb") as f:
            f.write(given_png)
        # The pixels the test program draws in its bitmaps: (x * 40, y * 40, 200) counted from the top.
        drawn = lambda width, height: [[(x * 40, y * 40, 200) for x in range(width)] for y in range(height)]
        cases = [  # (what is put on the clipboard, how the answer is checked)
            (["files", *paths], lambda answer: self.assertEqual(answer["value"], {"kind": "files", "paths": paths})),
            (["png", windows_path(png_path)], lambda answer: self.assertEqual(self.pasted_image(answer), given_png)),
            # Rows padded to four bytes, stored from the bottom up.
            (["dib24", "5", "3"], lambda answer: self.assertEqual(png_pixels(self.pasted_image(answer)),
                                                                  (5, 3, drawn(5, 3)))),
            (["dib32", "4", "6"], lambda answer: self.assertEqual(png_pixels(self.pasted_image(answer)),
                                                                  (4, 6, drawn(4, 6)))),
            (["text", "just some text"], lambda answer: self.assertEqual(answer["value"], {"kind": "none"})),
        ]
        for content, check in cases:
            with self.subTest(content=content[0]):
                self.put_on_clipboard(*content)
                answer = p.call("plugin:clipboard|shareable")
                self.assertTrue(answer["ok"], answer)
                check(answer)


class ProgramEvents(ShellTest):
    def test_the_companions_end_reaches_the_page_as_an_event_of_no_call(self):
        service = UploadService()
        self.addCleanup(service.close)
        p = self.start()
        self.assertEqual(p.call("login", {"email": "a@b.c", "password": "p"})["value"], "a@b.c")
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
        info = p.call("start_tunnel", {"port": port})["value"]
        self.assertEqual(list(info), ["code", "url"])
        # The companion (the development one, under Wine a process of this machine) is killed.
        companion = f"zorv.exe tunnel {port}"
        pids = wait_until(lambda: subprocess.run(["pgrep", "-f", companion], capture_output=True,
                                                 text=True).stdout.split(), what="the companion's process")
        subprocess.run(["kill", "-9", *pids])

        deadline = time.monotonic() + 30
        events = []
        while not events and time.monotonic() < deadline:
            p.unread += p.messages(count=1, wait_ms=500)
            events = [m for m in p.unread if m.get("event") == "tunnel-exited"]
        self.assertEqual(len(events), 1, p.unread)
        event = events[0]
        self.assertEqual(list(event), ["event", "call", "payload"])
        self.assertIsNone(event["call"])
        self.assertEqual(list(event["payload"]), ["code", "url", "exit", "output"])
        self.assertEqual(event["payload"]["code"], info["code"])
        self.assertEqual(event["payload"]["url"], info["url"])
        self.assertEqual(list(event["payload"]["exit"]), ["code", "signal"])
        self.assertIsInstance(event["payload"]["output"], list)
        # The tunnel stays recorded; a page loaded now hears the same; the stop succeeds.
        self.assertEqual(p.call("tunnel_status")["value"], info)
        self.assertEqual(p.call("tunnel_exit")["value"], event["payload"])
        self.assertEqual(p.call("stop_tunnel")["value"], None)
        self.assertIsNone(p.call("tunnel_exit")["value"])


class OneProgramPerUser(ShellTest):
    """Later starts of the program hand their paths to the one already running and end."""

    def later_start(self, *arguments, cwd=None):
        process = subprocess.Popen(["wine", os.path.abspath(PROGRAM), *arguments], env=self.display.env,
                                   cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.communicate()))
        return process

    def files(self, *names):
        """Files of the test's own, by their Windows paths."""
        folder = tempfile.mkdtemp(prefix="zorv-launch-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name in names:
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(name)
        return [windows_path(os.path.join(folder, name)) for name in names]

    def box_of(self, later):
        """The message box a later start shows, once it shows it."""
        def box():
            found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(later.pid), "--name", "^Zorv$"],
                                   env=self.display.env, capture_output=True, text=True).stdout.split()
            return found[0] if found else None
        return wait_until(box, timeout=60, what="the message box of the later start")

    def box_text(self):
        """What the message box titled Zorv tells the user, read from its controls."""
        result = subprocess.run(["wine", os.path.abspath(MESSAGE_BOX_TEXT), "Zorv"], env=self.display.env,
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, "no message box titled Zorv")
        return result.stdout.decode("utf-8")

    def answer_box(self, later, box):
        """Clicks the box's button (keys go to the foreground window, which may be the program that
        does not answer); the later start's exit status and log."""
        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", box], env=self.display.env, capture_output=True,
            text=True, check=True).stdout.split())
        xdotool(self.display, "mousemove", "--window", box, str(int(geometry["WIDTH"]) // 2),
                str(int(geometry["HEIGHT"]) - 24), "click", "1")
        _, stderr = later.communicate(timeout=60)
        return later.returncode, stderr.decode(errors="replace")

    def share_of_a_next_start(self, p, path):
        """What the page takes once a next start has handed over `path` and the page heard of it:
        that path alone, unless something else arrived with it."""
        later = self.later_start(path)
        _, stderr = later.communicate(timeout=90)
        self.assertEqual(later.returncode, 0, stderr.decode(errors="replace"))

        def arrived():
            p.unread += p.messages(count=1, wait_ms=500)
            return next((m for m in p.unread if m.get("event") == "paths-arrived"), None)
        p.unread.remove(wait_until(arrived, what="the paths-arrived event"))
        return p.call("plugin:launch|paths")["value"]

    def test_a_later_start_hands_its_paths_over_and_ends(self):
        p = self.start()
        folder = tempfile.mkdtemp(prefix="zorv-launch-")
        names = ["a.txt", "报告 b.txt", "c d.txt"]
        for name in names:
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(name)
        paths = [windows_path(os.path.join(folder, name)) for name in names]
        # A relative path, a file:// address and an absolute path, as Explorer, shells and other
        # programs give them.
        address = "file:///" + urllib.parse.quote(paths[1].replace("\\", "/"))
        later = self.later_start("a.txt", address, paths[2], cwd=folder)
        _, stderr = later.communicate(timeout=90)
        self.assertEqual(later.returncode, 0, stderr.decode(errors="replace"))

        # The page hears of them by an event of no call, and takes them once.
        def arrived():
            p.unread += p.messages(count=1, wait_ms=500)
            return next((m for m in p.unread if m.get("event") == "paths-arrived"), None)
        self.assertEqual(wait_until(arrived, what="the paths-arrived event"),
                         {"event": "paths-arrived", "call": None, "payload": None})
        self.assertEqual(p.call("plugin:launch|paths")["value"], paths)
        self.assertEqual(p.call("plugin:launch|paths")["value"], [])
        self.assertIsNone(p.call("check_paths", {"paths": paths})["value"])
        # A later start without paths only brings the window forward; nothing is handed out.
        later = self.later_start()
        self.assertEqual(later.wait(timeout=90), 0)
        self.assertEqual(p.call("plugin:launch|paths")["value"], [])

    def test_files_opened_one_start_each_at_the_same_moment_make_one_share(self):
        folder = tempfile.mkdtemp(prefix="zorv-launch-")
        self.addCleanup(shutil.rmtree, folder, True)
        paths = []
        for n in range(12):
            with open(os.path.join(folder, f"照片 {n:02}.jpg"), "w") as f:
                f.write(str(n))
            paths.append(windows_path(os.path.join(folder, f"照片 {n:02}.jpg")))
        # Twelve files opened from Explorer's menu: one start of the program for each, all at once
        # (a verb whose selection model starts one process per item). Any of them may be the one
        # that opens the window.
        p = Program(self.display, arguments=[paths[0]], together=[[path] for path in paths[1:]])
        self.addCleanup(p.close)
        starts = [p.process, *p.together]

        # The page takes what has arrived as it loads, and again whenever it hears of an arrival.
        shares = [p.call("plugin:launch|paths")["value"]]

        def arrived():
            p.unread += p.messages(count=1, wait_ms=500)
            event = next((m for m in p.unread if m.get("event") == "paths-arrived"), None)
            if event:
                p.unread.remove(event)
            return event
        while sorted(path for share in shares for path in share) != sorted(paths):
            wait_until(arrived, timeout=120, what=f"the paths-arrived event; taken so far {shares}")
            shares.append(p.call("plugin:launch|paths")["value"])
        self.assertEqual([sorted(share) for share in shares if share], [sorted(paths)])
        # Every start but the window's handed its file over and ended.
        wait_until(lambda: sum(start.poll() is not None for start in starts) == 11, timeout=120,
                   what="the later starts ending")
        self.assertEqual([start.returncode for start in starts if start.poll() is not None], [0] * 11)

    def test_a_running_program_that_does_not_answer_is_reported_and_no_second_window_opens(self):
        p = self.start()
        # Every thread of the running program stops, as SuspendThread stops one.
        os.kill(p.process.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, p.process.pid, signal.SIGCONT)
        later = self.later_start("C:\\windows\\win.ini")
        shown = self.box_of(later)
        # The box is the only window the later start ever shows: no second main window.
        self.assertEqual(subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(later.pid)],
                                        env=self.display.env, capture_output=True, text=True).stdout.split(),
                         [shown])
        time.sleep(1)  # painted, for the picture
        artifacts = os.path.join(REPO, "test-artifacts", "windows")
        os.makedirs(artifacts, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(artifacts, "program-not-responding.png")],
                       env=self.display.env, capture_output=True, timeout=60)
        self.assertIn("Zorv is already running but is not responding", self.box_text())
        self.assertIsNone(later.poll(), "the later start waits for its box to be answered")
        status, stderr = self.answer_box(later, shown)
        self.assertEqual(status, 101)
        self.assertIn("error while running Zorv desktop app: the running program did not take the paths", stderr)
        # The running program goes on once it runs again, and the file the later start gave up on
        # never reaches its page.
        os.kill(p.process.pid, signal.SIGCONT)
        self.assertEqual(p.call("auth_status")["value"], None)
        [next_one] = self.files("next.txt")
        self.assertEqual(self.share_of_a_next_start(p, next_one), [next_one])

    def test_files_a_later_start_gave_up_on_never_reach_the_page_once_the_window_wakes(self):
        p = self.start()
        given_up, next_one = self.files("放弃.txt", "next.txt")
        # The window's thread stops, as that of a window that hangs does; the rest of the program
        # runs on.
        p.ask(op="freeze")
        self.addCleanup(p.ask, op="thaw")
        later = self.later_start(given_up)
        box = self.box_of(later)
        self.assertIn("Zorv is already running but is not responding", self.box_text())
        status, stderr = self.answer_box(later, box)
        self.assertEqual(status, 101)
        self.assertIn("error while running Zorv desktop app: the running program did not take the paths", stderr)
        p.ask(op="thaw")
        self.assertEqual(self.share_of_a_next_start(p, next_one), [next_one])

    def test_a_pipe_name_another_program_took_first_is_told_in_the_log_and_to_each_later_start(self):
        # Another program of the user's holds the name before the program starts, and reports
        # whatever reaches it.
        said = os.path.join(self.display.prefix, "holder.txt")
        with open(said, "wb") as out:
            holder = subprocess.Popen(["wine", os.path.abspath(HOLD_PIPE_NAME), "app.zorv.desktop"],
                                      env=self.display.env, stdout=out, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait()))

        def holder_said():
            with open(said, encoding="utf-8") as f:
                return f.read()
        wait_until(lambda: "holding" in holder_said() or holder.poll() is not None, timeout=120,
                   what="the other program holding the name")
        self.assertEqual(holder_said(), "holding\n")

        # The window works on, and its log says why files from outside cannot reach it.
        p = self.start()
        self.assertIsNone(p.call("auth_status")["value"])
        self.assertRegex(p.log(), r"warning while running Zorv desktop app: another program holds Zorv's name "
                                  r"\(the pipe \\\\\.\\pipe\\app\.zorv\.desktop-S-1-5-[-0-9]+\), so files opened "
                                  r"with Zorv from Explorer or Send To cannot reach this window")
        # A later start with a file, as Send To makes, tells the user so, and the other program
        # is handed nothing.
        [path] = self.files("secret.txt")
        later = self.later_start(path)
        box = self.box_of(later)
        self.assertIn("Another program holds Zorv's name, so the files could not be handed to the running Zorv.",
                      self.box_text())
        status, stderr = self.answer_box(later, box)
        self.assertEqual(status, 101)
        self.assertIn("error while running Zorv desktop app: another program holds Zorv's name: "
                      "the paths were not handed over", stderr)
        self.assertEqual(holder_said(), "holding\n")


class Navigation(ShellTest):
    def test_the_view_stays_on_the_programs_pages_and_links_go_to_the_default_handler(self):
        p = self.start()
        before = len(self.display.opened_urls())
        self.assertEqual(p.ask(op="navigate", uri=ORIGIN + "/index.html", user=True, frame=False),
                         {"cancelled": False})
        cases = [  # (request, whether cancelled / handled, whether opened)
            ({"op": "navigate", "uri": "https://example.com/followed", "user": True, "frame": False}, True, True),
            ({"op": "navigate", "uri": "https://example.com/by-script", "user": False, "frame": False}, True, False),
            ({"op": "navigate", "uri": "https://example.com/frame", "user": False, "frame": True}, True, False),
            ({"op": "navigate", "uri": "file:///C:/windows/win.ini", "user": True, "frame": False}, True, False),
            ({"op": "new_window", "uri": "https://example.com/new", "user": False}, True, True),
            ({"op": "new_window", "uri": "mailto:ada@example.com", "user": True}, True, True),
            ({"op": "new_window", "uri": ORIGIN + "/index.html", "user": True}, True, False),
        ]
        for request, stopped, _ in cases:
            with self.subTest(request=request):
                answer = p.ask(**request)
                if request["op"] == "navigate":
                    self.assertEqual(answer, {"cancelled": stopped})
                else:
                    self.assertEqual(answer, {"handled": True, "new_window": False})
        self.assertEqual(p.ask(op="state")["source"], ORIGIN + "/index.html")
        expected = [case[0]["uri"] for case in cases if case[2]]
        # Each handler is a Wine process of its own, slow to start on a loaded machine.
        wait_until(lambda: len(self.display.opened_urls()) >= before + len(expected), timeout=90,
                   what=f"the opened URLs {expected}, so far {self.display.opened_urls()[before:]}")
        time.sleep(1)  # nothing else arrives
        # Each address starts its own handler process; which one writes first is the scheduler's choice.
        self.assertEqual(sorted(self.display.opened_urls()[before:]), sorted(expected))

    def test_opener_opens_accepted_urls(self):
        p = self.start()
        before = len(self.display.opened_urls())
        self.assertEqual(p.call("plugin:opener|open", {"url": "https://example.com/share"})["value"], None)
        wait_until(lambda: len(self.display.opened_urls()) > before, what="the opened URL")
        self.assertEqual(self.display.opened_urls()[before:], ["https://example.com/share"])

    def test_permission_requests_are_refused(self):
        p = self.start()
        for kind in (1, 2, 3, 4, 6):  # microphone, camera, location, notifications, clipboard read
            with self.subTest(kind=kind):
                self.assertEqual(p.ask(op="permission", uri=ORIGIN + "/index.html", kind=kind, user=True),
                                 {"state": 2})


class HighDpi(unittest.TestCase):
    """At 150% the window keeps its size in device-independent pixels: 520 x 680 is 780 x 1020
    pixels, the least size grows alike, and a change of scale takes the size the system suggests,
    the web view following."""

    def test_the_window_is_made_at_the_monitors_scale_and_follows_a_change_of_scale(self):
        display = Display(screen="1920x1600x24", dpi=144)
        self.addCleanup(display.close)
        program = Program(display)
        self.addCleanup(program.close)
        window = program.ask(op="state")["window"]
        self.assertEqual(window["dpi"], 144)
        self.assertEqual(window["client"], [780, 1020])
        frame_w = (window["rect"][2] - window["rect"][0]) - 780
        frame_h = (window["rect"][3] - window["rect"][1]) - 1020
        self.assertEqual([window["min_track"][0] - frame_w, window["min_track"][1] - frame_h], [720, 900])
        self.assertEqual(program.ask(op="state")["controller"]["bounds"], [0, 0, 780, 1020])
        # What a person sees at 150% (the stand-in runtime draws no page): kept for a look.
        artifacts = os.path.join(REPO, "test-artifacts", "windows")
        os.makedirs(artifacts, exist_ok=True)
        subprocess.run(["import", "-display", display.name, "-window", "root",
                        os.path.join(artifacts, "window-at-150-percent.png")], capture_output=True, timeout=60)
        area, rect = window["work_area"], window["rect"]
        self.assertLessEqual(abs((rect[0] + rect[2]) - (area[0] + area[2])), 2, "centred across")
        self.assertLessEqual(abs((rect[1] + rect[3]) - (area[1] + area[3])), 2, "centred down")

        suggested = [100, 50, 100 + 1040 + frame_w, 50 + 1360 + frame_h]  # 200%
        state = program.ask(op="dpi_changed", dpi=192, rect=suggested)
        self.assertEqual(state["window"]["rect"], suggested)
        self.assertEqual(state["window"]["client"], [1040, 1360])
        self.assertEqual(state["controller"]["bounds"], [0, 0, 1040, 1360])


def fitted(area, rect):
    """`rect` moved and cut to lie inside `area`, as the program keeps its window."""
    width, height = min(rect[2] - rect[0], area[2] - area[0]), min(rect[3] - rect[1], area[3] - area[1])
    left = min(max(rect[0], area[0]), area[2] - width)
    top = min(max(rect[1], area[1]), area[3] - height)
    return [left, top, left + width, top + height]


class WorkArea(unittest.TestCase):
    """On a laptop's screen (each Xvfb screen is the size of a work area, Wine having no taskbar)
    the window opens inside the work area at every scale: at its configured size, centred, where
    that fits; otherwise it takes the work area (the page scrolls). Its least size never exceeds
    the work area, and a change of scale keeps it inside."""

    CASES = {  # work area: [(LogPixels, whether 520 x 680 fits down at that scale)]
        "1366x768": [(96, True), (120, False), (144, False), (192, False)],
        "1920x1008": [(96, True), (120, True), (144, False), (192, False)],
    }

    def test_the_window_opens_inside_the_work_area_at_every_scale(self):
        for screen, cases in self.CASES.items():
            display = Display(screen=screen + "x24")
            self.addCleanup(display.close)
            # No window manager runs on the display to draw captions: Wine draws them itself, as
            # Windows does, so the picture shows where the caption is.
            wine_reg_add(display.env, "HKCU\\Software\\Wine\\X11 Driver", "/v", "Decorated", "/d", "N", "/f")
            for dpi, fits in cases:
                with self.subTest(screen=screen, dpi=dpi):
                    display.set_dpi(dpi)
                    program = Program(display)
                    try:
                        self.check_placement(display, program, dpi, fits, screen)
                    finally:
                        program.close()

    def check_placement(self, display, program, dpi, fits, screen):
        state = program.ask(op="state")
        window = state["window"]
        self.assertEqual(window["dpi"], dpi)
        width, height = map(int, screen.split("x"))
        area, rect, client = window["work_area"], window["rect"], window["client"]
        self.assertEqual(area, [0, 0, width, height])
        frame_w, frame_h = (rect[2] - rect[0]) - client[0], (rect[3] - rect[1]) - client[1]
        scaled = lambda size: size * dpi // 96  # exact at these scales
        self.assertEqual(fitted(area, rect), rect, "inside the work area")
        self.assertEqual(client[0], scaled(520))
        self.assertLessEqual(abs((rect[0] + rect[2]) - (area[0] + area[2])), 2, "centred across")
        if fits:
            self.assertEqual(client[1], scaled(680))
            self.assertLessEqual(abs((rect[1] + rect[3]) - (area[1] + area[3])), 2, "centred down")
        else:
            self.assertEqual([rect[1], rect[3]], [area[1], area[3]], "the work area's whole height")
        self.assertEqual(state["controller"]["bounds"], [0, 0, *client])
        self.assertEqual(window["min_track"], [min(scaled(480) + frame_w, width), min(scaled(600) + frame_h, height)])
        if (screen, dpi) == ("1920x1008", 144):
            # What a person sees at 150% on a 1920 x 1080 laptop: the caption on the screen.
            time.sleep(1)  # painted, for the picture
            artifacts = os.path.join(REPO, "test-artifacts")
            os.makedirs(artifacts, exist_ok=True)
            subprocess.run(["import", "-display", display.name, "-window", "root",
                            os.path.join(artifacts, "window-150-percent.png")], capture_output=True, timeout=60)

        # Moved to a monitor at 200%, with the size the system suggests there: kept inside.
        suggested = [100, 50, 100 + 1040 + frame_w, 50 + 1360 + frame_h]
        state = program.ask(op="dpi_changed", dpi=192, rect=suggested)
        window = state["window"]
        self.assertEqual(window["rect"], fitted(area, suggested))
        self.assertLessEqual(window["min_track"][0], width)
        self.assertLessEqual(window["min_track"][1], height)
        self.assertEqual(state["controller"]["bounds"], [0, 0, *window["client"]])


unittest.main()
