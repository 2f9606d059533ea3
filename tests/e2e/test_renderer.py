"""End-to-end tests of the web view's renderer defaults: what WebKit's processes receive, and
that the page still animates on screen."""
import os
import subprocess
import time
import unittest

from harness import PROGRAM, DisplayTest, Session, program_env, wait_until
from test_program import SlowLoginService, loopback_service_configured

RENDERER_VARIABLES = ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, pending = [], list(children.get(pid, []))
    while pending:
        child = pending.pop()
        found.append(child)
        pending.extend(children.get(child, []))
    return found


def web_process_environment(program_pid):
    """The environment WebKit's content process was started with, once it runs."""
    def find():
        for pid in descendants(program_pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if not f.read().startswith("WebKitWebProces"):
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    entries = f.read().split(b"\0")
            except OSError:
                continue
            return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)
        return None
    return wait_until(find, timeout=20, what="the web content process")


class RendererDefaults(DisplayTest):
    def test_legacy_renderer_by_default_and_the_users_own_setting_wins(self):
        cases = [
            # (what the user's environment sets, what the web process must see)
            ({}, {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}),
            ({"WEBKIT_DISABLE_COMPOSITING_MODE": "0", "WEBKIT_DISABLE_DMABUF_RENDERER": "0"},
             {"WEBKIT_DISABLE_COMPOSITING_MODE": "0", "WEBKIT_DISABLE_DMABUF_RENDERER": "0"}),
            ({"WEBKIT_DISABLE_DMABUF_RENDERER": ""},
             {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": ""}),
        ]
        for user, expected in cases:
            with self.subTest(user=user):
                env = program_env(self.display, user)
                for name in RENDERER_VARIABLES:
                    if name not in user:
                        env.pop(name, None)
                program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    seen = web_process_environment(program.pid)
                finally:
                    program.kill()
                    program.wait()
                self.assertEqual({name: seen.get(name) for name in RENDERER_VARIABLES}, expected)

    @unittest.skipUnless(loopback_service_configured(), "the build's service base URL is not loopback")
    def test_the_spinner_turns_on_screen(self):
        service = SlowLoginService(delay=6)
        self.addCleanup(service.close)
        s = Session(self.display)
        self.addCleanup(s.close)
        s.type("#email-input", "a@b.c")
        s.type("#password-input", "p")
        s.click("#login-btn")
        wait_until(lambda: s.script("return !!document.querySelector('#login-btn .spinner')"),
                   what="the spinner")
        x, y, width, height = s.script("""
            const r = document.querySelector('#login-btn .spinner').getBoundingClientRect();
            return [Math.floor(window.screenX + r.x), Math.floor(window.screenY + r.y),
                    Math.ceil(r.width), Math.ceil(r.height)];""")

        def grab():
            # What the X server shows, not a snapshot WebKit renders for the driver.
            return subprocess.run(
                ["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "rgb:-"],
                env=s.env, capture_output=True, check=True).stdout

        frames = []
        for _ in range(6):
            frames.append(grab())
            time.sleep(0.07)
        self.assertGreater(len(set(frames)), 2, "the spinner must be repainted as it turns")


if __name__ == "__main__":
    unittest.main()
