"""What a screen-reader user hears from the real window: Debian's Orca, speech on (into a file), the
program in a session with the accessibility bus, driven by the keyboard, against the development
service and companion. Each step of a user's journey is checked for what Orca says after its key,
and the accessible tree for the names a user meets by moving around."""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import (ARTIFACTS, PROGRAM, DevelopmentService, DisplayTest, Session, SessionBus,
                     program_env, wait_until)
from screen_reader import SYSTEM_PYTHON, ScreenReader, xdotool

SERVICE_BASE_URL = os.environ.get("ZORV_SERVICE_BASE_URL", "")

# Reads the program's accessible tree through AT-SPI: (role, name, description) of every object,
# in order, below the application of the given process.
TREE_SCRIPT = r"""
import json, sys, pyatspi
pid = int(sys.argv[1])
found = []
def walk(node, depth):
    if node is None or depth > 40:
        return
    try:
        found.append([node.getRoleName(), node.name or "", node.description or ""])
        children = list(node)
    except Exception:
        return
    for child in children:
        walk(child, depth + 1)
for app in pyatspi.Registry.getDesktop(0):
    try:
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
    except Exception:
        pass
print(json.dumps(found, ensure_ascii=False))
"""


def word(text):
    """Matches `text` said on its own (not inside a longer word such as 隧道已停止), and not as a
    control told to be unusable ("grayed")."""
    return re.compile(r"^(?!.*grayed)(.*[\s.,])?" + re.escape(text) + r"($|[\s.,])")


@unittest.skipUnless(SERVICE_BASE_URL.startswith("http://127.0.0.1:"),
                     "the build's service base URL is not loopback")
class ScreenReaderJourney(DisplayTest):
    def setUp(self):
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)
        self.service = DevelopmentService()
        self.addCleanup(self.service.close)
        self.orca = ScreenReader(self.display, self.bus)
        self.addCleanup(self.orca.close)
        config = os.path.join(tempfile.mkdtemp(prefix="zorv-e2e-config-"), "config.json")
        self.session = Session(self.display, {"DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                                              "NO_AT_BRIDGE": None, "ZORV_CONFIG": config})
        self.addCleanup(self.session.close)
        self.addCleanup(self.kill_companions)
        self.transcript = []
        self.missed = []

    def kill_companions(self):
        """Ends the companions this test's program started (its children), no one else's."""
        pids = subprocess.run(["pgrep", "-P", str(self.session.program_pid), "-f", "zorv.exe tunnel"],
                              capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (OSError, ValueError):
                pass

    # ---- driving the window by keyboard ----

    def focus_window(self):
        window = wait_until(lambda: xdotool(self.display, "search", "--onlyvisible", "--pid",
                                            str(self.session.program_pid)).split(),
                            timeout=30, what="the program's window")[0]
        xdotool(self.display, "windowfocus", "--sync", window)

    def focus(self, element_id):
        """Puts the focus on a control. On a button, waits until Orca has told it, so that what
        it says next belongs to the next key (a text field focused by the page is not told)."""
        if self.session.focused() == "#" + element_id:
            return
        mark = self.orca.mark()
        name = self.session.script(
            f"const e = document.getElementById('{element_id}'); e.focus();"
            "return e.tagName === 'BUTTON' ? e.textContent.trim() : null")
        wait_until(lambda: self.session.focused() == "#" + element_id, what=f"the focus on #{element_id}")
        if name:
            self.orca.wait_to_say(mark, name)

    def type_into(self, element_id, text):
        """Fills a field through WebDriver: Orca's locus may lag behind a focus the page moved,
        and in its browse mode it would take letters typed as its own commands."""
        self.session.script(f"document.getElementById('{element_id}').value = ''; return null")
        self.session.type("#" + element_id, text)

    def step(self, action, key_or_act, *wanted, timeout=30):
        """Presses a key (or runs a function), then waits until Orca has said each of `wanted`
        (texts, or patterns) after it; records what it said for the transcript."""
        mark = self.orca.mark()
        if callable(key_or_act):
            key_or_act()
        else:
            xdotool(self.display, "key", key_or_act)

        def heard(want):
            said = self.orca.said_since(mark)
            return any((want.search(t) if hasattr(want, "search") else want in t) for t in said)

        try:
            wait_until(lambda: all(heard(w) for w in wanted), timeout=timeout, what=action)
        except AssertionError:
            self.missed.append((action, [w.pattern if hasattr(w, "pattern") else w
                                         for w in wanted if not heard(w)]))
        self.transcript.append({"action": action, "said": self.orca.said_since(mark)})

    def accessible_tree(self):
        env = program_env(self.display, {"DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                                          "NO_AT_BRIDGE": None})
        out = subprocess.run([SYSTEM_PYTHON, "-c", TREE_SCRIPT, str(self.session.program_pid)],
                             env=env, capture_output=True, text=True, timeout=120)
        return json.loads(out.stdout or "[]")

    def write_transcript(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "screen-reader-transcript.json"), "w", encoding="utf-8") as f:
            json.dump(self.transcript, f, ensure_ascii=False, indent=2)

    # ---- the journey ----

    def test_each_outcome_of_a_journey_is_spoken(self):
        s = self.session
        wait_until(lambda: s.script("return !!document.getElementById('login-hint')"),
                   what="the logged-out page")
        self.focus_window()
        self.orca.wait_to_say(0, "Zorv", timeout=60)

        # Logging in: a wrong password, then the right one; the focus goes on to the port field.
        self.type_into("email-input", "demo@zorv.dev")
        self.type_into("password-input", "wrong")
        self.focus("login-btn")
        self.step("failed login", "Return", "邮箱或密码错误")
        self.type_into("password-input", "demo1234")
        self.focus("login-btn")
        self.step("login", "Return", "已登录 demo@zorv.dev", word("本地端口"))
        self.assertEqual(s.focused(), "#port-input")

        # A port the page refuses, then a tunnel started and stopped.
        self.focus("start-tunnel-btn")
        self.step("refused port", "Return", "请输入有效的本地端口 (1-65535)")
        # A program listens on the forwarded port, so nothing warns that none does.
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        self.type_into("port-input", str(listener.getsockname()[1]))
        self.focus("start-tunnel-btn")
        self.step("start tunnel", "Return", "隧道已启动", "运行中")
        self.focus("stop-tunnel-btn")
        self.step("stop tunnel", "Return", "隧道已停止", word("本地端口"))
        self.assertEqual(s.focused(), "#port-input")

        # The companion dies; 重新启动 brings the tunnel back and 停止 takes the focus.
        self.focus("start-tunnel-btn")
        self.step("start tunnel again", "Return", "隧道已启动")
        self.step("companion killed", self.kill_companions, "隧道进程已退出，公网地址已失效", "已退出")
        self.focus("restart-tunnel-btn")
        self.step("restart", "Return", "隧道已启动", word("停止"))
        self.assertEqual(s.focused(), "#stop-tunnel-btn")

        # A file handed over by a later start waits by its name; 开始分享 shares it.
        folder = tempfile.mkdtemp(prefix="zorv-e2e-a11y-")
        shared = os.path.join(folder, "季度报告.txt")
        with open(shared, "w", encoding="utf-8") as f:
            f.write("shared by keyboard")
        env = program_env(self.display, {"DBUS_SESSION_BUS_ADDRESS": self.bus.address})

        def hand_over():
            later = subprocess.run([PROGRAM, shared], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(later.returncode, 0, later.stderr)
        self.step("file handed over", hand_over, "季度报告.txt")
        self.focus("pending-start-btn")
        self.step("share the handed-over file", "Return", "文件已分享", "取件码：",
                  re.compile(r"复制 \S+ 的链接"))
        code = s.text("#share-code").removeprefix("取件码：")
        self.assertEqual(s.focused(), "#share-copy-btn")
        self.step("copy the share's link", "Return", "已复制链接")
        self.focus("refresh-list-btn")
        self.step("refresh the list", "Return", "我的分享 共 1 项")
        self.step("into the list", "Tab", "我的分享 共 1 项")

        self.write_transcript()
        self.assertEqual(self.missed, [], json.dumps(self.transcript, ensure_ascii=False, indent=1))

        # What a user meets by moving around: the result's 复制 says whose link it copies, and
        # the web view itself, a stop of the keyboard's, is named.
        tree = self.accessible_tree()
        names = [(role, name) for role, name, _ in tree]
        self.assertIn(("push button", f"复制 {code} 的链接"), names)
        self.assertIn(("list", "我的分享 共 1 项"), names)
        view = [name for role, name, _ in tree if role == "filler"]
        self.assertIn("Zorv", view, tree)


if __name__ == "__main__":
    unittest.main()
