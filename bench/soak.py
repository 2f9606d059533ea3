"""The real window used for a long while, as a user would, and under a companion's output flood.

The soak repeats rounds of: a tunnel started by its button, its companion killed, the tunnel
restarted by "重新启动" and stopped; an upload cancelled while it is sent; a list of 5,000 shares
refreshed; and every tenth round a reload of the page. It reports the rounds done, every crash of
the program (which is then started again) and how the memory of the program's tree grew. The
flood runs a companion that prints short lines without pause after its URL line, and measures
the page's frames and the program's share of a core meanwhile.
"""
import http.server
import json
import os
import shutil
import signal
import tempfile
import threading
import time

from harness import Session, wait_until

LIST_SIZE = 5000
UPLOAD_MIB = 16

COMPANION = """#!/bin/sh
dir=$(dirname "$0")
echo $$ > "$dir/pid"
echo 'tunnel: https://soak.example'
case "$(cat "$dir/mode")" in
  flood) exec yes 'a short line of output' ;;
  *) exec sleep 600 ;;
esac
"""


class SoakService:
    """A stand-in for the service: any login succeeds, the list holds LIST_SIZE shares, and an
    upload is read slowly, so that a cancel meets it on its way."""

    def __init__(self, port):
        shares = [{"code": f"s{i:06d}", "url": f"https://s.example/s{i:06d}", "kind": "file"}
                  for i in range(LIST_SIZE)]
        listing = json.dumps({"success": True, "data": shares}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, body):
                try:
                    self.send_response(200)
                    self.send_header("content-length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the program went away, as a cancelled upload does

            def do_POST(self):
                length = int(self.headers.get("content-length", 0))
                if self.path != "/api/shares":
                    self.rfile.read(length)
                    return self.answer(b'{"success":true,"data":{"token":"soak"}}')
                try:
                    while length > 0:
                        chunk = self.rfile.read(min(length, 256 * 1024))
                        if not chunk:
                            return
                        length -= len(chunk)
                        time.sleep(0.01)
                except OSError:
                    return
                self.answer(json.dumps({"success": True, "data": {"share": {
                    "code": "up1", "url": "https://s.example/up1", "kind": "file"}}}).encode())

            def do_GET(self):
                self.answer(listing)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Program:
    """The program copied beside the scripted companion, logged in, its page showing."""

    def __init__(self, build, display, scratch):
        self.folder = tempfile.mkdtemp(prefix="zorv-soak-", dir=scratch)
        self.resources = os.path.join(self.folder, "resources")
        os.makedirs(self.resources)
        binary = os.path.join(self.folder, "zorv-desktop")
        shutil.copy(os.path.join(build, "zorv-desktop"), binary)
        companion = os.path.join(self.resources, "zorv.exe")
        with open(companion, "w") as f:
            f.write(COMPANION)
        os.chmod(companion, 0o755)
        self.mode("wait")
        self.session = Session(display, {"ZORV_CONFIG": os.path.join(self.folder, "config.json")},
                               binary=binary)
        s = self.session
        s._request("POST", f"{s.base}/timeouts", {"script": 120000})
        if s.call("login", {"email": "a@b.c", "password": "p"})[0] != "ok":
            raise RuntimeError("the soak's login failed")
        s.reload()
        wait_until(lambda: s.script("return document.getElementById('auth-badge').textContent") == "a@b.c",
                   what="the logged-in page")

    def mode(self, mode):
        with open(os.path.join(self.resources, "mode"), "w") as f:
            f.write(mode)

    def companion_pid(self):
        with open(os.path.join(self.resources, "pid")) as f:
            return int(f.read())

    def pill(self, text, timeout=20):
        s = self.session
        wait_until(lambda: s.text("#tunnel-status-pill") == text, timeout=timeout, what=f"the pill {text}")

    def start_tunnel(self):
        s = self.session
        s.script("document.getElementById('port-input').value = '8080'; return null")
        click(s, "#start-tunnel-btn")
        self.pill("运行中")

    def kill_companion(self):
        try:
            os.kill(self.companion_pid(), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def close(self):
        self.kill_companion()
        self.session.close()
        shutil.rmtree(self.folder, ignore_errors=True)


UPLOAD_AND_CANCEL = """
const [path, done] = arguments;
const call = window.__ZORV__.invoke('create_file_share', {path});
setTimeout(() => window.__ZORV__.cancel(call.callId), 150);
call.then(() => done('sent'), (error) => done(String(error)));
"""

REFRESH = """
const done = arguments[0];
const button = document.getElementById('refresh-list-btn');
button.click();
(async () => {
  while (button.disabled || button.getAttribute('aria-disabled') === 'true')
    await new Promise((r) => setTimeout(r, 5));
  done(document.querySelectorAll('.share-item').length);
})();
"""


def async_call(session, body, *args):
    return session._request("POST", f"{session.base}/execute/async", {"script": body, "args": list(args)},
                            timeout=120)


def click(session, css):
    """Clicks a control as a user does, with it scrolled to the middle of the window first: a
    control scrolled only just into view sits at the window's bottom, under the toasts, which take
    clicks there."""
    session.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'}); return null", css)
    session.click(css)


def one_round(program, number, upload_path):
    s = program.session
    program.mode("wait")
    program.start_tunnel()
    program.kill_companion()
    program.pill("已退出")
    click(s, "#restart-tunnel-btn")
    program.pill("运行中")
    click(s, "#stop-tunnel-btn")
    program.pill("未运行")
    async_call(s, UPLOAD_AND_CANCEL, upload_path)
    if not async_call(s, REFRESH):
        raise RuntimeError("the refreshed list shows no rows")
    if number % 10 == 9:
        s.reload()


def run_soak(build, display, scratch, port, tree_memory_mib, rounds, minutes, log):
    """Returns {"rounds", "crashes", "first_mib", "last_mib", "samples"}: the tree's PSS after the
    tenth round and at the end."""
    service = SoakService(port)
    upload_path = os.path.join(scratch, "soak-upload.bin")
    with open(upload_path, "wb") as f:
        f.write(os.urandom(UPLOAD_MIB * 1024 * 1024))
    result = {"rounds": 0, "crashes": 0, "samples": [], "errors": []}
    deadline = time.monotonic() + minutes * 60
    program = None
    try:
        while result["rounds"] < rounds and time.monotonic() < deadline:
            if program is None:
                program = Program(build, display, scratch)
            try:
                one_round(program, result["rounds"], upload_path)
            except Exception as error:  # noqa: BLE001 - a crash shows as any failure of the driver
                status = program.session.exit_status()
                if status is None and os.path.exists(f"/proc/{program.session.program_pid}"):
                    result["errors"].append(f"round {result['rounds']}: {error}"[:300])
                else:
                    result["crashes"] += 1
                    log(f"soak: the program ended in round {result['rounds']} (status {status})")
                program.close()
                program = None
                result["rounds"] += 1
                continue
            result["rounds"] += 1
            if result["rounds"] % 10 == 0:
                pss = tree_memory_mib(program.session.program_pid)[1]
                result["samples"].append((result["rounds"], pss))
                log(f"soak: {result['rounds']} rounds, tree PSS {pss:.0f} MiB")
    finally:
        if program is not None:
            program.close()
        service.close()
    return result


FRAMES = """
const [seconds, done] = arguments;
const frames = [], calls = [];
let last = performance.now();
const end = last + seconds * 1000;
const tick = (now) => {
  frames.push(now - last); last = now;
  if (now < end) requestAnimationFrame(tick);
  else done([Math.max(...frames.slice(1)), frames.length, calls.sort((a, b) => a - b)[calls.length >> 1]]);
};
requestAnimationFrame(tick);
(async () => {
  while (performance.now() < end) {
    const started = performance.now();
    await window.__ZORV__.invoke('tunnel_status');
    calls.push(performance.now() - started);
    await new Promise((r) => setTimeout(r, 50));
  }
})();
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_flood(build, display, scratch, port, seconds=5):
    """(longest frame ms, frames, median bridge round trip ms, program's share of a core) while the
    companion floods its output, and the same without the flood."""
    service = SoakService(port)
    program = Program(build, display, scratch)
    try:
        figures = {}
        for mode in ("wait", "flood"):
            program.mode(mode)
            program.start_tunnel()
            time.sleep(1)
            pid = program.session.program_pid
            cpu = cpu_seconds(pid)
            frame, count, call = async_call(program.session, FRAMES, seconds)
            figures[mode] = (frame, count, call, (cpu_seconds(pid) - cpu) / seconds)
            click(program.session, "#stop-tunnel-btn")
            program.pill("未运行")
        return figures
    finally:
        program.close()
        service.close()


def soak_rows(row, soak, flood, rounds, minutes):
    samples = soak["samples"]
    growth = samples[-1][1] - samples[0][1] if len(samples) > 1 else 0.0
    per_100 = growth / (samples[-1][0] - samples[0][0]) * 100 if len(samples) > 1 else 0.0
    (w_frame, _, w_call, w_cpu), (f_frame, _, f_call, f_cpu) = flood["wait"], flood["flood"]
    lines = [
        row(f"soak: rounds done (at most {rounds}, {minutes} min)", f"{soak['rounds']}", "—", "—", "report", True),
        row("soak: crashes of the program", f"{soak['crashes']}", "—", "—", "0", soak["crashes"] == 0),
        row("soak: other failed rounds", f"{len(soak['errors'])}", "—", "—", "report", True),
        row("soak: tree PSS growth after round 10, per 100 rounds",
            f"{per_100:.1f} MiB ({samples[0][1]:.0f} → {samples[-1][1]:.0f} MiB)" if samples else "—",
            "—", "—", "report", True),
        row("companion flooding its output: longest frame", f"{f_frame:.0f} ms",
            f"{w_frame:.0f} ms (a quiet companion)", f"{f_frame / max(w_frame, 1):.2f} ×", "< 50 ms", f_frame < 50),
        row("companion flooding its output: bridge round trip, median", f"{f_call:.1f} ms",
            f"{w_call:.1f} ms (a quiet companion)", f"{f_call / max(w_call, 0.01):.2f} ×", "report", True),
        row("companion flooding its output: the program's share of a core", f"{f_cpu:.2f}",
            f"{w_cpu:.2f} (a quiet companion)", "—", "report", True),
    ]
    for error in soak["errors"][:5]:
        lines.append(row("soak: a failed round", error.replace("|", "/"), "—", "—", "report", True))
    return lines
