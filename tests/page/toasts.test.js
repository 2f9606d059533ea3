"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { LOGGED_IN, settle, toasts, usePage } = require("./harness");

const env = usePage();

const LOGGED_OUT = { auth_status: { ok: null } };
const RUNNING = { ...LOGGED_IN, tunnel_status: { ok: { code: "k3x9", url: "https://k3x9.tunnel.example" } } };
const LISTED = { ...LOGGED_IN, list_shares: { ok: [{ code: "abc", url: "https://s.example/abc", kind: "file" }] } };
const CHOSEN = { ...LOGGED_IN, "dialog.open": { ok: "/tmp/a.txt" } };

async function logIn(page) {
  await page.fill("#email-input", "ada@example.com");
  await page.fill("#password-input", "secret");
  await page.click("#login-btn");
}

async function startOnPort(page, port) {
  await page.fill("#port-input", port);
  await page.click("#start-tunnel-btn");
}

async function dropPathlessFile(page) {
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["x"], "a.txt"));
    document.getElementById("drop-zone").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, cancelable: true }));
  });
}

// Every event that gives a toast, with the toast's type, text and lifetime in milliseconds.
const TOAST_EVENTS = [
  { event: "login incomplete", answers: LOGGED_OUT, act: (p) => p.click("#login-btn"), type: "error", text: "请输入邮箱和密码", ms: 3000 },
  { event: "login succeeded", answers: { ...LOGGED_OUT, login: { ok: "ok" } }, act: logIn, type: "ok", text: "已登录 ada@example.com", ms: 3000 },
  { event: "login failed", answers: { ...LOGGED_OUT, login: { err: "invalid credentials" } }, act: logIn, type: "error", text: "invalid credentials", ms: 5000 },
  { event: "port invalid", answers: LOGGED_IN, act: (p) => startOnPort(p, "0"), type: "error", text: "请输入有效的本地端口 (1-65535)", ms: 3000 },
  { event: "tunnel started", answers: { ...LOGGED_IN, start_tunnel: { ok: { code: "a", url: "https://a.t.example" } } }, act: (p) => startOnPort(p, "80"), type: "ok", text: "隧道已启动", ms: 3000 },
  { event: "tunnel start failed", answers: { ...LOGGED_IN, start_tunnel: { err: "tunnel already running" } }, act: (p) => startOnPort(p, "80"), type: "error", text: "tunnel already running", ms: 6000 },
  { event: "tunnel stopped", answers: RUNNING, act: (p) => p.click("#stop-tunnel-btn"), type: "info", text: "隧道已停止", ms: 3000 },
  { event: "tunnel stop failed", answers: { ...RUNNING, stop_tunnel: { err: "failed to kill tunnel: gone" } }, act: (p) => p.click("#stop-tunnel-btn"), type: "error", text: "failed to kill tunnel: gone", ms: 5000 },
  { event: "tunnel URL copied", answers: RUNNING, act: (p) => p.click("#tunnel-copy-btn"), type: "ok", text: "已复制链接", ms: 3000 },
  { event: "list row URL copied", answers: LISTED, act: (p) => p.click(".share-item button:text-is('复制')"), type: "ok", text: "已复制", ms: 3000 },
  { event: "file shared", answers: { ...CHOSEN, create_file_share: { ok: { code: "K", url: "https://s.example/K", kind: "file" } } }, act: (p) => p.click("#pick-file-btn"), type: "ok", text: "文件已分享", ms: 3000 },
  { event: "upload failed", answers: { ...CHOSEN, create_file_share: { err: "请先登录后再分享文件" } }, act: (p) => p.click("#pick-file-btn"), type: "error", text: "请先登录后再分享文件", ms: 6000 },
  { event: "file dialog failed", answers: { ...LOGGED_IN, "dialog.open": { err: "dialog failed" } }, act: (p) => p.click("#pick-file-btn"), type: "error", text: "dialog failed", ms: 3000 },
  { event: "dropped file without native path", answers: { ...LOGGED_IN, "drop.paths": { ok: [] } }, act: dropPathlessFile, type: "error", text: "拖放文件需要文件的本地路径，请改用“选择文件”按钮", ms: 3000 },
];

// Opens the page with a fake clock that only moves when the test moves it.
async function openWithPausedClock(answers) {
  const page = await env.openPage({ answers, fakeClock: true });
  await page.clock.pauseAt(Date.now() + 60_000);
  return page;
}

describe("toasts", () => {
  for (const { event, answers, act, type, text, ms } of TOAST_EVENTS) {
    test(`${event}: ${type} toast for ${ms} ms`, async () => {
      const page = await openWithPausedClock(answers);
      await act(page);
      await page.waitForSelector(".toast", { state: "attached" });
      await settle(page);
      assert.deepEqual(await toasts(page), [{ className: `toast toast-${type}`, text }]);

      await page.clock.runFor(ms - 1);
      assert.equal((await toasts(page)).length, 1, "still shown just before its lifetime ends");
      await page.clock.runFor(1);
      assert.deepEqual(await toasts(page), [], "removed when its lifetime ends");
    });
  }

  test("toasts are independent: a newer one stacks below and outlives an older one", async () => {
    const page = await openWithPausedClock({ ...LOGGED_OUT, login: { err: "invalid credentials" } });
    await logIn(page); // 5000 ms
    await page.waitForSelector(".toast");
    await page.clock.runFor(1000);
    await page.fill("#email-input", "");
    await page.click("#login-btn"); // 3000 ms
    await settle(page);

    const stacked = await page.$$eval(".toast", (nodes) =>
      nodes.map((n) => ({ text: n.textContent, top: Math.round(n.getBoundingClientRect().top) })),
    );
    assert.deepEqual(stacked.map((t) => t.text), ["invalid credentials", "请输入邮箱和密码"]);
    assert.ok(stacked[1].top > stacked[0].top, "the newer toast is below the older one");

    await page.clock.runFor(3000); // 4000 ms after the first
    assert.deepEqual((await toasts(page)).map((t) => t.text), ["invalid credentials"]);
    await page.clock.runFor(1000);
    assert.deepEqual(await toasts(page), []);
  });

  test("a toast's text is never taken as markup", async () => {
    const error = '<img src=x onerror="window.__ran=1"><b>bold</b>';
    const page = await env.openPage({ answers: { ...LOGGED_OUT, login: { err: error } } });
    await logIn(page);
    await page.waitForSelector(".toast");
    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: error }]);
    assert.equal(await page.$$eval(".toast *", (n) => n.length), 0);
  });
  test("a long toast wraps inside the window and keeps clear of its edges at the minimum width", async () => {
    const error =
      "network error: error sending request for url (https://api.zorv.app/api/shares/a-very-long-path-without-any-break-in-it)";
    const page = await env.openPage({
      answers: { ...LOGGED_OUT, login: { err: error } },
      viewport: { width: 480, height: 600 },
    });
    await logIn(page);
    await page.waitForSelector(".toast");
    const box = await page.$eval(".toast", (t) => {
      const r = t.getBoundingClientRect();
      return { left: r.left, right: r.right, height: r.height, lineHeight: parseFloat(getComputedStyle(t).lineHeight) };
    });
    assert.ok(box.left >= 16 && box.right <= 480 - 16, `toast spans ${box.left}..${box.right}`);
    assert.ok(box.height > 2 * box.lineHeight, "the text wraps onto further lines");
  });
});
