"use strict";

// The page as a screen reader and axe-core see it: every state of the page checked against
// WCAG 2.0/2.1 A and AA and axe's best practices, in the default look and with more contrast;
// what is announced, how refused fields are marked, and the names and structure of the page.
const fs = require("node:fs");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { FIXTURES, LOGGED_IN, LOGGED_OUT, nextFrame, settle, settlePending, usePage } = require("./harness");

const env = usePage({ extraPages: { "/axe.min.js": fs.readFileSync(require.resolve("axe-core/axe.min.js")) } });

const { TUNNEL, SHARE, QR_SVG: SVG, manyShares: many } = FIXTURES;
const RUNNING = { ...LOGGED_IN, tunnel_status: { ok: TUNNEL } };
const EXIT_REPORT = { ...TUNNEL, exit: { code: 1, signal: null }, output: ["bind failed"] };

async function scrollTo(page, fraction) {
  await page.evaluate((f) => window.scrollTo(0, f * (document.documentElement.scrollHeight - innerHeight)), fraction);
  for (let i = 0; i < 3; i++) await nextFrame(page);
}

async function logIn(page) {
  await page.fill("#email-input", "ada@example.com");
  await page.fill("#password-input", "secret");
  await page.click("#login-btn");
  await settle(page);
}

async function uploadChosenFile(page) {
  await page.click("#pick-file-btn");
  await page.waitForSelector("#share-result", { state: "visible" });
}

// The states of the page: how each is reached from a fresh page.
const STATES = [
  { name: "logged out", answers: LOGGED_OUT },
  { name: "logged in, no shares", answers: LOGGED_IN },
  { name: "a list of 50 shares at its top", shares: 50 },
  { name: "a list of 50 shares scrolled to its end", shares: 50, act: (p) => scrollTo(p, 1) },
  { name: "a list of 1,000 shares at its top", shares: 1000 },
  { name: "a list of 1,000 shares scrolled halfway", shares: 1000, act: (p) => scrollTo(p, 0.5) },
  { name: "tunnel running", answers: RUNNING },
  { name: "tunnel exited", answers: { ...RUNNING, tunnel_exit: { ok: EXIT_REPORT } }, act: (p) => p.waitForSelector("#tunnel-exit-note") },
  {
    name: "upload running",
    answers: { ...LOGGED_IN, "dialog.open": { ok: "/home/ada/a.txt" }, create_file_share: { hold: true } },
    withEvents: true,
    withCancel: true,
    act: async (p) => {
      await p.click("#pick-file-btn");
      await p.waitForFunction(() => window.__stub.pending.some((c) => c.name === "create_file_share"));
      await p.evaluate(() => window.__stub.emit("upload-progress", { sent: 40, total: 100 }, window.__stub.calls.length));
    },
  },
  { name: "upload done", answers: { ...LOGGED_IN, "dialog.open": { ok: "/home/ada/a.txt" }, create_file_share: { ok: SHARE } }, act: uploadChosenFile },
  {
    name: "QR code open",
    answers: { ...RUNNING, list_shares: { ok: many(3) }, qr_code: { ok: SVG } },
    act: async (p) => {
      await p.click("#tunnel-qr-btn");
      await p.waitForSelector("#qr-panel", { state: "visible" });
    },
  },
  {
    name: "a toast of every kind",
    answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL }, local_port_listening: { ok: false } },
    fakeClock: true,
    act: async (p) => {
      await p.fill("#port-input", "3000");
      await p.click("#start-tunnel-btn"); // 隧道已启动 (ok), then nothing listens (warning)
      await p.waitForSelector(".toast-warning");
      await p.click("#stop-tunnel-btn"); // 隧道已停止 (info)
      await p.waitForSelector(".toast-info");
      await p.fill("#port-input", "0");
      await p.click("#start-tunnel-btn"); // the port refused (error)
      await p.waitForSelector(".toast-error");
    },
  },
  { name: "login failed", answers: { ...LOGGED_OUT, login: { err: "invalid credentials" } }, act: logIn },
];

// Contrast pairs of the page's own palette, drawn as its design has them, that stay short of
// 4.5:1 in the default look; the look with more contrast has none.
const PALETTE_PAIRS = [
  { name: "faint text (--fg-4) on a card: share kind, empty list", fg: "#a0a3b5", bg: "#ffffff" },
  { name: "faint text (--fg-4) on the stopped status pill (--bg-subtle)", fg: "#a0a3b5", bg: "#f3f3f9" },
  { name: "white on the success toast (--ok)", fg: "#ffffff", bg: "#16a34a" },
  { name: "danger text on the stop button", fg: "#dc2626", bg: "#fee2e2" },
  { name: "meta text (--fg-3) on a result box (--accent-soft): the pickup code", fg: "#6b6e80", bg: "#eeeeff" },
  { name: "drop-zone text (--fg-3) faded to half while logged out", fg: "#b5b7c0", bg: "#ffffff" },
];

// `pausedClock`: the page's clock is faked and paused (so that toasts stay); axe's own timers
// are let run a millisecond at a time, far less than any toast's lifetime.
async function runAxe(page, pausedClock = false) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ url: "/axe.min.js" });
  // Entrance animations end first (contrast is read from what stays); the spinner turns on.
  await page.evaluate(() => {
    for (const a of document.getAnimations()) if (a.effect.getTiming().iterations !== Infinity) a.finish();
    window.__axe = window.axe
      .run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] } })
      .then((result) =>
        result.violations.map((v) => ({
          id: v.id,
          nodes: v.nodes.map((n) => ({ target: n.target.join(" "), data: n.any[0]?.data ?? null })),
        })),
      );
    window.__axe.then((violations) => (window.__axeDone = violations));
  });
  if (pausedClock) {
    for (let ms = 0; !(await page.evaluate(() => "__axeDone" in window)); ms++) {
      assert.ok(ms < 1000, "axe ends within a second of the page's time");
      await page.clock.runFor(1);
    }
  }
  const violations = await page.evaluate(() => window.__axe);
  await page.evaluate(() => delete window.__axeDone);
  return violations;
}

// Violations apart from the contrast of the palette's own pairs, each named by rule and element.
function beyondPalette(violations) {
  const left = [];
  for (const { id, nodes } of violations) {
    for (const node of nodes) {
      const pair = id === "color-contrast" && node.data;
      const known = pair && PALETTE_PAIRS.some((p) => p.fg === pair.fgColor && p.bg === pair.bgColor);
      if (!known) left.push(`${id}: ${node.target} ${pair ? `${pair.fgColor} on ${pair.bgColor}` : ""}`.trim());
    }
  }
  return left;
}

const allViolations = (violations) => violations.flatMap(({ id, nodes }) => nodes.map((n) => `${id}: ${n.target}`));

// A long list comes as the answer to a held call: the page's address carries only small answers.
async function openWithShares(count) {
  const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { hold: true } }, waitForStartUp: false });
  await settlePending(page, "list_shares", { ok: many(count) });
  return page;
}

async function openState({ answers = LOGGED_IN, shares, act, fakeClock, withEvents, withCancel }) {
  const page = shares ? await openWithShares(shares) : await env.openPage({ answers, fakeClock, withEvents, withCancel });
  if (fakeClock) await page.clock.pauseAt(Date.now() + 60_000);
  if (act) await act(page);
  await settle(page);
  return page;
}

describe("axe-core over the page's states", () => {
  for (const state of STATES) {
    test(`${state.name}: only the palette's own pairs in the default look, nothing with more contrast`, async () => {
      const page = await openState(state);
      const shown = await page.$$eval(".toast", (t) => t.length);
      const byDefault = await runAxe(page, state.fakeClock);
      if (process.env.ZORV_AXE_REPORT) console.log(`axe default ${JSON.stringify(state.name)}: ${JSON.stringify(allViolations(byDefault))}`);
      assert.deepEqual(beyondPalette(byDefault), []);
      await page.emulateMedia({ contrast: "more" });
      const more = await runAxe(page, state.fakeClock);
      if (process.env.ZORV_AXE_REPORT) console.log(`axe more ${JSON.stringify(state.name)}: ${JSON.stringify(allViolations(more))}`);
      assert.deepEqual(allViolations(more), []);
      assert.equal(await page.$$eval(".toast", (t) => t.length), shown, "the state held while axe ran");
    });
  }
});

// What the accessibility tree says of a node: its role, name, and the live region it is in.
async function axNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  const prop = (node, name) => node.properties?.find((p) => p.name === name)?.value.value;
  return nodes
    .filter((n) => !n.ignored)
    .map((n) => ({
      role: n.role?.value,
      name: n.name?.value,
      live: prop(n, "live"),
      invalid: prop(n, "invalid"),
      description: n.description?.value,
      level: prop(n, "level"),
    }));
}

// The accessibility tree's node of each element `selector` matches: its role, and the live
// region it is part of with how urgently changes in it are read out.
async function axOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector });
  const found = [];
  for (const nodeId of nodeIds) {
    const { node } = await cdp.send("DOM.describeNode", { nodeId });
    const { nodes } = await cdp.send("Accessibility.getPartialAXTree", { backendNodeId: node.backendNodeId, fetchRelatives: false });
    const prop = (name) => nodes[0].properties?.find((p) => p.name === name)?.value.value;
    found.push({ role: nodes[0].role?.value, live: prop("live") });
  }
  await cdp.detach();
  return found;
}

describe("what a screen reader is told", () => {
  test("toasts are read out once from the live toast area: errors at once, the others politely", async () => {
    const page = await openState(STATES.find((s) => s.name === "a toast of every kind"));
    const regions = await page.evaluate(() => ({
      area: document.getElementById("toast-area").getAttribute("aria-live"),
      toasts: Array.from(document.querySelectorAll(".toast"), (t) => ({
        type: t.className.replace("toast toast-", ""),
        role: t.getAttribute("role"),
        // A live region inside the toast would read its text a second time.
        liveInside: t.querySelectorAll("[aria-live], [role=alert], [role=status]").length,
      })),
    }));
    assert.deepEqual(regions, {
      area: "polite",
      toasts: [
        { type: "ok", role: null, liveInside: 0 },
        { type: "warning", role: null, liveInside: 0 },
        { type: "info", role: null, liveInside: 0 },
        { type: "error", role: "alert", liveInside: 0 },
      ],
    });
    // The polite toasts are read as additions to the area; the error is a live region of its own.
    assert.deepEqual(await axOf(page, "#toast-area"), [{ role: "generic", live: "polite" }]);
    assert.deepEqual(
      (await axOf(page, ".toast")).map((n) => n.live),
      [undefined, undefined, undefined, "assertive"],
    );
  });

  test("the tunnel's state is a polite status: running, stopped and exited are read out as they change", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, start_tunnel: { ok: TUNNEL } }, withEvents: true });
    const pill = async () => [await page.textContent("#tunnel-status-pill"), ...(await axOf(page, "#tunnel-status-pill"))];
    assert.deepEqual(await pill(), ["未运行", { role: "status", live: "polite" }]);
    await page.fill("#port-input", "3000");
    await page.click("#start-tunnel-btn");
    await settle(page);
    assert.deepEqual(await pill(), ["运行中", { role: "status", live: "polite" }]);
    await page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), EXIT_REPORT);
    assert.deepEqual(await pill(), ["已退出", { role: "status", live: "polite" }]);
    await page.click("#stop-tunnel-btn");
    await settle(page);
    assert.deepEqual(await pill(), ["未运行", { role: "status", live: "polite" }]);
  });

  // A field's invalid mark and its description, as the accessibility tree has them.
  const fieldMarks = async (page, names) => {
    const nodes = await axNodes(page);
    return Object.fromEntries(
      names.map((name) => {
        const node = nodes.find((n) => n.name === name && ["textbox", "spinbutton"].includes(n.role));
        return [name, { invalid: node.invalid, description: node.description ?? "" }];
      }),
    );
  };
  const VALID = { invalid: "false", description: "" };

  const refusals = [
    {
      what: "a failed login marks both fields with its error",
      answers: { ...LOGGED_OUT, login: { err: "invalid credentials" } },
      fields: ["邮箱", "密码"],
      act: logIn,
      edit: "#password-input",
      marked: { 邮箱: { invalid: "true", description: "invalid credentials" }, 密码: { invalid: "true", description: "invalid credentials" } },
      edited: { 邮箱: { invalid: "true", description: "invalid credentials" }, 密码: VALID },
    },
    {
      what: "an incomplete login marks the empty field",
      answers: LOGGED_OUT,
      fields: ["邮箱", "密码"],
      act: async (p) => {
        await p.fill("#email-input", "ada@example.com");
        await p.click("#login-btn");
      },
      edit: "#password-input",
      marked: { 邮箱: VALID, 密码: { invalid: "true", description: "请输入邮箱和密码" } },
      edited: { 邮箱: VALID, 密码: VALID },
    },
    {
      what: "a refused port marks the port field",
      answers: LOGGED_IN,
      fields: ["本地端口"],
      act: async (p) => {
        await p.fill("#port-input", ""); // a value the field itself finds valid
        await p.click("#start-tunnel-btn");
      },
      edit: "#port-input",
      marked: { 本地端口: { invalid: "true", description: "请输入有效的本地端口 (1-65535)" } },
      edited: { 本地端口: VALID },
    },
  ];
  for (const { what, answers, fields, act, edit, marked, edited } of refusals) {
    test(`${what}, until it is edited`, async () => {
      const page = await env.openPage({ answers });
      assert.deepEqual(await fieldMarks(page, fields), Object.fromEntries(fields.map((f) => [f, VALID])));
      await act(page);
      await settle(page);
      assert.deepEqual(await fieldMarks(page, fields), marked);
      await page.locator(edit).pressSequentially("1");
      assert.deepEqual(await fieldMarks(page, fields), edited);
    });
  }

  // What the page has the shell say, for the screen readers that present no live region: one
  // message for what an action tells within a moment, errors first.
  const said = async (page, count) => {
    await page.waitForFunction((n) => window.__stub.announced.length >= n, count);
    return page.evaluate(() => window.__stub.announced);
  };
  const pressOn = (selector) => async (page) => {
    await page.focus(selector);
    await page.keyboard.press("Enter");
  };
  const spokenOutcomes = [
    {
      what: "a failed login: its error",
      setup: { answers: { ...LOGGED_OUT, login: { err: "邮箱或密码错误" } } },
      act: logIn,
      said: ["邮箱或密码错误"],
    },
    {
      what: "a refused port: why",
      setup: { answers: LOGGED_IN },
      act: pressOn("#start-tunnel-btn"),
      said: ["请输入有效的本地端口 (1-65535)"],
    },
    {
      what: "a started tunnel: busy, then started and running",
      setup: { answers: { ...LOGGED_IN, start_tunnel: { hold: true } } },
      act: async (page) => {
        await page.fill("#port-input", "3000");
        await pressOn("#start-tunnel-btn")(page);
        await said(page, 1);
        await settlePending(page, "start_tunnel", { ok: TUNNEL });
      },
      said: ["启动中…", "隧道已启动 运行中"],
    },
    {
      what: "a stopped tunnel: stopped, and the port field the focus went to",
      setup: { answers: RUNNING },
      act: pressOn("#stop-tunnel-btn"),
      said: ["隧道已停止 未运行 本地端口"],
    },
    {
      what: "the companion's end: the warning and the status",
      setup: { answers: RUNNING, withEvents: true },
      act: (page) => page.evaluate((r) => window.__stub.emit("tunnel-exited", r, null), EXIT_REPORT),
      said: ["隧道进程已退出，公网地址已失效 已退出"],
    },
    {
      what: "a restart: busy, started, and 停止 that took the focus",
      setup: { answers: { ...RUNNING, tunnel_exit: { ok: EXIT_REPORT }, start_tunnel: { hold: true } } },
      act: async (page) => {
        await page.waitForSelector("#restart-tunnel-btn");
        await said(page, 1);
        await page.fill("#port-input", "3000"); // the port of a tunnel started before the page
        await page.evaluate(() => (window.__stub.answers.tunnel_exit = { ok: null })); // the new one runs
        await pressOn("#restart-tunnel-btn")(page);
        await said(page, 2);
        await settlePending(page, "start_tunnel", { ok: TUNNEL });
      },
      said: ["隧道进程已退出，公网地址已失效 已退出", "重启中…", "隧道已启动 运行中 停止"],
    },
    {
      what: "files handed over from outside: their names, size and how to start",
      setup: { answers: { ...LOGGED_IN, "launch.paths": { ok: ["/home/ada/报告.txt"] }, describe_paths: { ok: [{ name: "报告.txt", folder: false, size: 2048, path: "/home/ada/报告.txt" }] } }, withLaunch: true },
      act: async () => {},
      said: ["报告.txt 2.0 KB 开始分享"],
    },
    {
      what: "an upload: busy, then shared with its code",
      setup: { answers: { ...LOGGED_IN, "dialog.open": { ok: "/home/ada/a.txt" }, create_file_share: { hold: true } } },
      act: async (page) => {
        await pressOn("#pick-file-btn")(page);
        await said(page, 1);
        await settlePending(page, "create_file_share", { ok: SHARE });
      },
      said: ["上传中…", "文件已分享 取件码：K7Q2"],
    },
    {
      what: "a refreshed list: how many shares it holds, or that it is empty",
      setup: { answers: { ...LOGGED_IN, list_shares: { ok: many(3) } } },
      act: async (page) => {
        await pressOn("#refresh-list-btn")(page);
        await said(page, 1);
        await page.evaluate(() => (window.__stub.answers.list_shares = { ok: [] }));
        await page.keyboard.press("Enter");
      },
      said: ["我的分享 共 3 项", "暂无分享记录"],
    },
  ];
  for (const outcome of spokenOutcomes) {
    test(`said to the screen reader: ${outcome.what}`, async () => {
      const page = await env.openPage(outcome.setup);
      await outcome.act(page);
      assert.deepEqual(await said(page, outcome.said.length), outcome.said);
    });
  }

  test("the result's 复制 buttons say whose link they copy", async () => {
    const page = await env.openPage({ answers: { ...RUNNING, "dialog.open": { ok: "/home/ada/a.txt" }, create_file_share: { ok: SHARE } } });
    await uploadChosenFile(page);
    const names = await page.$$eval("#tunnel-copy-btn, #share-copy-btn", (buttons) => buttons.map((b) => b.getAttribute("aria-label")));
    assert.deepEqual(names, ["复制 k3x9 的链接", "复制 K7Q2 的链接"]);
  });

  test("headings, names of fields, the upload bar and the QR panel's place; emoji icons are not read", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_OUT, "dialog.open": { ok: "/home/ada/a.txt" }, create_file_share: { hold: true } },
      withEvents: true,
    });
    const nodes = await axNodes(page);
    const headings = nodes.filter((n) => n.role === "heading").map((n) => [n.level, n.name]);
    assert.deepEqual(headings, [[1, "Zorv"], [2, "本地转发"], [2, "云分享"], [2, "我的分享"]]);
    const regions = nodes.filter((n) => n.role === "region").map((n) => n.name);
    assert.deepEqual(regions, ["本地转发", "云分享", "我的分享"]);
    const fields = nodes.filter((n) => ["textbox", "spinbutton"].includes(n.role)).map((n) => n.name);
    assert.deepEqual(fields, ["邮箱", "密码", "本地端口"]);
    const text = nodes.map((n) => n.name ?? "").join(" ");
    for (const icon of ["🔗", "☁️", "📋"]) assert.ok(!text.includes(icon), `${icon} is not read out`);
    assert.equal(await page.evaluate(() => document.getElementById("qr-panel").closest("main") !== null), true);

    const loggedIn = await env.openPage({
      answers: { ...LOGGED_IN, "dialog.open": { ok: "/home/ada/a.txt" }, create_file_share: { hold: true } },
      withEvents: true,
    });
    await loggedIn.click("#pick-file-btn");
    await loggedIn.waitForSelector("#share-progress", { state: "visible" });
    assert.ok((await axNodes(loggedIn)).some((n) => n.role === "progressbar" && n.name === "上传进度"));
  });

  test("a list of 100,000 is one list whose rows tell their place and the total, and whose buttons name their share", async () => {
    const page = await openWithShares(100000);
    await scrollTo(page, 0.5);
    const nodes = await axNodes(page);
    const lists = nodes.filter((n) => n.role === "list");
    // Screen readers count the rows made: the list's name tells the total.
    assert.deepEqual(lists.map((n) => n.name), ["我的分享 共 100000 项"]);
    const items = await axOf(page, "#share-list-container > .share-item");
    assert.ok(items.length > 0 && items.length < 100, `${items.length} rows made`);
    assert.deepEqual(items, items.map(() => ({ role: "listitem", live: undefined })));
    const places = await page.$$eval("#share-list-container > .share-item", (rows) =>
      rows.map((r) => [Number(r.getAttribute("aria-posinset")), Number(r.getAttribute("aria-setsize")), r.querySelector(".share-code").textContent]),
    );
    const first = places[0][0];
    assert.ok(first > 40000 && first < 60000, `the rows made start at row ${first}`);
    assert.deepEqual(places, places.map((_, k) => [first + k, 100000, `code-${first + k - 1}`]));
    const code = `code-${first - 1}`;
    const buttons = nodes.filter((n) => n.role === "button" && n.name.split(" ").includes(code)).map((n) => n.name);
    assert.deepEqual(buttons, [`复制 ${code} 的链接`, `${code} 的二维码`, `打开 ${code}`]);
  });

  test("the empty list is plain text, not a list of nothing", async () => {
    const page = await env.openPage({ answers: LOGGED_IN });
    const nodes = await axNodes(page);
    assert.deepEqual(nodes.filter((n) => n.role === "list" || n.role === "listitem"), []);
  });
});
