"""End-to-end tests of the real program: its window, page, bridge and shell operations."""
import http.server
import io
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import zipfile

from harness import (CONTROL, ENTER, PROGRAM, TAB, DevelopmentService, DisplayTest, Session,
                     SessionBus, free_port, program_env, wait_until)

SERVICE_BASE_URL = os.environ.get("ZORV_SERVICE_BASE_URL", "")
# What the program defines (its policy, its page files), written by the build; ctest names it.
with open(os.environ["ZORV_PROGRAM_DEFINITIONS"], encoding="utf-8") as definitions:
    DEFINITIONS = json.load(definitions)
CSP = DEFINITIONS["content_security_policy"]
PAGE_PATHS = [page_file["path"] for page_file in DEFINITIONS["page_files"]]


class StandInService:
    """A loopback stand-in for the service at the program's base URL, answering with `handler`
    (a BaseHTTPRequestHandler class) on threads of its own until closed."""

    def __init__(self, handler):
        url = urllib.parse.urlsplit(SERVICE_BASE_URL)
        self.server = http.server.ThreadingHTTPServer((url.hostname, url.port), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()  # joins the request threads


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def send_envelope(self, data):
        """Answers 200 with a success envelope holding `data`."""
        body = json.dumps({"success": True, "data": data}).encode()
        try:
            self.send_response(200)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the program ended while the answer was on its way

    def log_message(self, *args):
        pass


class SlowLoginService(StandInService):
    """A stand-in whose login answers late."""

    def __init__(self, delay):
        self.closing = closing = threading.Event()

        class Handler(QuietHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                closing.wait(delay)
                self.send_envelope({"token": "t"})

        super().__init__(Handler)

    def close(self):
        # Answers still waiting end now, so the port is free for the next server.
        self.closing.set()
        super().close()


def loopback_service_configured():
    return SERVICE_BASE_URL.startswith("http://127.0.0.1:")


class ProgramTest(DisplayTest):
    def start(self, env=None):
        session = Session(self.display, env)
        self.addCleanup(session.close)
        return session

    def start_with_own_config(self):
        """The program, writing its configuration file to a folder of this test's own."""
        config = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-config-"), "config.json")
        return self.start({"ZORV_CONFIG": config}), config

    def use(self, resource):
        """`resource`, closed when the test ends."""
        self.addCleanup(resource.close)
        return resource

    def log_in_as_demo(self, s):
        """Logs in through the form with the development service's demo account."""
        s.type("#email-input", "demo@zorv.dev")
        s.type("#password-input", "demo1234")
        s.click("#login-btn")
        wait_until(lambda: s.text("#auth-badge") == "demo@zorv.dev", timeout=20, what="the account badge")


class WindowAndPage(ProgramTest):
    def test_opens_the_page_and_answers_the_bridge(self):
        s = self.start()
        self.assertEqual(s.script("return location.href"), "zorv://localhost/index.html")
        self.assertEqual(s.script("return document.title"), "Zorv")
        self.assertEqual(s.call("tunnel_status"), ("ok", None))
        self.assertEqual(s.call("stop_tunnel"), ("ok", None))
        self.assertEqual(s.call("auth_status", {"anything": 1}), ("ok", None))
        # Logged out: the page shows the login form and the hint banner.
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        self.assertEqual(s.script("return getComputedStyle(document.getElementById('auth-form')).display"),
                         "flex")
        s.screenshot("page-at-start.png")

    def test_rejections_are_the_error_texts_themselves(self):
        s = self.start()
        self.assertEqual(s.call("Login"), ("error", "Command Login not found"))
        # Names are compared whole: an embedded NUL does not cut a name down to a known one.
        self.assertEqual(s.call("auth_status\u0000x"), ("error", "Command auth_status\u0000x not found"))
        self.assertEqual(
            s.call("login", {"email": "a@b.c"}),
            ("error", "invalid args `password` for command `login`: "
                      "command login missing required key password"))
        self.assertEqual(
            s.call("start_tunnel", {"port": "8080"}),
            ("error", "invalid args `port` for command `start_tunnel`: "
                      "invalid type: string \"8080\", expected u16"))
        self.assertEqual(s.call("start_tunnel", {"port": 8080}), ("error", "请先登录后再启动隧道"))
        self.assertEqual(s.script("return window.__ZORV__.invoke('Login').catch(e => typeof e)"),
                         "string")

    def test_window_is_520_by_680_centred_and_not_smaller_than_480_by_600(self):
        # Started directly (an automation session may place the window itself).
        env = program_env(self.display)
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                   stderr=errors, start_new_session=True)
        self.addCleanup(lambda: (program.kill(), program.wait()))

        def shown():
            found = xdotool("search", "--onlyvisible", "--name", "^Zorv$").split()
            if not found and program.poll() is not None:
                errors.seek(0)
                self.fail(f"the program ended with {program.returncode}: {errors.read()!r}")
            return found

        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=env, capture_output=True,
                                  text=True).stdout

        def geometry(window_id):
            values = dict(line.split("=") for line in xdotool(
                "getwindowgeometry", "--shell", window_id).split())
            return {key: int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT")}

        # A start on a loaded machine (the test command runs two tests at a time) may take a while.
        window_id = wait_until(shown, timeout=30, what="the window")[0]
        self.assertEqual(geometry(window_id), {"X": (1280 - 520) // 2, "Y": (800 - 680) // 2,
                                               "WIDTH": 520, "HEIGHT": 680})
        xdotool("windowsize", window_id, "300", "300")
        time.sleep(0.5)
        shrunk = geometry(window_id)
        self.assertGreaterEqual(shrunk["WIDTH"], 480)
        self.assertGreaterEqual(shrunk["HEIGHT"], 600)
        xdotool("windowsize", window_id, "1000", "760")
        wait_until(lambda: geometry(window_id)["WIDTH"] == 1000, what="the window to grow")

    def test_every_page_carries_the_content_security_policy_and_inline_script_never_runs(self):
        s = self.start()
        for path in PAGE_PATHS:
            headers = s.script("return fetch(arguments[0]).then(r => "
                               "[r.status, r.headers.get('content-security-policy')])", path)
            self.assertEqual(headers, [200, CSP], path)
        self.assertEqual(s.script("return fetch('/missing.js').then(r => r.status)"), 404)
        self.assertEqual(s.script("return document.querySelectorAll('script:not([src])').length"), 0)
        ran = s.script("""
            const inline = document.createElement('script');
            inline.textContent = 'window.__inlineRan = true';
            document.body.appendChild(inline);
            const handler = document.createElement('img');
            handler.setAttribute('onerror', 'window.__handlerRan = true');
            handler.src = 'data:,broken';
            document.body.appendChild(handler);
            return new Promise(r => setTimeout(() => r([!!window.__inlineRan, !!window.__handlerRan]), 300));
        """)
        self.assertEqual(ran, [False, False])

    def test_view_never_leaves_the_program_scheme(self):
        s = self.start()
        s.script("location.href = 'http://127.0.0.1:9/elsewhere'; return null")
        time.sleep(0.5)
        self.assertEqual(s.script("return location.href"), "zorv://localhost/index.html")
        self.assertTrue(s.script("return typeof window.__ZORV__.invoke === 'function'"))


def temp_file(name, text):
    """A new file `name` holding `text`, in a folder of its own."""
    path = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-"), name)
    with open(path, "w") as f:
        f.write(text)
    return path


# Lets the whole page take drags, whatever the page's own handlers do.
ACCEPT_DRAGS_ANYWHERE = """
    for (const type of ['dragenter', 'dragover']) {
      document.addEventListener(type, e => {
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
      }, true);
    }"""


class FileDrops(ProgramTest):
    def test_a_dropped_file_reaches_the_page_with_its_native_path(self):
        dropped = temp_file("报告 2026.txt", "dropped")
        s = self.start()
        s.script(ACCEPT_DRAGS_ANYWHERE + """
            document.addEventListener('drop', e => {
              e.preventDefault();
              window.__ZORV__.drop.paths().then(p => { window.__droppedPaths = p; });
            }, true);
            return null""")
        drag_file_onto_view(self.display, dropped)
        paths = wait_until(lambda: s.script("return window.__droppedPaths || null"), timeout=10,
                           what="the drop to reach the page")
        self.assertEqual(paths, [dropped])
        self.assertEqual(s.script("return location.href"), "zorv://localhost/index.html")
        # The paths of a drop are handed out once.
        self.assertEqual(s.call("plugin:drop|paths"), ("ok", []))

    def test_a_file_only_dragged_across_the_window_is_never_handed_out(self):
        passing = temp_file("secret.pdf", "not for sharing")
        s = self.start()
        s.script(ACCEPT_DRAGS_ANYWHERE + "; return null")
        # Across the window and back out; released over the source window.
        drag_file_onto_view(self.display, passing, target=(640, 420), release_at=(100, 100))
        self.assertEqual(s.call("plugin:drop|paths"), ("ok", []))


def url_handler_env(folder):
    """An environment whose default handler for web and mail links records each URL it is given."""
    record = os.path.join(folder, "opened")
    applications = os.path.join(folder, "data", "applications")
    os.makedirs(applications)
    script = os.path.join(folder, "record-url")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(script, 0o755)
    with open(os.path.join(applications, "record-url.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Record URL\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                "x-scheme-handler/mailto;\n")
    config = os.path.join(folder, "config")
    os.makedirs(config)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(
            f"x-scheme-handler/{scheme}=record-url.desktop\n" for scheme in ("http", "https", "mailto")))
    env = {"XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_CONFIG_HOME": config}
    return env, record


def opened_urls(record):
    try:
        with open(record) as f:
            return f.read().splitlines()
    except OSError:
        return []


class UrlOpener(ProgramTest):
    def test_links_and_new_windows_go_to_the_default_handler_under_the_opener_rule(self):
        env, record = url_handler_env(tempfile.mkdtemp(prefix="zorv-e2e-opener-"))
        s = self.start(env)
        self.assertEqual(s.call("plugin:opener|open", {"url": "https://example.com/s/ab12"}),
                         ("ok", None))
        wait_until(lambda: opened_urls(record) == ["https://example.com/s/ab12"],
                   what="the opened URL")
        self.assertEqual(s.call("plugin:opener|open", {"url": "file:///etc/passwd"}),
                         ("error", "Not allowed to open url file:///etc/passwd"))
        s.script("""
            const link = document.createElement('a');
            link.href = 'https://example.com/from-link';
            link.target = '_blank';
            document.body.appendChild(link);
            link.click();
            window.open('mailto:someone@example.com');
            window.open('file:///etc/hostname');
            return null""")
        wait_until(lambda: len(opened_urls(record)) >= 3, what="the link and the new window " + repr(opened_urls(record)))
        time.sleep(0.5)
        # Each address starts its own handler process; which one writes first is the scheduler's choice.
        self.assertEqual(sorted(opened_urls(record)), ["https://example.com/from-link",
                                                       "https://example.com/s/ab12",
                                                       "mailto:someone@example.com"])
        self.assertEqual(s.script("return location.href"), "zorv://localhost/index.html")


class FileDialog(ProgramTest):
    def test_open_dialog_gives_the_chosen_path_or_null_when_cancelled(self):
        chosen = temp_file("季度 报告.txt", "chosen")
        s = self.start()
        env = program_env(self.display)
        xdotool = lambda *args: subprocess.run(["xdotool", *args], env=env, check=True)

        def visible_windows():
            return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorv$"],
                                      env=env, capture_output=True, text=True).stdout.split())

        def open_dialog():
            before = visible_windows()
            s.script("window.__chosen = undefined; window.__ZORV__.dialog.open({})"
                     ".then(p => { window.__chosen = p; }); return null")
            # The dialog carries the program's name as its title.
            return wait_until(lambda: list(visible_windows() - before), what="the file dialog")[0]

        # No window manager here: give the dialog the keyboard, then enter the path as a user
        # would. It is pasted rather than typed: xdotool types characters the keyboard map lacks
        # by remapping a key for each, and under load the dialog drops some of them.
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-quiet"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: (owner.kill(), owner.wait()))
        owner.stdin.write(chosen.encode())
        owner.stdin.close()
        wait_until(lambda: clipboard_text(self.display) == chosen, what="the path on the clipboard")
        dialog = open_dialog()
        time.sleep(0.5)
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "ctrl+l")
        time.sleep(0.3)
        xdotool("key", "ctrl+v")
        time.sleep(0.3)
        xdotool("key", "Return")
        self.assertEqual(wait_until(lambda: s.script("return window.__chosen === undefined ? null : [window.__chosen]"),
                                    what="the chosen path"), [chosen])

        dialog = open_dialog()
        time.sleep(0.5)
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "Escape")
        self.assertEqual(wait_until(lambda: s.script("return window.__chosen === undefined ? null : [window.__chosen]"),
                                    what="the cancelled dialog"), [None])


class ShellPermissions(ProgramTest):
    def test_granted_operations_work_and_others_are_refused(self):
        s = self.start()
        self.assertEqual(
            s.call("plugin:window|set_title", {"title": "x"}),
            ("error", "plugin:window|set_title not allowed: the window's permissions do not grant it"))
        self.assertEqual(
            s.call("plugin:opener|execute", {"program": "sh"}),
            ("error", "plugin:opener|execute not allowed: the window's permissions do not grant it"))
        self.assertEqual(s.call("plugin:opener|open", {"url": "file:///etc/passwd"}),
                         ("error", "Not allowed to open url file:///etc/passwd"))
        self.assertEqual(s.call("plugin:opener|open", {"url": "ftp://example.com/x"}),
                         ("error", "Not allowed to open url ftp://example.com/x"))
        self.assertEqual(s.call("plugin:drop|paths"), ("ok", []))
        self.assertEqual(s.call("plugin:window|minimize"), ("ok", None))
        self.assertEqual(s.script("return document.title"), "Zorv")


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class CallsAndExit(ProgramTest):
    def test_two_slow_calls_overlap(self):
        service = SlowLoginService(delay=1.5)
        self.addCleanup(service.close)
        s = self.start()
        elapsed, answers = s.script("""
            const started = performance.now();
            const login = () => window.__ZORV__.invoke('login', {email: 'a@b.c', password: 'p'});
            return Promise.all([login(), login()]).then(a => [performance.now() - started, a]);
        """)
        self.assertEqual(answers, ["a@b.c", "a@b.c"])
        self.assertLess(elapsed, 2900, "two 1.5 s calls must run side by side, not one after another")

    def test_closing_the_window_ends_the_program_at_once_with_calls_in_flight(self):
        service = SlowLoginService(delay=8)
        self.addCleanup(service.close)
        s = self.start()
        s.script("window.__ZORV__.invoke('login', {email: 'a@b.c', password: 'p'}); return null")
        time.sleep(0.3)
        closed_at = time.monotonic()
        s.script("setTimeout(() => window.__ZORV__.window.close(), 100); return null")
        status = wait_until(lambda: s.exit_status() is not None and s.exit_status() + 1, timeout=5,
                            what="the program to end") - 1
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - closed_at, 5)


    def test_closing_the_window_leaves_a_running_tunnel_running(self):
        self.use(SlowLoginService(delay=0))
        s, _ = self.start_with_own_config()
        self.assertEqual(s.call("login", {"email": "a@b.c", "password": "p"}), ("ok", "a@b.c"))
        local_port = free_port()
        status, info = s.call("start_tunnel", {"port": local_port})
        self.assertEqual(status, "ok", info)
        self.assertEqual(list(info), ["code", "url"])
        self.assertEqual(s.call("tunnel_status"), ("ok", info))
        companion = f"resources/zorv.exe tunnel {local_port}"
        pids = subprocess.run(["pgrep", "-f", companion], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(pids), 1)
        self.addCleanup(lambda: subprocess.run(["kill", "-9", *pids]))

        s.script("setTimeout(() => window.__ZORV__.window.close(), 100); return null")
        wait_until(lambda: s.exit_status() is not None, timeout=5, what="the program to end")
        self.assertEqual(s.exit_status(), 0)
        os.kill(int(pids[0]), 0)  # still running


class EchoServer:
    """A local TCP service to forward: answers every line with the same line."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                while data := connection.recv(4096):
                    connection.sendall(data)

    def close(self):
        self.listener.close()


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class UserJourney(ProgramTest):
    def test_log_in_forward_a_port_share_a_dropped_file_and_list_it(self):
        self.use(DevelopmentService())
        echo = self.use(EchoServer())
        s, config = self.start_with_own_config()
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")

        # Log in from the header.
        self.log_in_as_demo(s)
        self.assertFalse(s.script("return !!document.getElementById('login-hint')"))
        with open(config) as f:
            self.assertEqual(json.load(f)["base_url"], SERVICE_BASE_URL)

        # Forward the echo server's port and reach it through the public URL.
        s.type("#port-input", str(echo.port))
        s.click("#start-tunnel-btn")
        wait_until(lambda: s.text("#tunnel-status-pill") == "运行中", timeout=20,
                   what="the running tunnel")
        public_url = s.text("#tunnel-url")
        s.click("#tunnel-copy-btn")
        wait_until(lambda: "已复制链接" in s.script(
            "return [...document.querySelectorAll('.toast')].map(t => t.textContent)"),
            what="the copied toast")
        self.assertEqual(clipboard_text(self.display), public_url)
        url = urllib.parse.urlsplit(public_url)
        with socket.create_connection(("127.0.0.1", url.port), timeout=5) as connection:
            connection.sendall("你好 zorv\n".encode())
            self.assertEqual(connection.recv(64).decode(), "你好 zorv\n")

        # Share a file by dropping it on the drop zone; it is listed after a refresh.
        shared = temp_file("notes.txt", "shared through the drop zone")
        drag_file_onto_view(self.display, shared, screen_point_of(s, self.display, "#drop-zone"))
        wait_until(lambda: s.text("#share-code").startswith("取件码："), timeout=20,
                   what="the new share")
        code = s.text("#share-code").removeprefix("取件码：")
        s.click("#refresh-list-btn")
        wait_until(lambda: s.script(
            "return [...document.querySelectorAll('.share-code')].map(e => e.textContent)") == [code],
            what="the listed share")
        s.screenshot("page-logged-in.png")

        s.click("#stop-tunnel-btn")
        wait_until(lambda: s.text("#tunnel-status-pill") == "未运行", what="the stopped tunnel")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", url.port), timeout=2).close()


    def test_a_dropped_folder_and_file_are_shared_as_one_zip_named_for_them(self):
        self.use(DevelopmentService())
        s, _ = self.start_with_own_config()
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        self.log_in_as_demo(s)

        folder = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-"), "假期 照片")
        os.makedirs(os.path.join(folder, "空"))
        with open(os.path.join(folder, "第一天.txt"), "w", encoding="utf-8") as f:
            f.write("海边")
        note = temp_file("说明.txt", "two items")
        drag_file_onto_view(self.display, [folder, note], screen_point_of(s, self.display, "#drop-zone"))
        wait_until(lambda: s.text("#share-code").startswith("取件码："), timeout=20,
                   what="the new share")
        with urllib.request.urlopen(s.text("#share-url"), timeout=10) as answer:
            # The header's bytes are UTF-8; Python hands them over as Latin-1.
            disposition = answer.headers["Content-Disposition"].encode("latin-1").decode()
            self.assertEqual(disposition, 'attachment; filename="假期 照片 等 2 项.zip"')
            archive = zipfile.ZipFile(io.BytesIO(answer.read()))
        self.assertEqual(sorted(archive.namelist()),
                         sorted(["假期 照片/", "假期 照片/第一天.txt", "假期 照片/空/", "说明.txt"]))
        self.assertEqual(archive.read("假期 照片/第一天.txt").decode(), "海边")
        self.assertIsNone(archive.testzip())


    def test_a_pasted_screenshot_and_pasted_files_wait_for_a_click_and_go_up(self):
        self.use(DevelopmentService())
        runtime = tempfile.mkdtemp(prefix="zorv-e2e-runtime-")
        os.chmod(runtime, 0o700)
        config = os.path.join(runtime, "config.json")
        # A picture left by an earlier run is removed when the program starts.
        os.makedirs(os.path.join(runtime, "zorv"), mode=0o700)
        stale = os.path.join(runtime, "zorv", "截图-20200101-000000.png")
        with open(stale, "wb") as f:
            f.write(b"old")
        bus = self.use(SessionBus())
        s = self.start({"ZORV_CONFIG": config, "XDG_RUNTIME_DIR": runtime,
                        "DBUS_SESSION_BUS_ADDRESS": bus.address})
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        wait_until(lambda: not os.path.exists(stale), what="the stale picture removed")
        env = program_env(self.display)

        def own_clipboard(target, data):
            owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-t", target, "-i", "-quiet"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
            self.addCleanup(lambda: (owner.kill(), owner.wait()))
            owner.stdin.write(data)
            owner.stdin.close()
            wait_until(lambda: target in subprocess.run(
                ["xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"], env=env,
                capture_output=True, text=True, timeout=10).stdout, what=f"{target} on the clipboard")
            return owner

        # Text pasted into the e-mail field stays the field's own.
        text_owner = own_clipboard("UTF8_STRING", "demo@zorv.dev".encode())
        s.click("#email-input")
        s.chord(CONTROL, "v")
        wait_until(lambda: s.script("return document.getElementById('email-input').value") ==
                   "demo@zorv.dev", what="the pasted e-mail")
        text_owner.kill()
        text_owner.wait()
        s.type("#password-input", "demo1234")
        s.click("#login-btn")
        wait_until(lambda: s.text("#auth-badge") == "demo@zorv.dev", timeout=20, what="the badge")

        # A screenshot on the clipboard, Ctrl+V on the page: a pending share of a file of the
        # user's own, which goes up on 开始分享 and is removed after.
        png = subprocess.run(["convert", "-size", "64x48", "xc:#5b5bd6", "png:-"], check=True,
                             capture_output=True).stdout
        own_clipboard("image/png", png)
        s.script("document.activeElement.blur(); return null")
        s.chord(CONTROL, "v")
        wait_until(lambda: not s.script("return document.getElementById('pending-share').hidden"),
                   what="the pending screenshot")
        name = s.text("#pending-names")
        self.assertRegex(name, r"^截图-\d{8}-\d{6}\.png$")
        kept = os.path.join(runtime, "zorv", f"pasted-{s.program_pid}", name)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), png)
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
        s.screenshot("pending-pasted-screenshot.png")

        # Later starts while it waits: one on the same session bus (as the menu entry does) hands
        # over and ends; one without a bus opens a window of its own. Neither touches the picture.
        later_env = program_env(self.display, {"XDG_RUNTIME_DIR": runtime, "ZORV_CONFIG": config,
                                               "DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.assertEqual(subprocess.run([PROGRAM], env=later_env, capture_output=True,
                                        timeout=60).returncode, 0)
        del later_env["DBUS_SESSION_BUS_ADDRESS"]
        other = subprocess.Popen([PROGRAM], env=later_env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(other.pid)],
                                          env=program_env(self.display), capture_output=True,
                                          text=True).stdout.split(), timeout=60, what="the other window")
        time.sleep(2)  # its start-up clean-up runs once its window is shown
        other.kill()
        other.wait()
        self.assertTrue(os.path.exists(kept), "a later start removed the waiting picture")
        s.click("#pending-start-btn")
        wait_until(lambda: s.text("#share-code").startswith("取件码："), timeout=20, what="the share")
        with urllib.request.urlopen(s.text("#share-url"), timeout=10) as answer:
            self.assertEqual(answer.read(), png)
        wait_until(lambda: not os.path.exists(kept), what="the pasted file removed")

        # Addresses are taken for what they name: another machine's is refused as no local file,
        # and "sub/.." is the folder it leads to.
        parent = tempfile.mkdtemp(prefix="zorv-e2e-parent-")
        os.makedirs(os.path.join(parent, "sub"))
        with open(os.path.join(parent, "sub", "x.txt"), "w") as f:
            f.write("x")
        uris = f"file://otherhost/etc/hostname\r\nfile://{urllib.parse.quote(parent)}/sub/..\r\n"
        own_clipboard("text/uri-list", uris.encode())
        s.script("document.activeElement.blur(); return null")
        s.chord(CONTROL, "v")
        wait_until(lambda: s.text("#pending-names") == os.path.basename(parent), what="the folder pending")
        self.assertTrue(s.script("return [...document.querySelectorAll('.toast-error')]"
                                 ".some(t => t.textContent === 'not a local file: file://otherhost/etc/hostname')"))
        s.click("#pending-cancel-btn")

        # Files copied in a file manager: one pending share of both.
        first, second = temp_file("一.txt", "one"), temp_file("two.txt", "two")
        uris = "".join(f"file://{urllib.parse.quote(p)}\r\n" for p in (first, second))
        own_clipboard("text/uri-list", uris.encode())
        s.script("document.activeElement.blur(); return null")
        s.chord(CONTROL, "v")
        wait_until(lambda: s.text("#pending-names") == "一.txt、two.txt", what="the pending files")
        s.screenshot("pending-pasted-files.png")
        s.click("#pending-start-btn")
        wait_until(lambda: s.script("return document.getElementById('pending-share').hidden"),
                   what="the pending share started")
        wait_until(lambda: s.text("#share-code").startswith("取件码：") and
                   s.script("return !document.getElementById('pick-file-btn').getAttribute('aria-disabled')"),
                   timeout=20, what="the second share")
        with urllib.request.urlopen(s.text("#share-url"), timeout=10) as answer:
            archive = zipfile.ZipFile(io.BytesIO(answer.read()))
        self.assertEqual(sorted(archive.namelist()), sorted(["一.txt", "two.txt"]))


class OneWindowPerSession(ProgramTest):
    """Later starts of the program hand their paths to the running one over the session bus."""

    def start_later(self, bus, *arguments, cwd=None):
        """A later start of the program as a file manager or a shell makes it; it must end at once."""
        env = program_env(self.display, {"DBUS_SESSION_BUS_ADDRESS": bus.address})
        return subprocess.run([PROGRAM, *arguments], env=env, cwd=cwd, capture_output=True,
                              text=True, timeout=30)

    def window_of(self, session):
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(session.program_pid)],
                                 env=program_env(self.display), capture_output=True, text=True).stdout.split()
        self.assertEqual(len(windows), 1, windows)
        return windows[0]

    def focused_window(self):
        return subprocess.run(["xdotool", "getwindowfocus"], env=program_env(self.display),
                              capture_output=True, text=True).stdout.strip()

    @unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
    def test_paths_of_a_later_start_wait_in_the_running_window_as_one_pending_share(self):
        self.use(DevelopmentService())
        bus = self.use(SessionBus())
        config = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-config-"), "config.json")
        s = self.start({"DBUS_SESSION_BUS_ADDRESS": bus.address, "ZORV_CONFIG": config})
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")

        folder = tempfile.mkdtemp(prefix="zorv-e2e-launch-")
        for name, text in [("a.txt", "one"), ("报告 b.txt", "two"), ("c d.txt", "three")]:
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        # A relative path, a file:// address and an absolute path, as shells and file managers
        # give them.
        uri = pathlib.Path(folder, "报告 b.txt").as_uri()
        started = time.monotonic()
        later = self.start_later(bus, "a.txt", uri, os.path.join(folder, "c d.txt"), cwd=folder)
        self.assertEqual((later.returncode, later.stderr), (0, ""))
        self.assertLess(time.monotonic() - started, 15)

        wait_until(lambda: s.text("#pending-names") == "a.txt、报告 b.txt、c d.txt", timeout=15,
                   what="one pending share of the three items")
        # Logged out: it waits with 开始分享 off and the login hint shown.
        self.assertTrue(s.script("return document.getElementById('pending-start-btn').disabled"))
        self.assertTrue(s.script("return !!document.getElementById('login-hint')"))
        s.screenshot("pending-from-a-later-start.png")

        # A path that cannot be read is told at once, and the pending share stays.
        missing = os.path.join(folder, "gone.txt")
        self.assertEqual(self.start_later(bus, missing).returncode, 0)
        wait_until(lambda: s.script("return [...document.querySelectorAll('.toast-error')]"
                                    ".some(t => t.textContent.includes('cannot read file: ' + arguments[0]))",
                                    missing), timeout=15, what="the refusal of the missing path")
        self.assertEqual(s.text("#pending-names"), "a.txt、报告 b.txt、c d.txt")

        # Logged in, 开始分享 shares the three as one archive.
        self.log_in_as_demo(s)
        s.click("#pending-start-btn")
        wait_until(lambda: s.text("#share-code").startswith("取件码："), timeout=20, what="the share")
        with urllib.request.urlopen(s.text("#share-url"), timeout=10) as answer:
            archive = zipfile.ZipFile(io.BytesIO(answer.read()))
        self.assertEqual(sorted(archive.namelist()), ["a.txt", "c d.txt", "报告 b.txt"])

    def test_paths_arriving_moments_apart_join_the_first_starts_own_in_one_share(self):
        bus = self.use(SessionBus())
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address}
        folder = tempfile.mkdtemp(prefix="zorv-e2e-arrivals-")

        def file_named(name):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(name)
            return path

        def registered():
            answer = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "app.zorv.desktop"],
                env=env, capture_output=True, text=True)
            return answer.stdout.strip() == "(true,)"

        def arrive(path):
            """What a later start sends the running program over the bus (GApplication's open)."""
            subprocess.run(["gdbus", "call", "--session", "--dest", "app.zorv.desktop", "--object-path",
                            "/app/zorv/desktop", "--method", "org.gtk.Application.Open",
                            f"['{pathlib.Path(path).as_uri()}']", "", "{}"],
                           env=env, capture_output=True, check=True, timeout=10)

        # The first start names its own file; more files keep arriving 0.25 s apart until well
        # after its page has loaded (and taken what it had), as a file manager that starts the
        # program once per selected item keeps sending them. All of it is one share.
        sessions = []
        starting = threading.Thread(target=lambda: sessions.append(Session(
            self.display, {"DBUS_SESSION_BUS_ADDRESS": bus.address}, args=[file_named("first.txt")])))
        starting.start()
        wait_until(registered, timeout=Session.SESSION_START_SECONDS, interval=0.02,
                   what="the first start on the bus")
        sent = []
        after_load = 0
        while after_load < 4:
            time.sleep(0.25)
            name = f"p{len(sent) + 1:03}.txt"
            arrive(file_named(name))
            sent.append(name)
            if not starting.is_alive():
                after_load += 1
            self.assertLess(len(sent), 2000, "the first start's page never loaded")
        starting.join()
        self.assertEqual(len(sessions), 1, "the first start's session")
        s = sessions[0]
        self.addCleanup(s.close)
        expected = "、".join(["first.txt", *sent[:4]]) + f" 等 {len(sent) + 1} 项"
        wait_until(lambda: s.text("#pending-names") == expected, timeout=15,
                   what=f"one pending share of all {len(sent) + 1} files")

        # What arrives a second after the last is a share of its own.
        time.sleep(1)
        arrive(file_named("later.txt"))
        wait_until(lambda: s.text("#pending-names") == "later.txt", timeout=15, what="the later share")

    def test_a_later_start_without_paths_brings_the_window_to_the_front(self):
        bus = self.use(SessionBus())
        s = self.start({"DBUS_SESSION_BUS_ADDRESS": bus.address})
        ours = self.window_of(s)
        other = subprocess.Popen(["xmessage", "-geometry", "+0+0", "another program"],
                                 env=program_env(self.display), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        theirs = wait_until(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--class", "Xmessage"], env=program_env(self.display),
            capture_output=True, text=True).stdout.split(), what="the other window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", theirs], env=program_env(self.display), check=True)
        self.assertNotEqual(self.focused_window(), ours)

        self.assertEqual(self.start_later(bus).returncode, 0)
        wait_until(lambda: self.focused_window() == ours, timeout=15, what="the window in front")
        self.assertEqual(self.window_of(s), ours)  # still the one window

    def test_without_a_session_bus_each_start_opens_a_window_of_its_own(self):
        first = self.start()
        second = self.start()
        self.assertNotEqual(self.window_of(first), self.window_of(second))


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class KeyboardFocus(ProgramTest):
    def test_after_each_action_the_focus_lands_where_the_user_carries_on(self):
        self.use(DevelopmentService())
        echo = self.use(EchoServer())
        s, _ = self.start_with_own_config()
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        walk = []

        # Log in with Enter on 登录: the form goes, and the port field takes the focus.
        s.type("#email-input", "demo@zorv.dev")
        s.type("#password-input", "demo1234")
        s.press(TAB, ENTER)
        wait_until(lambda: s.text("#auth-badge") == "demo@zorv.dev", timeout=20, what="the badge")
        walk.append(("logged in", s.focused()))

        # Start a tunnel: 停止 takes the focus; stop it: the port field has it again.
        s.type("#port-input", str(echo.port))
        s.press(TAB, ENTER)
        wait_until(lambda: s.text("#tunnel-status-pill") == "运行中", timeout=20, what="the tunnel")
        walk.append(("started", s.focused()))
        s.press(ENTER)
        wait_until(lambda: s.text("#tunnel-status-pill") == "未运行", timeout=20, what="the stop")
        walk.append(("stopped", s.focused()))

        # A file dropped while the focus is on 选择文件: the new share's 复制 takes the focus.
        s.press(TAB, TAB)
        walk.append(("on choose-file", s.focused()))
        shared = temp_file("focus.txt", "shared for the focus")
        drag_file_onto_view(self.display, shared, screen_point_of(s, self.display, "#drop-zone"))
        wait_until(lambda: s.text("#share-code").startswith("取件码："), timeout=20, what="the share")
        walk.append(("uploaded", s.focused()))

        # Refresh from the keyboard: the button keeps the focus through the load.
        code = s.text("#share-code").removeprefix("取件码：")
        s.press(TAB, TAB)
        walk.append(("on refresh", s.focused()))
        s.press(ENTER)
        wait_until(lambda: s.script("return [...document.querySelectorAll('.share-code')]"
                                    ".map(e => e.textContent)") == [code], what="the listed share")
        walk.append(("refreshed", s.focused()))

        self.assertEqual(walk, [("logged in", "#port-input"), ("started", "#stop-tunnel-btn"),
                                ("stopped", "#port-input"), ("on choose-file", "#pick-file-btn"),
                                ("uploaded", "#share-copy-btn"),
                                ("on refresh", "#refresh-list-btn"),
                                ("refreshed", "#refresh-list-btn")])


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class ResultKeyOrder(ProgramTest):
    def test_objects_reach_the_page_with_their_keys_in_the_order_written(self):
        self.use(DevelopmentService())
        echo = self.use(EchoServer())
        s, config = self.start_with_own_config()
        self.assertEqual(s.call("login", {"email": "demo@zorv.dev", "password": "demo1234"}),
                         ("ok", "demo@zorv.dev"))
        for name in ("a.txt", "b.txt"):
            self.assertEqual(s.call("create_file_share", {"path": temp_file(name, name)})[0], "ok")
        self.assertEqual(s.call("start_tunnel", {"port": echo.port})[0], "ok")
        self.addCleanup(lambda: s.call("stop_tunnel"))
        # The same calls, many times over: an order that merely happened to come out right once
        # would differ between calls.
        keys = s.script("""
            const keys = v => JSON.stringify(Object.keys(v));
            const seen = {tunnel: new Set(), list: new Set(), share: new Set()};
            const z = window.__ZORV__;
            const file = arguments[0];
            return (async () => {
              for (let i = 0; i < 15; i++) {
                seen.tunnel.add(keys(await z.invoke('tunnel_status')));
                for (const item of await z.invoke('list_shares')) seen.list.add(keys(item));
                seen.share.add(keys(await z.invoke('create_file_share', {path: file})));
              }
              return Object.fromEntries(Object.entries(seen).map(([k, v]) => [k, [...v]]));
            })();""", temp_file("c.txt", "c"))
        self.assertEqual(keys["tunnel"], ['["code","url"]'])
        self.assertEqual(keys["share"], ['["code","url","kind"]'])
        self.assertEqual(keys["list"], ['["code","url","kind"]'])


class SlowUploadService(StandInService):
    """A stand-in where any login succeeds and an upload's body is taken slowly (about 2.5 MiB a
    second), so its progress can be watched. A whole upload is answered `answer_delay` seconds
    after its last byte came."""

    def __init__(self, answer_delay=0):
        self.uploads_received = 0  # whole
        self.uploads_cut_short = 0  # connections that closed before the body's end
        service = self

        class Handler(QuietHandler):
            def do_POST(self):
                left = int(self.headers.get("content-length", 0))
                while left > 0:
                    chunk = self.rfile.read(min(left, 256 * 1024))
                    if not chunk:
                        service.uploads_cut_short += 1
                        return
                    left -= len(chunk)
                    if self.path == "/api/shares":
                        time.sleep(0.1)
                if self.path == "/api/shares":
                    service.uploads_received += 1
                    time.sleep(answer_delay)
                self.send_envelope({"token": "t"} if self.path == "/api/login" else
                                   {"share": {"code": "SLOW", "url": "https://s.example/SLOW", "kind": "file"}})

            def do_GET(self):
                self.send_envelope([])

        super().__init__(Handler)


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class UploadProgress(ProgramTest):
    def test_the_bar_moves_with_a_long_upload_and_goes_when_it_is_done(self):
        self.use(SlowUploadService())
        s, _ = self.start_with_own_config()
        self.assertEqual(s.call("login", {"email": "a@b.c", "password": "p"})[0], "ok")
        s.reload()
        wait_until(lambda: s.script("return document.getElementById('auth-badge').textContent") == "a@b.c",
                   what="the logged-in page")
        self.assertTrue(s.script("return document.getElementById('share-progress').hidden"))
        # Every state the bar passes through, as the page shows it.
        s.script("""
            window.__bar = [];
            const bar = document.getElementById('share-progress');
            new MutationObserver(() => window.__bar.push([bar.hidden, bar.value, bar.max,
                                                          bar.getAttribute('aria-valuetext')]))
              .observe(bar, {attributes: true});
            return null;""")

        size = 16 << 20
        path = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-"), "large.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        drag_file_onto_view(self.display, path, screen_point_of(s, self.display, "#drop-zone"))
        wait_until(lambda: s.script("const b = document.getElementById('share-progress');"
                                    "return !b.hidden && b.value > 0 && b.value < b.max"),
                   timeout=20, what="the bar part way")
        s.screenshot("upload-in-progress.png")
        self.assertEqual(s.text("#pick-file-btn"), "上传中…")
        wait_until(lambda: s.text("#share-code") == "取件码：SLOW", timeout=60, what="the new share")

        states = s.script("return window.__bar")
        shown = [state for state in states if not state[0]]
        values = [state[1] for state in shown]
        self.assertEqual(values, sorted(values), "the bar only moves forward")
        self.assertEqual(shown[-1][1:], [size, size, "100%"])
        self.assertGreater(len(set(values)), 3, "the bar moved along the way")
        self.assertTrue(s.script("return document.getElementById('share-progress').hidden"))
        self.assertIn("文件已分享", s.script(
            "return [...document.querySelectorAll('.toast')].map(t => t.textContent)"))


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class UploadCancel(ProgramTest):
    def logged_in_program(self):
        s, _ = self.start_with_own_config()
        self.assertEqual(s.call("login", {"email": "a@b.c", "password": "p"})[0], "ok")
        s.reload()
        wait_until(lambda: s.script("return document.getElementById('auth-badge').textContent") == "a@b.c",
                   what="the logged-in page")
        return s

    def drop_file(self, s, size):
        path = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-"), "large.bin")
        with open(path, "wb") as f:
            f.truncate(size)
        drag_file_onto_view(self.display, path, screen_point_of(s, self.display, "#drop-zone"))

    def toasts(self, s):
        return s.script("return [...document.querySelectorAll('.toast')].map(t => [t.className, t.textContent])")

    def test_cancel_during_a_long_upload_stops_it_and_the_service_creates_nothing(self):
        service = self.use(SlowUploadService())
        s = self.logged_in_program()
        self.assertTrue(s.script("return document.getElementById('share-progress-row').hidden"))
        self.drop_file(s, 64 << 20)
        wait_until(lambda: s.script("const b = document.getElementById('share-progress');"
                                    "return !b.hidden && b.value > 0"),
                   timeout=20, what="the bar part way")
        self.assertEqual(s.text("#share-cancel-btn"), "取消")
        s.screenshot("upload-cancel-button.png")
        s.click("#share-cancel-btn")
        wait_until(lambda: ["toast toast-info", "已取消上传"] in self.toasts(s), timeout=10,
                   what="the cancelled toast")
        self.assertNotIn("toast-error", str(self.toasts(s)))
        self.assertTrue(s.script("return document.getElementById('share-progress-row').hidden"))
        self.assertTrue(s.script("return document.getElementById('share-progress').hidden"))
        self.assertEqual(s.text("#pick-file-btn"), "选择文件")
        self.assertTrue(s.script("return !document.getElementById('pick-file-btn').disabled"))
        wait_until(lambda: service.uploads_cut_short == 1, timeout=10, what="the service seeing the body end early")
        self.assertEqual(service.uploads_received, 0)
        self.assertEqual(s.script("return getComputedStyle(document.getElementById('share-result')).display"),
                         "none")

    def test_cancel_after_the_last_byte_changes_nothing(self):
        service = self.use(SlowUploadService(answer_delay=3))
        s = self.logged_in_program()
        self.drop_file(s, 1 << 20)
        wait_until(lambda: service.uploads_received == 1, timeout=20, what="the whole upload at the service")
        s.click("#share-cancel-btn")
        wait_until(lambda: s.text("#share-code") == "取件码：SLOW", timeout=20, what="the new share")
        self.assertIn(["toast toast-ok", "文件已分享"], self.toasts(s))
        self.assertNotIn("已取消上传", str(self.toasts(s)))
        self.assertEqual(service.uploads_cut_short, 0)


class ListingService(StandInService):
    """A stand-in where any login succeeds and the share list holds `shares`."""

    def __init__(self, shares):
        class Handler(QuietHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                self.send_envelope({"token": "t"})

            def do_GET(self):
                self.send_envelope(shares)

        super().__init__(Handler)


def decoded_qr_codes(image):
    """The texts of the QR codes a real decoder finds in an image, as bytes decoded from UTF-8."""
    found = subprocess.run(["zbarimg", "--nodbus", "--quiet", "--raw", "-Sbinary", "-Sqrcode.enable", image],
                           capture_output=True, timeout=60)
    return found.stdout.decode("utf-8")


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class QrCodes(ProgramTest):
    def test_the_panel_shows_a_code_a_decoder_reads_back_as_exactly_the_rows_url(self):
        long_url = "https://demo.zorv.example/s/" + "AbC123-xyz_" * 89
        shares = [{"code": "ascii", "url": "https://demo.zorv.example/s/AbC123", "kind": "file"},
                  {"code": "chinese", "url": "https://demo.zorv.example/分享/文件?名=值", "kind": "file"},
                  {"code": "long", "url": long_url[:1000], "kind": "file"}]
        self.use(ListingService(shares))
        s, _ = self.start_with_own_config()
        self.assertEqual(s.call("login", {"email": "a@b.c", "password": "p"})[0], "ok")
        s.reload()
        wait_until(lambda: s.script("return document.querySelectorAll('.share-item').length") == 3,
                   what="the listed shares")
        for index, share in enumerate(shares):
            button = f".share-item:nth-child({index + 1}) button:nth-child(2)"
            self.assertEqual(s.text(button), "二维码")
            s.click(button)
            wait_until(lambda: s.script("const p = document.getElementById('qr-panel');"
                                        "const i = document.getElementById('qr-image');"
                                        "return !p.hidden && i.complete && i.naturalWidth > 0"),
                       what="the open panel")
            shot = s.screenshot(f"qr-panel-{share['code']}.png")
            self.assertEqual(decoded_qr_codes(shot), share["url"], share["code"])
            s.click(button)  # a second click closes it
            self.assertTrue(s.script("return document.getElementById('qr-panel').hidden"))


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class Reload(ProgramTest):
    def test_a_reloaded_page_hears_nothing_of_the_calls_of_the_page_before(self):
        service = self.use(SlowUploadService())
        s, _ = self.start_with_own_config()
        self.assertEqual(s.call("login", {"email": "a@b.c", "password": "p"})[0], "ok")
        path = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-"), "large.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(12 << 20))
        s.script("""
            window.__ZORV__.listen('upload-progress', (report) => { window.__sent = report.sent; });
            window.__ZORV__.invoke('create_file_share', {path: arguments[0]});
            return null;""", path)
        wait_until(lambda: s.script("return window.__sent > 0"), timeout=20, what="the upload under way")

        # The reloaded page numbers its calls from 1 again: its own calls take the numbers of the
        # page before, the upload's among them.
        s.reload()
        wait_until(lambda: s.script("return document.getElementById('auth-badge').textContent") == "a@b.c",
                   what="the reloaded page")
        s.script("""
            window.__heard = [];
            window.__ZORV__.listen('upload-progress', (report, call) => window.__heard.push([report, call]));
            return Promise.all([1, 2, 3, 4].map(() => window.__ZORV__.invoke('tunnel_status')));""")
        # The upload of the page before finishes in the program as usual.
        wait_until(lambda: service.uploads_received == 1, timeout=60, what="the earlier upload to finish")
        time.sleep(0.5)  # what the program sent last has reached the page
        self.assertEqual(s.script("return window.__heard"), [])
        self.assertEqual(s.call("list_shares"), ("ok", []))


COMPANION_SCRIPT = """#!/bin/sh
# A scripted companion: prints its URL line, then does what the file "mode" beside it says.
dir=$(dirname "$0")
echo $$ > "$dir/pid"
echo "$2" > "$dir/port"
echo 'tunnel: https://exit-test.example'
case "$(cat "$dir/mode")" in
  message) sleep 1; printf '%s\\n' 'listen tcp :8080: <b>bind</b> & failed' >&2; exit 3 ;;
  flood) head -c 150000 /dev/urandom | base64; echo 'the last line'; exit 1 ;;
  *) exec sleep 600 ;;
esac
"""


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class TunnelCompanionEnd(ProgramTest):
    """The program copied beside a scripted companion, so the companion's end can be arranged."""

    def setUp(self):
        self.use(SlowLoginService(delay=0))
        folder = tempfile.mkdtemp(prefix="zorv-e2e-program-")
        self.resources = os.path.join(folder, "resources")
        os.makedirs(self.resources)
        binary = os.path.join(folder, "zorv-desktop")
        shutil.copy(PROGRAM, binary)
        with open(os.path.join(self.resources, "zorv.exe"), "w") as f:
            f.write(COMPANION_SCRIPT)
        os.chmod(os.path.join(self.resources, "zorv.exe"), 0o755)
        config = os.path.join(folder, "config.json")
        self.session = Session(self.display, {"ZORV_CONFIG": config}, binary=binary)
        self.addCleanup(self.session.close)
        self.addCleanup(self.kill_companion)
        self.assertEqual(self.session.call("login", {"email": "a@b.c", "password": "p"})[0], "ok")
        self.session.reload()
        wait_until(lambda: self.session.script("return document.getElementById('auth-badge').textContent")
                   == "a@b.c", what="the logged-in page")

    def kill_companion(self):
        try:
            os.kill(self.companion_pid(), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def companion_pid(self):
        with open(os.path.join(self.resources, "pid")) as f:
            return int(f.read())

    def start_tunnel(self, mode, port=8080):
        with open(os.path.join(self.resources, "mode"), "w") as f:
            f.write(mode)
        s = self.session
        s.script(f"document.getElementById('port-input').value = '{port}'; return null")
        s.click("#start-tunnel-btn")
        # A companion that ends at once may show its end as soon as the start.
        wait_until(lambda: s.text("#tunnel-status-pill") in ("运行中", "已退出"), what="the started look")

    def exited_look(self):
        s = self.session
        wait_until(lambda: s.text("#tunnel-status-pill") == "已退出", timeout=15, what="the exited look")
        return s.script("""
            const note = document.getElementById('tunnel-exit-note');
            return {pill: document.getElementById('tunnel-status-pill').className,
                    note: note.textContent, elements: note.children.length,
                    toasts: [...document.querySelectorAll('.toast')].map(t => [t.className, t.textContent])};""")

    def test_a_killed_companion_is_shown_at_once_and_stop_then_start_work(self):
        s = self.session
        self.start_tunnel("wait")
        time.sleep(2)
        os.kill(self.companion_pid(), signal.SIGKILL)
        look = self.exited_look()
        self.assertEqual(look["pill"], "pill pill-exited")
        self.assertEqual(look["note"], "进程已退出（信号 9）")
        self.assertIn(["toast toast-warning", "隧道进程已退出，公网地址已失效"], look["toasts"])
        s.screenshot("tunnel-exited.png")
        # The tunnel stays recorded until it is stopped.
        self.assertEqual(s.call("tunnel_status"), ("ok", {"code": "exit-test", "url": "https://exit-test.example"}))
        s.click("#stop-tunnel-btn")
        wait_until(lambda: s.text("#tunnel-status-pill") == "未运行", what="the stopped look")
        self.start_tunnel("wait")
        self.assertEqual(s.text("#tunnel-status-pill"), "运行中")
        self.assertIsNone(s.script("return document.getElementById('tunnel-exit-note')"))

    def test_a_dead_tunnel_comes_back_with_one_click_on_its_port(self):
        s = self.session
        self.start_tunnel("wait", port=8123)
        first = self.companion_pid()
        os.kill(first, signal.SIGKILL)
        self.exited_look()
        self.assertEqual(s.text("#restart-tunnel-btn"), "重新启动")
        s.screenshot("tunnel-exited-restart.png")
        # The port of the tunnel that died, whatever the field holds now.
        s.script("document.getElementById('port-input').value = '9999'; return null")
        s.click("#restart-tunnel-btn")
        wait_until(lambda: s.text("#tunnel-status-pill") == "运行中", timeout=20, what="the running look")
        second = self.companion_pid()
        self.assertNotEqual(second, first)
        with open(os.path.join(self.resources, "port")) as f:
            self.assertEqual(f.read(), "8123\n")
        look = s.script("""
            return {note: document.getElementById('tunnel-exit-note'),
                    restart: document.getElementById('restart-tunnel-btn'),
                    url: document.getElementById('tunnel-url').textContent};""")
        self.assertEqual(look, {"note": None, "restart": None, "url": "https://exit-test.example"})
        self.assertEqual(s.call("tunnel_status"), ("ok", {"code": "exit-test", "url": "https://exit-test.example"}))

    def test_a_tunnel_to_a_port_nothing_listens_on_is_warned_of_and_keeps_running(self):
        s = self.session
        warning_of = lambda port: ["toast toast-warning", f"本地端口 {port} 上没有程序在监听，公网地址暂时无法访问"]
        toasts = lambda: s.script("return [...document.querySelectorAll('.toast')].map(t => [t.className, t.textContent])")
        # A listener on another loopback address counts, and the check connects to nothing.
        with socket.socket() as listener:
            listener.bind(("127.0.0.2", 0))
            listener.listen()
            port = listener.getsockname()[1]
            self.start_tunnel("wait", port)
            wait_until(lambda: ["toast toast-ok", "隧道已启动"] in toasts(), what="the started toast")
            time.sleep(1.5)
            self.assertNotIn(warning_of(port), toasts())
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.accept()
        s.click("#stop-tunnel-btn")
        wait_until(lambda: s.text("#tunnel-status-pill") == "未运行", what="the stopped look")

        self.start_tunnel("wait", port)  # the listener is gone
        wait_until(lambda: warning_of(port) in toasts(), what="the warning")
        self.assertEqual(s.text("#tunnel-status-pill"), "运行中")
        s.screenshot("port-warning.png")

    def test_the_companions_last_message_is_shown_as_text_and_again_after_a_reload(self):
        s = self.session
        self.start_tunnel("message")
        expected = "进程已退出（退出码 3）：listen tcp :8080: <b>bind</b> & failed"
        look = self.exited_look()
        self.assertEqual((look["note"], look["elements"]), (expected, 0))
        s.reload()
        wait_until(lambda: s.script("const n = document.getElementById('tunnel-exit-note');"
                                    "return n && n.textContent") == expected, what="the exited look after the reload")
        self.assertEqual(s.text("#tunnel-status-pill"), "已退出")

    def test_a_companion_writing_much_before_it_ends_leaves_its_last_lines(self):
        s = self.session
        self.start_tunnel("flood")
        look = self.exited_look()
        self.assertEqual(look["note"], "进程已退出（退出码 1）：the last line")
        status, report = s.call("tunnel_exit")
        self.assertEqual(status, "ok")
        # The keys in the order the page receives them (the driver's answer has its own order).
        self.assertEqual(s.script("return window.__ZORV__.invoke('tunnel_exit')"
                                  ".then(r => [Object.keys(r), Object.keys(r.exit)])"),
                         [["code", "url", "exit", "output"], ["code", "signal"]])
        self.assertEqual(report["exit"], {"code": 1, "signal": None})
        self.assertLessEqual(len(report["output"]), 20)
        self.assertLessEqual(sum(len(line) for line in report["output"]), 4096)
        self.assertEqual(report["output"][-1], "the last line")


def clipboard_text(display):
    """The clipboard's text as another program on the display reads it."""
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=program_env(display),
                          capture_output=True, text=True, timeout=10).stdout


@unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
class LateAnswers(ProgramTest):
    """WebKit releases the script context of the page's messages after ten idle seconds. A call
    answered after that (a start that waits out its time limit for the URL line) must leave the
    program whole when the context of the calls that follow is released in turn."""

    def test_calls_answered_after_ten_idle_seconds_leave_the_program_running(self):
        self.use(SlowLoginService(delay=0))
        folder = tempfile.mkdtemp(prefix="zorv-e2e-program-")
        os.makedirs(os.path.join(folder, "resources"))
        binary = os.path.join(folder, "zorv-desktop")
        shutil.copy(PROGRAM, binary)
        companion = os.path.join(folder, "resources", "zorv.exe")
        with open(companion, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")  # never prints its URL line
        os.chmod(companion, 0o755)
        s = self.use(Session(self.display, {"ZORV_CONFIG": os.path.join(folder, "config.json")},
                             binary=binary))
        self.assertEqual(s.call("login", {"email": "a@b.c", "password": "p"})[0], "ok")
        for _ in range(2):
            self.assertEqual(s.call("start_tunnel", {"port": 8080}),
                             ("error", "timed out waiting for tunnel URL"))
            for command in ("tunnel_status", "auth_status", "stop_tunnel", "tunnel_exit"):
                self.assertEqual(s.call(command)[0], "ok")
            end = time.monotonic() + 13
            while time.monotonic() < end and s.exit_status() is None:
                s.script("return null")
                time.sleep(0.5)
            self.assertIsNone(s.exit_status())


class Clipboard(ProgramTest):
    def test_the_page_cannot_read_what_another_program_put_on_the_clipboard(self):
        s = self.start()
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-quiet"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=program_env(self.display))
        self.addCleanup(lambda: (owner.kill(), owner.wait()))
        owner.stdin.write(b"secret of another program")
        owner.stdin.close()
        wait_until(lambda: clipboard_text(self.display) == "secret of another program",
                   what="the other program's clipboard")
        self.assertEqual(s.script("""
            const field = document.createElement('textarea');
            document.body.appendChild(field);
            field.focus();
            const pasted = document.execCommand('paste');
            const value = field.value;
            field.remove();
            return [pasted, value];"""), [False, ""])
        self.assertEqual(s.script("return navigator.clipboard.readText()"
                                  ".then(t => ['read', t], e => ['refused', e.name])"),
                         ["refused", "NotAllowedError"])


def screen_point_of(session, display, css):
    """The screen position of the middle of the element `css` in the program's window."""
    env = program_env(display)
    window_id = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Zorv$"], env=env,
                               capture_output=True, text=True).stdout.split()[0]
    values = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window_id], env=env, capture_output=True,
        text=True).stdout.split())
    x, y = session.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                          "return [r.x + r.width / 2, r.y + r.height / 2]", css)
    return int(values["X"]) + int(x), int(values["Y"]) + int(y)


def drag_file_onto_view(display, path, target=(640, 420), release_at=None):
    """Drags `path` (or a list of paths) from a stand-in file manager onto `target`, a point of
    the screen, and drops it there (or at `release_at`)."""
    env = program_env(display)
    paths = path if isinstance(path, list) else [path]
    source = subprocess.Popen([os.environ["ZORV_DRAG_SOURCE_BIN"], *paths], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: subprocess.run(["xdotool", "search", "--name", "^drag source$"], env=env,
                                          capture_output=True).returncode == 0, what="the source")
        time.sleep(1)
        xdotool = lambda *args: subprocess.run(["xdotool", *args], env=env, check=True)
        xdotool("mousemove", "100", "100")
        xdotool("mousedown", "1")
        # The drop is only accepted once the view has answered the drag's position.
        tx, ty = target
        for x, y in ((110, 110), (120, 120), (200, 200), (tx - 40, ty - 20), (tx - 5, ty - 5)):
            xdotool("mousemove", str(x), str(y))
            time.sleep(0.2)
        time.sleep(1)
        xdotool("mousemove", str(tx), str(ty))
        time.sleep(0.5)
        if release_at:
            for x, y in ((tx - 100, ty - 100), (200, 200), release_at):
                xdotool("mousemove", str(x), str(y))
                time.sleep(0.3)
        xdotool("mouseup", "1")
        time.sleep(0.5)
    finally:
        source.kill()
        source.wait()


class FatalStops(unittest.TestCase):
    def test_without_a_display_the_program_stops_with_status_101(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        result = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertTrue(result.stderr.startswith("error while running Zorv desktop app: "),
                        result.stderr)


if __name__ == "__main__":
    unittest.main()
