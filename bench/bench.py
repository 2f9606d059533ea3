"""Measures the program against references run side by side on this machine and prints one table.

Every figure is a ratio against a reference measured in the same run, the two alternating, so the
drift of a shared machine cancels out. Started by bench/run, which builds what is measured.
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Display, Session, program_env  # noqa: E402
import soak  # noqa: E402

MIB = 1024 * 1024
RENDERER_VARIABLES = ("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER")
EMAIL, PASSWORD = "demo@zorv.dev", "demo1234"


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- start-up and memory ---------------------------------------------------------------------

def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    tree, pending = [], [pid]
    while pending:
        tree.append(pending.pop())
        pending.extend(children.get(tree[-1], []))
    return tree


def tree_memory_mib(pid):
    """Resident and proportional set size of the process and all its descendants, in MiB."""
    rss = pss = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def start_and_measure(command, env, hook, settle=1.5, timeout=60):
    """Starts `command` with the load hook preloaded: (ms to first load-finished, (RSS, PSS))."""
    read_end, write_end = os.pipe()
    env = dict(env, LD_PRELOAD=hook, ZORV_BENCH_REPORT_FD=str(write_end))
    started = time.monotonic_ns()
    program = subprocess.Popen(command, env=env, pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as report:
            ready, _, _ = select.select([report], [], [], timeout)
            line = report.readline() if ready else ""
        if not line.startswith("load-finished "):
            raise RuntimeError(f"{command[0]} reported no load-finished")
        load_ms = (int(line.split()[1]) - started) / 1e6
        time.sleep(settle)
        memory = tree_memory_mib(program.pid)
    finally:
        try:
            os.killpg(program.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        program.wait()
    return load_ms, memory


def measure_startup(args, display, scratch):
    base = program_env(display, {"ZORV_CONFIG": os.path.join(scratch, "startup-config.json")})
    for name in RENDERER_VARIABLES:
        base.pop(name, None)  # each program runs with its own defaults
    ours_cmd = [os.path.join(args.build, "zorv-desktop")]
    ref_cmd = [os.path.join(args.build, "bench", "minimal_view"), os.path.join(ROOT, "frontend")]
    hook = os.path.join(args.build, "bench", "libload_hook.so")
    ours, ref = [], []
    for run in range(args.runs):
        pair = [(ours_cmd, ours), (ref_cmd, ref)]
        for command, results in pair if run % 2 == 0 else reversed(pair):
            results.append(start_and_measure(command, base, hook))
        log(f"start-up run {run + 1}/{args.runs}: ours {ours[-1][0]:.0f} ms, reference {ref[-1][0]:.0f} ms")
    return ours, ref


# ---- bridge and commands through the page ----------------------------------------------------

BRIDGE_SCRIPT = """
const [batches, inFlight] = arguments;
const invoke = () => window.__ZORV__.invoke('tunnel_status');
const plain = () => new Promise((resolve) => resolve(null));
// The page's timer is coarse: a plain Promise is timed over 10,000 calls, the bridge over 100.
const batch = async (call, count = 100) => {
  const started = performance.now();
  for (let i = 0; i < count; i++) await call();
  return (performance.now() - started) / count;
};
const together = async (call) => {
  const started = performance.now();
  const settled = await Promise.allSettled(Array.from({ length: inFlight }, call));
  const wrong = settled.filter((s) => s.status !== 'fulfilled' || s.value !== null).length;
  return [performance.now() - started, wrong];
};
const ours = [], ref = [];
for (let i = 0; i < batches; i++) {
  if (i % 2 === 0) { ours.push(await batch(invoke)); ref.push(await batch(plain, 10000)); }
  else { ref.push(await batch(plain, 10000)); ours.push(await batch(invoke)); }
}
const oursFlight = await together(invoke), refFlight = await together(plain);
return { ours, ref, oursFlight, refFlight };
"""

LOGIN_SCRIPT = """
const [email, password] = arguments;
const started = performance.now();
await window.__ZORV__.invoke('login', { email, password });
const shares = await window.__ZORV__.invoke('list_shares');
return [performance.now() - started, Array.isArray(shares)];
"""


def async_script(body):
    return "return (async () => {" + body + "})()"


def curl_login_and_list(base_url, token):
    """The same two requests with curl, each on a connection of its own as the program makes
    them: curl's own total time of both, in ms."""
    def timed(*request):
        answer = subprocess.run(["curl", "-sS", "--noproxy", "*", "--fail", "-o", "/dev/null",
                                 "-w", "%{time_total}", *request],
                                capture_output=True, text=True, check=True)
        return float(answer.stdout) * 1000
    body = json.dumps({"email": EMAIL, "password": PASSWORD})
    return (timed("-H", "content-type: application/json", "--data-binary", body, base_url + "/api/login")
            + timed("-H", f"authorization: Bearer {token}", base_url + "/api/shares"))


def login_token(base_url):
    answer = subprocess.run(
        ["curl", "-sS", "--noproxy", "*", "--fail", "-H", "content-type: application/json",
         "--data-binary", json.dumps({"email": EMAIL, "password": PASSWORD}), base_url + "/api/login"],
        capture_output=True, text=True, check=True)
    return json.loads(answer.stdout)["data"]["token"]


def measure_page(args, display, scratch, base_url):
    env = {"ZORV_CONFIG": os.path.join(scratch, "page-config.json")}
    for name in RENDERER_VARIABLES:
        os.environ.pop(name, None)  # the program's own defaults
    session = Session(display, env, binary=os.path.join(args.build, "zorv-desktop"))
    try:
        bridge = session._request("POST", f"{session.base}/execute/sync",
                                  {"script": async_script(BRIDGE_SCRIPT), "args": [args.batches, 1000]},
                                  timeout=600)
        token = login_token(base_url)
        ours, ref = [], []
        for run in range(args.runs):
            if run % 2:
                ref.append(curl_login_and_list(base_url, token))
            elapsed, listed = session.script(async_script(LOGIN_SCRIPT), EMAIL, PASSWORD)
            if not listed:
                raise RuntimeError("list_shares gave no list")
            ours.append(elapsed)
            if run % 2 == 0:
                ref.append(curl_login_and_list(base_url, token))
        log(f"login + list_shares: ours {statistics.median(ours):.1f} ms, curl {statistics.median(ref):.1f} ms")
    finally:
        session.close()
    return bridge, (ours, ref)


# ---- the share list at scale ------------------------------------------------------------------

# Refreshes the list and waits until it is shown: through the page's own "刷新" (ours), or by the
# page's approach before the list was made a window at a time (reference): one full row per share,
# all at once, built as the page built them. Records every frame's length meanwhile.
LIST_SCRIPT = """
const [mode, expectedFirst] = arguments;
const container = document.getElementById('share-list-container');
const frames = [];
let last = performance.now(), watching = true;
const tick = (now) => { frames.push(now - last); last = now; if (watching) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
await new Promise((r) => setTimeout(r, 100));
const started = performance.now();
if (mode === 'ours') {
  const button = document.getElementById('refresh-list-btn');
  button.click();
  while (button.disabled || button.getAttribute('aria-disabled') === 'true')
    await new Promise((r) => setTimeout(r, 1));
} else {
  const shares = await window.__ZORV__.invoke('list_shares');
  window.__listed = performance.now() - started;
  const span = (className, text) => {
    const s = document.createElement('span'); s.className = className; s.textContent = text; return s;
  };
  const button = (text) => {
    const b = document.createElement('button'); b.className = 'btn btn-ghost btn-sm'; b.textContent = text;
    b.addEventListener('click', () => {}); return b;
  };
  container.replaceChildren(...shares.map((item) => {
    const info = document.createElement('div'); info.className = 'share-info';
    const url = span('share-url', item.url); url.title = item.url;
    info.append(span('share-code', item.code), url, span('share-kind', item.kind));
    const actions = document.createElement('div'); actions.style.display = 'flex'; actions.style.gap = '6px';
    actions.append(button('复制'), button('打开'));
    const row = document.createElement('div'); row.className = 'share-item'; row.append(info, actions);
    return row;
  }));
}
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const elapsed = performance.now() - started;
watching = false;
return [elapsed, Math.max(...frames.slice(1)), container.querySelector('.share-code')?.textContent === expectedFirst,
        window.__listed || 0];
"""


# Times the page's call of list_shares alone, the answer's value in the page: the median of 7.
CALL_SCRIPT = """
const times = [];
for (let i = 0; i < 7; i++) {
  const started = performance.now();
  await window.__ZORV__.invoke('list_shares');
  times.push(performance.now() - started);
}
times.sort((a, b) => a - b);
return times[3];
"""


def service_alone_ms(url):
    """The stand-in service's own answer, fetched with curl: the median of 7, in ms."""
    times = []
    for _ in range(7):
        out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{time_total}", url],
                             capture_output=True, text=True, check=True).stdout
        times.append(float(out) * 1000)
    return statistics.median(times)


def native_list_ms(args):
    """The list benchmark's figure per list size: the program's own part of list_shares (decoding
    and result writing, the service's exchange taken out), in ms."""
    output = subprocess.run(
        [os.path.join(args.build, "tests", "service", "list_benchmark"), "--shares",
         ",".join(str(n) for n in args.list_sizes)], capture_output=True, text=True, check=True).stdout
    log(output.strip())
    return {int(n): float(ms) for n, ms in re.findall(r"shares (\d+):.* program ([\d.]+) ms", output)}


PAGE_SETTLE_S = 6


class ShareListService:
    """A stand-in for the service at the program's base URL: any login succeeds, and the list holds
    `count` shares."""

    def __init__(self, port):
        import http.server
        import threading
        self.count = 0
        self.bodies = bodies = {}
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, body):
                self.send_response(200)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                self.answer(b'{"success":true,"data":{"token":"bench"}}')

            def do_GET(self):
                self.answer(bodies[service.count])

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def list(self, count):
        """Lists `count` shares from now on; the answer is made here, outside the time measured."""
        if count not in self.bodies:
            shares = [{"code": f"c{i:06d}", "url": f"https://s.example/c{i:06d}", "kind": "file"}
                      for i in range(count)]
            self.bodies[count] = json.dumps({"success": True, "data": shares}).encode()
        self.count = count

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def measure_share_lists(args, display, scratch):
    """For each list size and each approach, in a program of its own: (ms from the refresh to the
    rows shown, longest frame in ms, tree PSS above the empty list in MiB)."""
    service = ShareListService(int(args.service_url.rsplit(":", 1)[1]))
    results = {}
    try:
        for count in args.list_sizes:
            for mode in ("ours", "reference"):
                service.list(0)
                session = Session(display, {"ZORV_CONFIG": os.path.join(scratch, "list-config.json")},
                                  binary=os.path.join(args.build, "zorv-desktop"))
                try:
                    session._request("POST", f"{session.base}/timeouts", {"script": 600000})
                    session.script(async_script("await window.__ZORV__.invoke('login', "
                                                "{email: 'a@b.c', password: 'p'}); return null"))
                    session.reload()  # the page shows the login, and the list's controls, afresh
                    session.script(async_script(LIST_SCRIPT), "ours", None)
                    # A user logs in before any list of theirs is shown: the page has stood for a
                    # while. In its first seconds WebKit brings its overlay scrollbar in, and any
                    # repaint meanwhile is larger; that belongs to the page's start, not the list.
                    time.sleep(PAGE_SETTLE_S)
                    empty = tree_memory_mib(session.program_pid)[1]
                    service.list(count)

                    def refresh_list(what):
                        elapsed, frame, shown, listed = session._request(
                            "POST", f"{session.base}/execute/sync",
                            {"script": async_script(LIST_SCRIPT), "args": [mode, "c000000"]}, timeout=600)
                        if not shown:
                            raise RuntimeError(f"the list of {count} was not shown {what}({mode})")
                        return elapsed, frame, listed

                    elapsed, frame, listed = refresh_list("")
                    time.sleep(1)
                    memory = tree_memory_mib(session.program_pid)[1] - empty
                    # The same list refreshed once it is shown, as a user refreshes it later. (Not
                    # for the reference beyond 10,000 rows: two lists of a full row a share each
                    # would take gigabytes.)
                    if mode == "ours" or count <= 10000:
                        results[(count, mode, "again")] = refresh_list("again ")[:2]
                    if mode == "ours":
                        page = session.script(async_script(CALL_SCRIPT))
                        alone = service_alone_ms(args.service_url + "/api/shares")
                        results[(count, "call")] = (page, alone)
                        log(f"list_shares of {count} from the page: {page:.0f} ms, the service alone {alone:.1f} ms")
                finally:
                    session.close()
                results[(count, mode)] = (elapsed, frame, memory)
                log(f"share list of {count}, {mode}: {elapsed:.0f} ms, longest frame {frame:.0f} ms, "
                    f"+{memory:.0f} MiB" + (f" (list_shares answered after {listed:.0f} ms)" if listed else "")
                    + (f"; the same list again {results[(count, mode, 'again')][0]:.0f} ms"
                       if (count, mode, "again") in results else ""))
    finally:
        service.close()
    results["native"] = native_list_ms(args)
    return results


# ---- upload ----------------------------------------------------------------------------------

def measure_upload(args, scratch):
    output = subprocess.run(
        [os.path.join(args.build, "tests", "service", "upload_benchmark"), "--size-mib",
         str(args.upload_mib), "--rounds", str(args.upload_rounds), "--dir", os.path.join(scratch, "upload")],
        capture_output=True, text=True, check=True).stdout
    ours = [float(x) for x in re.findall(r"create_file_share: ([\d.]+) s", output)]
    peak = [float(x) for x in re.findall(r"peak resident ([-\d.]+) MiB above idle", output)]
    curl = [float(x) for x in re.findall(r"curl -F:\s+([\d.]+) s", output)]
    if not ours or len(ours) != len(curl):
        raise RuntimeError("upload benchmark gave no figures:\n" + output)
    return ours, curl, peak


def measure_bundle(args, scratch, sizing):
    """A folder shared as one ZIP made while it is sent, against `zip -0 -r - | curl -F` in the
    same run: (MiB of data, our seconds, the pipeline's seconds, our peaks above idle in MiB)."""
    run = subprocess.run(
        [os.path.join(args.build, "tests", "service", "upload_benchmark"), *sizing,
         "--rounds", str(args.bundle_rounds), "--dir", os.path.join(scratch, "bundle")],
        capture_output=True, text=True)
    output = run.stdout
    if run.returncode != 0:
        raise RuntimeError("bundle benchmark failed:\n" + output + run.stderr)
    data = re.search(r"([\d.]+) MiB of data", output)
    ours = [float(x) for x in re.findall(r"create_bundle_share: ([\d.]+) s", output)]
    peak = [float(x) for x in re.findall(r"peak resident ([-\d.]+) MiB above idle", output)]
    pipeline = [float(x) for x in re.findall(r"zip \| curl -F:\s+([\d.]+) s", output)]
    if not data or not ours or len(ours) != len(pipeline):
        raise RuntimeError("bundle benchmark gave no figures:\n" + output)
    return float(data.group(1)), ours, pipeline, peak


def measure_bundles(args, scratch):
    large = measure_bundle(args, scratch, ["--bundle-large-mib", str(args.bundle_large_mib),
                                           "--bundle-large-files", str(args.bundle_large_files)])
    log(f"bundle of {args.bundle_large_files} large files: ours {statistics.median(large[1]):.2f} s, "
        f"zip | curl {statistics.median(large[2]):.2f} s")
    small = measure_bundle(args, scratch, ["--bundle-small-files", str(args.bundle_small_files)])
    log(f"bundle of {args.bundle_small_files} small files: ours {statistics.median(small[1]):.2f} s, "
        f"zip | curl {statistics.median(small[2]):.2f} s")
    return large, small


# ---- the table -------------------------------------------------------------------------------

def stripped_size(program, scratch):
    copy = os.path.join(scratch, "zorv-desktop.stripped")
    subprocess.run(["strip", "-o", copy, program], check=True)
    return os.path.getsize(copy)


def row(figure, ours, reference, ratio, goal, met):
    return f"| {figure} | {ours} | {reference} | {ratio} | {goal} | {'yes' if met else 'NO'} |"


def upload_rows(args, upload):
    up_ours, up_curl, up_peak = upload
    med = statistics.median
    u_ours, u_curl, u_peak = med(up_ours), med(up_curl), max(up_peak)
    return [
        row(f"upload of {args.upload_mib} MiB, median of {len(up_ours)}", f"{u_ours:.2f} s",
            f"{u_curl:.2f} s (curl -F)", ratio(u_ours, u_curl), "≤ 1.2 ×", u_ours <= 1.2 * u_curl),
        row("upload peak resident above idle, worst", f"{u_peak:.1f} MiB", "—", "—", "≤ 64 MiB",
            u_peak <= 64),
    ]


# The resident peak is read in whole pages and libcurl's buffers and the allocator's arenas come
# and go with it, so two uploads that hold the same can differ by a little; beyond this the
# archive holds more than a single file's upload does.
BUNDLE_PEAK_SLACK_MIB = 2


def bundle_rows(args, bundles, single_peak):
    """Rows of the folders shared as one ZIP, beside the single upload whose worst peak they are
    held to."""
    (l_data, _, _, l_peak), (_, _, _, s_peak) = bundles
    med = statistics.median
    lines = []
    for name, (data, ours, pipe, peak) in (
            (f"{args.bundle_large_files} files", bundles[0]),
            (f"{args.bundle_small_files:,} small files", bundles[1])):
        o, p = med(ours), med(pipe)
        lines.append(row(f"bundle upload of a folder of {data:.0f} MiB in {name}, median of {len(ours)}",
                         f"{o:.2f} s", f"{p:.2f} s (zip -0 -r piped to curl -F)", ratio(o, p), "≤ 1.2 ×",
                         o <= 1.2 * p))
    lines += [
        row(f"bundle upload of {l_data:.0f} MiB in {args.bundle_large_files} files: peak resident above idle, "
            "worst", f"{max(l_peak):.1f} MiB", f"{single_peak:.1f} MiB (single upload)", "—",
            f"≤ single + {BUNDLE_PEAK_SLACK_MIB} MiB", max(l_peak) <= single_peak + BUNDLE_PEAK_SLACK_MIB),
        row(f"bundle upload of {args.bundle_small_files:,} small files: peak resident above idle, worst",
            f"{max(s_peak):.1f} MiB", "—", "—", "report", True),
    ]
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--service-url", required=True)
    parser.add_argument("--runs", type=int, default=12, help="start-ups (and logins) of each program")
    parser.add_argument("--batches", type=int, default=30, help="bridge batches of 100 calls")
    parser.add_argument("--upload-mib", type=int, default=1024)
    parser.add_argument("--upload-rounds", type=int, default=3)
    parser.add_argument("--bundle-large-mib", type=int, default=1024,
                        help="MiB of the folder of large files shared as one ZIP")
    parser.add_argument("--bundle-large-files", type=int, default=4, help="files in that folder")
    parser.add_argument("--bundle-small-files", type=int, default=10000,
                        help="files of 4 to 64 KiB in the folder of small files shared as one ZIP")
    parser.add_argument("--bundle-rounds", type=int, default=3)
    parser.add_argument("--only-uploads", action="store_true",
                        help="the single upload and the folders shared as one ZIP only")
    parser.add_argument("--list-sizes", type=lambda text: [int(n) for n in text.split(",")],
                        default=[1000, 10000, 100000], help="share list sizes, comma-separated")
    parser.add_argument("--only-lists", action="store_true", help="measure the share lists only")
    parser.add_argument("--soak-rounds", type=int, default=300, help="rounds of the soak at most")
    parser.add_argument("--soak-minutes", type=float, default=10, help="minutes of the soak at most")
    parser.add_argument("--only-soak", action="store_true", help="the soak and the output flood only")
    parser.add_argument("--strict", action="store_true",
                        help="fail when a soak round fails or the program crashes (a smoke run)")
    args = parser.parse_args()
    if args.only_soak:
        print("\n".join(["| figure | ours | reference | ratio | goal | met |", "|---|---|---|---|---|---|"] +
                        soak_and_flood(args)))
        return
    if args.only_lists:
        display = Display()
        scratch = tempfile.mkdtemp(prefix="zorv-bench-")
        try:
            lists = measure_share_lists(args, display, scratch)
        finally:
            display.close()
            shutil.rmtree(scratch, ignore_errors=True)
        print("\n".join(["| figure | ours | reference | ratio | goal | met |", "|---|---|---|---|---|---|"] +
                        share_list_rows(args, lists)))
        return

    if args.only_uploads:
        # The upload benchmark starts a development service of its own.
        scratch = tempfile.mkdtemp(prefix="zorv-bench-")
        try:
            upload = measure_upload(args, scratch)
            bundles = measure_bundles(args, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        print("\n".join(["| figure | ours | reference | ratio | goal | met |", "|---|---|---|---|---|---|"] +
                        upload_rows(args, upload) + bundle_rows(args, bundles, max(upload[2]))))
        return

    scratch = tempfile.mkdtemp(prefix="zorv-bench-")
    service = subprocess.Popen(
        [os.path.join(args.build, "zorv-dev-service"), "--port", args.service_url.rsplit(":", 1)[1],
         "--data-dir", os.path.join(scratch, "service")], stdout=subprocess.PIPE, text=True,
        start_new_session=True)
    display = Display()
    try:
        if not service.stdout.readline().startswith("listening on "):
            raise RuntimeError("the development service did not start")
        start_ours, start_ref = measure_startup(args, display, scratch)
        bridge, (login_ours, login_ref) = measure_page(args, display, scratch, args.service_url)
        log("upload...")
        upload = measure_upload(args, scratch)
        log("bundle uploads...")
        bundles = measure_bundles(args, scratch)
        size = stripped_size(os.path.join(args.build, "zorv-desktop"), scratch)
        # The share lists come from a stand-in at the same address.
        os.killpg(service.pid, signal.SIGTERM)
        service.wait()
        lists = measure_share_lists(args, display, scratch)
    finally:
        display.close()
        if service.poll() is None:
            os.killpg(service.pid, signal.SIGTERM)
            service.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    med = statistics.median
    s_ours, s_ref = med(r[0] for r in start_ours), med(r[0] for r in start_ref)
    rss_ours, rss_ref = med(r[1][0] for r in start_ours), med(r[1][0] for r in start_ref)
    pss_ours, pss_ref = med(r[1][1] for r in start_ours), med(r[1][1] for r in start_ref)
    b_ours, b_ref = bridge["ours"], bridge["ref"]
    b_med, b_worst, r_med = med(b_ours), max(b_ours), med(b_ref)
    (f_ours_ms, f_wrong), (f_ref_ms, _) = bridge["oursFlight"], bridge["refFlight"]
    l_ours, l_ref = med(login_ours), med(login_ref)

    lines = [
        "| figure | ours | reference | ratio | goal | met |",
        "|---|---|---|---|---|---|",
        row(f"start → first load-finished, median of {len(start_ours)}", f"{s_ours:.0f} ms",
            f"{s_ref:.0f} ms (minimal program)", ratio(s_ours, s_ref), "≤ 1.05 ×", s_ours <= 1.05 * s_ref),
        row("tree PSS 1.5 s after load, median", f"{pss_ours:.0f} MiB", f"{pss_ref:.0f} MiB (defaults)",
            ratio(pss_ours, pss_ref), "≤ 0.70 ×", pss_ours <= 0.70 * pss_ref),
        row("tree RSS 1.5 s after load, median", f"{rss_ours:.0f} MiB", f"{rss_ref:.0f} MiB (defaults)",
            ratio(rss_ours, rss_ref), "report", True),
        row("stripped executable", f"{size / MIB:.2f} MiB", "—", "—", "≤ 1.5 MiB", size <= 1.5 * MIB),
        row(f"bridge tunnel_status, mean per call, median of {len(b_ours)} batches of 100",
            f"{b_med:.3f} ms", f"{r_med * 1000:.2f} µs (plain Promise)", ratio(b_med, r_med), "< 0.5 ms",
            b_med < 0.5),
        row("bridge, worst batch of 100 (mean per call)", f"{b_worst:.3f} ms",
            f"{max(b_ref) * 1000:.2f} µs", ratio(b_worst, max(b_ref)), "< 0.5 ms", b_worst < 0.5),
        row("bridge, 1,000 calls in flight", f"{f_ours_ms:.0f} ms, {f_wrong} wrong",
            f"{f_ref_ms:.1f} ms", ratio(f_ours_ms, f_ref_ms), "no error", f_wrong == 0),
        *upload_rows(args, upload),
        *bundle_rows(args, bundles, max(upload[2])),
        row(f"login + list_shares, median of {len(login_ours)}", f"{l_ours:.1f} ms",
            f"{l_ref:.1f} ms (curl)", ratio(l_ours, l_ref), "≤ 1.5 ×", l_ours <= 1.5 * l_ref),
    ]
    lines += share_list_rows(args, lists)
    lines += soak_and_flood(args)
    print("\n".join(lines))


def soak_and_flood(args):
    """The table's rows of the soak and of a companion's output flood (see soak.py)."""
    display = Display()
    scratch = tempfile.mkdtemp(prefix="zorv-bench-soak-")
    port = int(args.service_url.rsplit(":", 1)[1])
    try:
        flood = soak.measure_flood(args.build, display, scratch, port)
        log(f"output flood: {flood}")
        result = soak.run_soak(args.build, display, scratch, port, tree_memory_mib, args.soak_rounds,
                               args.soak_minutes, log)
    finally:
        display.close()
        shutil.rmtree(scratch, ignore_errors=True)
    rows = soak.soak_rows(row, result, flood, args.soak_rounds, args.soak_minutes)
    if args.strict and (result["errors"] or result["crashes"]):
        print("\n".join(rows))
        raise RuntimeError(f"{result['crashes']} crashes and {len(result['errors'])} failed rounds: "
                           + "; ".join(result["errors"][:5]))
    return rows


def ratio(a, b):
    return f"{a / b:.2f} ×" if b > 0 else "— (reference below the timer)"


def share_list_rows(args, lists):
    list_goals = {1000: (100, None, None), 10000: (200, 100, None), 50000: (500, None, None),
                  100000: (1000, None, 300)}
    lines = []
    for count in args.list_sizes:
        (o_ms, o_frame, o_mem), (r_ms, r_frame, r_mem) = lists[(count, "ours")], lists[(count, "reference")]
        ms_goal, frame_goal, mem_goal = list_goals.get(count, (None, None, None))
        o_again, o_again_frame = lists[(count, "ours", "again")]
        r_again, r_again_frame = lists.get((count, "reference", "again"), (None, None))
        lines += [
            row(f"share list of {count:,}: refresh → rows shown, the page showing no list before",
                f"{o_ms:.0f} ms", f"{r_ms:.0f} ms (every row)",
                ratio(o_ms, r_ms), f"≤ {ms_goal} ms" if ms_goal else "report", not ms_goal or o_ms <= ms_goal),
            row(f"share list of {count:,}: refresh → rows shown, the same list shown before",
                f"{o_again:.0f} ms (longest frame {o_again_frame:.0f} ms)",
                f"{r_again:.0f} ms ({r_again_frame:.0f} ms)" if r_again else "— (not measured)",
                ratio(o_again, r_again) if r_again else "—",
                f"≤ {ms_goal} ms" if ms_goal else "report", not ms_goal or o_again <= ms_goal),
            row(f"share list of {count:,}: longest frame meanwhile", f"{o_frame:.0f} ms", f"{r_frame:.0f} ms",
                ratio(o_frame, r_frame), f"≤ {frame_goal} ms" if frame_goal else "report",
                not frame_goal or o_frame <= frame_goal),
            row(f"share list of {count:,}: tree PSS above the empty list", f"{o_mem:.0f} MiB", f"{r_mem:.0f} MiB",
                ratio(max(o_mem, 0.1), max(r_mem, 0.1)), f"≤ {mem_goal} MiB" if mem_goal else "report",
                not mem_goal or o_mem <= mem_goal),
        ]
        page, alone = lists[(count, "call")]
        call_goal = 50 if count == 10000 else None
        lines += [
            row(f"share list of {count:,}: list_shares in the program, page call → value, service excluded",
                f"{page - alone:.0f} ms", f"{alone:.1f} ms (service alone, curl)", "—",
                f"≤ {call_goal} ms" if call_goal else "report", not call_goal or page - alone <= call_goal),
            row(f"share list of {count:,}: of which decoding and result writing (native)",
                f"{lists['native'][count]:.1f} ms", "—", "—", "report", True),
        ]
    return lines


if __name__ == "__main__":
    main()
