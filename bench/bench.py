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


# ---- the table -------------------------------------------------------------------------------

def stripped_size(program, scratch):
    copy = os.path.join(scratch, "zorv-desktop.stripped")
    subprocess.run(["strip", "-o", copy, program], check=True)
    return os.path.getsize(copy)


def row(figure, ours, reference, ratio, goal, met):
    return f"| {figure} | {ours} | {reference} | {ratio} | {goal} | {'yes' if met else 'NO'} |"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--service-url", required=True)
    parser.add_argument("--runs", type=int, default=12, help="start-ups (and logins) of each program")
    parser.add_argument("--batches", type=int, default=30, help="bridge batches of 100 calls")
    parser.add_argument("--upload-mib", type=int, default=1024)
    parser.add_argument("--upload-rounds", type=int, default=3)
    args = parser.parse_args()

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
        up_ours, up_curl, up_peak = measure_upload(args, scratch)
        size = stripped_size(os.path.join(args.build, "zorv-desktop"), scratch)
    finally:
        display.close()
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
    u_ours, u_curl, u_peak = med(up_ours), med(up_curl), max(up_peak)

    def ratio(a, b):
        return f"{a / b:.2f} ×" if b > 0 else "— (reference below the timer)"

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
        row(f"upload of {args.upload_mib} MiB, median of {len(up_ours)}", f"{u_ours:.2f} s",
            f"{u_curl:.2f} s (curl -F)", ratio(u_ours, u_curl), "≤ 1.2 ×", u_ours <= 1.2 * u_curl),
        row("upload peak resident above idle, worst", f"{u_peak:.1f} MiB", "—", "—", "≤ 64 MiB",
            u_peak <= 64),
        row(f"login + list_shares, median of {len(login_ours)}", f"{l_ours:.1f} ms",
            f"{l_ref:.1f} ms (curl)", ratio(l_ours, l_ref), "≤ 1.5 ×", l_ours <= 1.5 * l_ref),
    ]
    print("\n".join(lines))


if __name__ == "__main__":
    main()
