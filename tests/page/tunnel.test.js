"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { LOGGED_IN, calls, display, settle, settlePending, toasts, usePage } = require("./harness");

const env = usePage();

const TUNNEL = { code: "k3x9", url: "https://k3x9.tunnel.example" };
const RUNNING = { ...LOGGED_IN, tunnel_status: { ok: TUNNEL } };

function tunnelLook(page) {
  return page.evaluate(() => ({
    pill: document.getElementById("tunnel-status-pill").className,
    pillText: document.getElementById("tunnel-status-pill").textContent,
    result: document.getElementById("tunnel-result").style.display,
    url: document.getElementById("tunnel-url").textContent,
    start: document.getElementById("start-tunnel-btn").style.display,
    stop: document.getElementById("stop-tunnel-btn").style.display,
  }));
}

const RUNNING_LOOK = {
  pill: "pill pill-running",
  pillText: "运行中",
  result: "flex",
  url: TUNNEL.url,
  start: "none",
  stop: "inline-flex",
};

function buttonState(page, selector) {
  return page.$eval(selector, (b) => ({
    disabled: b.disabled,
    html: b.innerHTML,
    ...(b.hasAttribute("aria-disabled") && { unusable: b.getAttribute("aria-disabled") }),
  }));
}

async function startWithPort(page, port) {
  await page.fill("#port-input", port);
  await page.click("#start-tunnel-btn");
  await settle(page);
}

describe("starting a tunnel", () => {
  for (const port of ["0", "65536", "-1", ""]) {
    test(`port ${JSON.stringify(port)} is refused before anything is sent`, async () => {
      const page = await env.openPage({ answers: LOGGED_IN });
      await startWithPort(page, port);
      assert.deepEqual(await toasts(page), [
        { className: "toast toast-error", text: "请输入有效的本地端口 (1-65535)" },
      ]);
      assert.deepEqual(await calls(page, "start_tunnel"), []);
    });
  }

  for (const [typed, port] of [["80.9", 80], ["1", 1], ["65535", 65535]]) {
    test(`port ${typed} starts a tunnel on port ${port}`, async () => {
      const page = await env.openPage({ answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL } } });
      await startWithPort(page, typed);
      assert.deepEqual(await calls(page, "start_tunnel"), [{ name: "start_tunnel", args: { port } }]);
    });
  }

  test("while starting the button is busy; success shows the running look", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, start_tunnel: { hold: true } } });
    await startWithPort(page, "3000");

    const busy = await page.$eval("#start-tunnel-btn", (b) => ({
      unusable: b.getAttribute("aria-disabled"),
      first: b.firstChild.className,
      text: b.textContent,
    }));
    assert.deepEqual(busy, { unusable: "true", first: "spinner", text: " 启动中…" });
    await page.keyboard.press("Enter"); // the button keeps the focus; a second press starts nothing
    assert.equal((await calls(page, "start_tunnel")).length, 1);

    await settlePending(page, "start_tunnel", { ok: TUNNEL });
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "隧道已启动" }]);
    assert.deepEqual(await tunnelLook(page), RUNNING_LOOK);
    assert.deepEqual(await buttonState(page, "#start-tunnel-btn"), { disabled: false, html: "启动隧道" });
  });

  test("failure shows the error and keeps the stopped look", async () => {
    const error = "failed to spawn zorv.exe: No such file or directory (os error 2)";
    const page = await env.openPage({ answers: { ...LOGGED_IN, start_tunnel: { err: error } } });
    const before = await tunnelLook(page);
    await startWithPort(page, "3000");
    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: error }]);
    assert.deepEqual(await tunnelLook(page), before);
    assert.equal(before.pill, "pill pill-stopped");
    assert.deepEqual(await buttonState(page, "#start-tunnel-btn"), { disabled: false, html: "启动隧道" });
  });
});

describe("stopping a tunnel", () => {
  test("the stop button is unusable meanwhile, then the stopped look shows", async () => {
    const page = await env.openPage({ answers: { ...RUNNING, stop_tunnel: { hold: true } } });
    await page.click("#stop-tunnel-btn");
    assert.deepEqual(await buttonState(page, "#stop-tunnel-btn"), { disabled: false, unusable: "true", html: "停止" });
    await page.keyboard.press("Enter"); // the button keeps the focus; a second press stops nothing
    assert.equal((await calls(page, "stop_tunnel")).length, 1);

    await settlePending(page, "stop_tunnel", { ok: null });
    assert.deepEqual(await calls(page, "stop_tunnel"), [{ name: "stop_tunnel", args: undefined }]);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-info", text: "隧道已停止" }]);
    const look = await tunnelLook(page);
    assert.deepEqual(
      { ...look, url: undefined },
      { pill: "pill pill-stopped", pillText: "未运行", result: "none", url: undefined, start: "inline-flex", stop: "none" },
    );
    assert.deepEqual(await buttonState(page, "#stop-tunnel-btn"), { disabled: false, html: "停止" });
  });

  test("failure shows the error and keeps the running look", async () => {
    const error = "failed to kill tunnel: Access is denied.";
    const page = await env.openPage({ answers: { ...RUNNING, stop_tunnel: { err: error } } });
    await page.click("#stop-tunnel-btn");
    await settle(page);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: error }]);
    assert.deepEqual(await tunnelLook(page), RUNNING_LOOK);
    assert.equal(await page.$eval("#stop-tunnel-btn", (b) => b.disabled), false);
  });

  test("a tunnel can be started again after it was stopped", async () => {
    const next = { code: "q1w2", url: "https://q1w2.tunnel.example" };
    const page = await env.openPage({ answers: { ...RUNNING, start_tunnel: { ok: next } } });
    await page.click("#stop-tunnel-btn");
    await settle(page);
    assert.equal(await display(page, "#start-tunnel-btn"), "inline-flex");
    await startWithPort(page, "8080");
    assert.deepEqual(await tunnelLook(page), { ...RUNNING_LOOK, url: next.url });
  });
});

describe("copying the tunnel URL", () => {
  test("writes the shown URL to the clipboard and confirms", async () => {
    const page = await env.openPage({ answers: RUNNING });
    await page.click("#tunnel-copy-btn");
    await page.waitForSelector(".toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TUNNEL.url);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "已复制链接" }]);
  });

  test("a failed clipboard write shows nothing", async () => {
    const page = await env.openPage({ answers: RUNNING });
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    await page.click("#tunnel-copy-btn");
    await settle(page);
    assert.deepEqual(await toasts(page), []);
  });
});

describe("the companion ending by itself", () => {
  const EXITED_TOAST = { className: "toast toast-warning", text: "隧道进程已退出，公网地址已失效" };
  const REPORT = { ...TUNNEL, exit: { code: 3, signal: null }, output: ["starting", "  <b>bind</b> failed & gave up  "] };
  const exitNote = (page) =>
    page.evaluate(() => {
      const note = document.getElementById("tunnel-exit-note");
      return note && { text: note.textContent, elements: note.children.length, parent: note.parentElement.id };
    });
  const emit = (page, payload, callId) =>
    page.evaluate(([p, c]) => window.__stub.emit("tunnel-exited", p, c), [payload, callId]);

  test("shows the exited look with how it ended and its last line as text; 停止 clears it", async () => {
    const next = { code: "q1w2", url: "https://q1w2.tunnel.example" };
    const page = await env.openPage({ answers: { ...RUNNING, start_tunnel: { ok: next } }, withEvents: true });
    await emit(page, REPORT, null);
    assert.deepEqual(await tunnelLook(page), { ...RUNNING_LOOK, pill: "pill pill-exited", pillText: "已退出" });
    assert.deepEqual(await exitNote(page), {
      text: "进程已退出（退出码 3）：<b>bind</b> failed & gave up",
      elements: 0,
      parent: "tunnel-result",
    });
    assert.deepEqual(await toasts(page), [EXITED_TOAST]);
    assert.equal(await page.$eval("#stop-tunnel-btn", (b) => b.disabled), false);

    await page.click("#stop-tunnel-btn");
    await settle(page);
    assert.equal(await exitNote(page), null);
    assert.equal(await page.textContent("#tunnel-status-pill"), "未运行");
    await startWithPort(page, "8080");
    assert.deepEqual(await tunnelLook(page), { ...RUNNING_LOOK, url: next.url });
    assert.equal(await exitNote(page), null);
  });

  test("an end of another tunnel, or an event of a call, changes nothing", async () => {
    const page = await env.openPage({ answers: RUNNING, withEvents: true });
    await emit(page, { ...REPORT, url: "https://other.tunnel.example" }, null);
    await emit(page, REPORT, 4);
    assert.deepEqual(await tunnelLook(page), RUNNING_LOOK);
    assert.equal(await exitNote(page), null);
    assert.deepEqual(await toasts(page), []);
  });

  test("a page loaded after the companion ended shows the exited look at once", async () => {
    const ended = { ...TUNNEL, exit: { code: null, signal: 9 }, output: [] };
    const page = await env.openPage({ answers: { ...RUNNING, tunnel_exit: { ok: ended } }, withEvents: true });
    await settle(page);
    assert.equal(await page.textContent("#tunnel-status-pill"), "已退出");
    assert.equal((await exitNote(page)).text, "进程已退出（信号 9）");
    assert.deepEqual(await toasts(page), [EXITED_TOAST]);
  });

  test("a shell that does not know the command shows the running look as before", async () => {
    const page = await env.openPage({
      answers: { ...RUNNING, tunnel_exit: { err: "Command tunnel_exit not found" } },
    });
    await settle(page);
    assert.deepEqual(await tunnelLook(page), RUNNING_LOOK);
    assert.deepEqual(await toasts(page), []);
  });
});

describe("the companion ending before its start is answered", () => {
  test("the page asks after the start and shows the end once, whichever news comes first", async () => {
    const report = { ...TUNNEL, exit: { code: 1, signal: null }, output: ["bye"] };
    const page = await env.openPage({
      answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL }, tunnel_exit: { ok: report } },
      withEvents: true,
    });
    // The event came while the start was still on its way: the page had no tunnel yet.
    await page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), report);
    await startWithPort(page, "8080");
    await settle(page);
    await page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), report);
    assert.equal(await page.textContent("#tunnel-status-pill"), "已退出");
    assert.equal(await page.textContent("#tunnel-exit-note"), "进程已退出（退出码 1）：bye");
    const warnings = (await toasts(page)).filter((t) => t.className === "toast toast-warning");
    assert.equal(warnings.length, 1);
  });
});

describe("a started tunnel whose local port nothing listens on", () => {
  const cases = [
    ["nothing listens", { ok: false }, ["本地端口 8080 上没有程序在监听，公网地址暂时无法访问"]],
    ["a program listens", { ok: true }, []],
    ["the check fails", { err: "internal error: x" }, []],
  ];
  for (const [what, answer, warnings] of cases) {
    test(`${what}: ${warnings.length ? "a warning for 6 s" : "no warning"}, the tunnel shown running`, async () => {
      const page = await env.openPage({
        answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL }, local_port_listening: answer },
      });
      await startWithPort(page, "8080");
      await settle(page);
      assert.deepEqual(await calls(page, "local_port_listening"), [
        { name: "local_port_listening", args: { port: 8080 } },
      ]);
      const shown = await toasts(page);
      assert.deepEqual(
        shown.filter((t) => t.className === "toast toast-warning").map((t) => t.text),
        warnings,
      );
      assert.ok(shown.some((t) => t.className === "toast toast-ok" && t.text === "隧道已启动"));
      assert.deepEqual(await tunnelLook(page), RUNNING_LOOK);
    });
  }

  test("the warning is the amber toast and lasts 6 s", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL }, local_port_listening: { ok: false } },
      fakeClock: true,
    });
    await page.clock.pauseAt(Date.now() + 60_000);
    await startWithPort(page, "3000");
    await page.waitForSelector(".toast-warning", { state: "attached" });
    const [toastColour, warningColour] = await page.$eval(".toast-warning", (t) => {
      const probe = document.createElement("div");
      probe.style.background = "var(--warning)";
      document.body.append(probe);
      const colours = [getComputedStyle(t).backgroundColor, getComputedStyle(probe).backgroundColor];
      probe.remove();
      return colours;
    });
    assert.equal(toastColour, warningColour, "the palette's warning colour");
    await page.clock.runFor(5999);
    assert.equal((await toasts(page)).filter((t) => t.className === "toast toast-warning").length, 1);
    await page.clock.runFor(1);
    assert.deepEqual(await toasts(page), []);
  });
});

describe("restarting a tunnel whose companion ended", () => {
  const NEXT = { code: "q1w2", url: "https://q1w2.tunnel.example" };
  const REPORT = { ...TUNNEL, exit: { code: 1, signal: null }, output: ["bind failed"] };
  const SVG =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" width="21" height="21">' +
    '<rect width="21" height="21" fill="#fff"/></svg>';
  const restartButton = (page) =>
    page.evaluate(() => {
      const button = document.getElementById("restart-tunnel-btn");
      return (
        button && {
          className: button.className,
          html: button.innerHTML,
          // disabled, or unusable while busy (kept focusable)
          disabled: button.disabled || button.getAttribute("aria-disabled") === "true",
          after: button.previousElementSibling.id,
        }
      );
    });
  const exitNote = (page) => page.evaluate(() => document.getElementById("tunnel-exit-note")?.textContent ?? null);
  const qrPanelShown = (page) => page.evaluate(() => !document.getElementById("qr-panel").hidden);
  const IDLE = { className: "btn btn-ghost", html: "重新启动", disabled: false, after: "stop-tunnel-btn" };

  // A tunnel this page started on port 8080, whose companion then ended by itself; the port field
  // was changed since. Every later call is held until the test answers it.
  async function openWithEndedTunnel() {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL }, local_port_listening: { ok: true }, qr_code: { ok: SVG } },
      withEvents: true,
    });
    await startWithPort(page, "8080");
    assert.equal(await restartButton(page), null, "no restart button while the tunnel runs");
    await page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), REPORT);
    await page.fill("#port-input", "9999");
    await page.evaluate(() => {
      window.__stub.calls.length = 0;
      window.__stub.answers.stop_tunnel = { hold: true };
      window.__stub.answers.start_tunnel = { hold: true };
      document.getElementById("toast-area").replaceChildren();
    });
    return page;
  }

  test("beside 停止 in the exited look; stops, then starts on the tunnel's port, busy meanwhile; shows the new URL", async () => {
    const page = await openWithEndedTunnel();
    assert.deepEqual(await restartButton(page), IDLE);

    await page.click("#restart-tunnel-btn");
    await settle(page);
    const busy = await page.evaluate(() => {
      const button = document.getElementById("restart-tunnel-btn");
      return { unusable: button.getAttribute("aria-disabled"), first: button.firstChild.className, text: button.textContent };
    });
    assert.deepEqual(busy, { unusable: "true", first: "spinner", text: " 重启中…" });
    assert.equal(await page.$eval("#stop-tunnel-btn", (b) => b.disabled), true);
    // The dead tunnel's QR code, opened while the restart runs, goes with it.
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });

    await settlePending(page, "stop_tunnel", { ok: null });
    assert.equal(await page.$eval("#stop-tunnel-btn", (b) => b.disabled), true, "停止 waits for the start too");
    assert.equal((await restartButton(page)).disabled, true);
    await settlePending(page, "start_tunnel", { ok: NEXT });
    await settle(page);

    // The restart, then what follows any start: whether the new companion has ended already, and
    // whether a program listens on its port.
    const made = (await calls(page)).map((c) => [c.name, c.args]);
    assert.deepEqual(made.slice(0, 3), [
      ["stop_tunnel", undefined],
      ["qr_code", { text: TUNNEL.url }],
      ["start_tunnel", { port: 8080 }],
    ]);
    assert.deepEqual(
      made.slice(3).sort(([a], [b]) => a.localeCompare(b)),
      [
        ["local_port_listening", { port: 8080 }],
        ["tunnel_exit", undefined],
      ],
    );
    assert.deepEqual(await tunnelLook(page), { ...RUNNING_LOOK, url: NEXT.url });
    assert.equal(await exitNote(page), null);
    assert.equal(await restartButton(page), null);
    assert.equal(await qrPanelShown(page), false);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "隧道已启动" }]);
    assert.equal(await page.$eval("#stop-tunnel-btn", (b) => b.disabled), false);

    // The new tunnel ending shows the exited look again, and its restart uses the same port.
    await page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), { ...REPORT, ...NEXT });
    assert.deepEqual(await restartButton(page), IDLE);
    await page.click("#restart-tunnel-btn");
    await settlePending(page, "stop_tunnel", { ok: null });
    await settlePending(page, "start_tunnel", { ok: TUNNEL });
    assert.deepEqual((await calls(page, "start_tunnel")).at(-1).args, { port: 8080 });
    assert.deepEqual(await tunnelLook(page), RUNNING_LOOK);
  });

  test("from the keyboard, the focus carries on from 停止 after a restart and from the port field after a failed one", async () => {
    const page = await openWithEndedTunnel();
    const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
    await page.focus("#restart-tunnel-btn");
    await page.keyboard.press("Enter");
    await settlePending(page, "stop_tunnel", { ok: null });
    await settlePending(page, "start_tunnel", { ok: NEXT });
    await settle(page);
    assert.equal(await focused(), "stop-tunnel-btn");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "stop-tunnel-btn", "Tab comes back to 停止");

    await page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), { ...REPORT, ...NEXT });
    await page.focus("#restart-tunnel-btn");
    await page.keyboard.press("Enter");
    await settlePending(page, "stop_tunnel", { ok: null });
    await settlePending(page, "start_tunnel", { err: "failed to spawn zorv.exe: gone" });
    await settle(page);
    assert.equal(await focused(), "port-input");
  });

  test("a failed stop shows its error and keeps the exited look, ready to try again", async () => {
    const error = "failed to kill tunnel: Access is denied.";
    const page = await openWithEndedTunnel();
    await page.click("#restart-tunnel-btn");
    await settlePending(page, "stop_tunnel", { err: error });
    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: error }]);
    assert.deepEqual((await calls(page)).map((c) => c.name), ["stop_tunnel"]);
    assert.deepEqual(await tunnelLook(page), { ...RUNNING_LOOK, pill: "pill pill-exited", pillText: "已退出" });
    assert.equal(await exitNote(page), "进程已退出（退出码 1）：bind failed");
    assert.deepEqual(await restartButton(page), IDLE);
    assert.equal(await page.$eval("#stop-tunnel-btn", (b) => b.disabled), false);
  });

  test("a failed start after the stop shows its error and leaves the stopped look", async () => {
    const error = "failed to spawn zorv.exe: No such file or directory (os error 2)";
    const page = await openWithEndedTunnel();
    await page.click("#restart-tunnel-btn");
    await settlePending(page, "stop_tunnel", { ok: null });
    await settlePending(page, "start_tunnel", { err: error });
    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: error }]);
    assert.deepEqual((await calls(page)).map((c) => c.name), ["stop_tunnel", "start_tunnel"]);
    const look = await tunnelLook(page);
    assert.deepEqual(
      { ...look, url: undefined },
      { pill: "pill pill-stopped", pillText: "未运行", result: "none", url: undefined, start: "inline-flex", stop: "none" },
    );
    assert.equal(await exitNote(page), null);
    assert.equal(await restartButton(page), null);
    assert.deepEqual(await buttonState(page, "#start-tunnel-btn"), { disabled: false, html: "启动隧道" });
  });

  test("a tunnel started before the page loaded is restarted on the port in the field", async () => {
    const page = await env.openPage({
      answers: { ...RUNNING, tunnel_exit: { ok: REPORT }, start_tunnel: { ok: NEXT } },
      withEvents: true,
    });
    assert.deepEqual(await restartButton(page), IDLE);
    await page.click("#restart-tunnel-btn");
    await settle(page);
    assert.deepEqual(await calls(page, "stop_tunnel"), [], "an empty field sends nothing");
    assert.deepEqual(await toasts(page), [
      { className: "toast toast-warning", text: "隧道进程已退出，公网地址已失效" },
      { className: "toast toast-error", text: "请输入有效的本地端口 (1-65535)" },
    ]);

    await page.fill("#port-input", "3000");
    await page.click("#restart-tunnel-btn");
    await settle(page);
    assert.deepEqual(
      (await calls(page)).filter((c) => c.name.endsWith("_tunnel")).map((c) => [c.name, c.args]),
      [["stop_tunnel", undefined], ["start_tunnel", { port: 3000 }]],
    );
    assert.deepEqual(await tunnelLook(page), { ...RUNNING_LOOK, url: NEXT.url });
  });

  test("停止 in the exited look takes the restart button away, and it is not usable while the stop runs", async () => {
    const page = await openWithEndedTunnel();
    await page.click("#stop-tunnel-btn");
    assert.equal((await restartButton(page)).disabled, true);
    await settlePending(page, "stop_tunnel", { ok: null });
    assert.equal(await restartButton(page), null);
    assert.deepEqual((await calls(page)).map((c) => c.name), ["stop_tunnel"]);
  });
});
