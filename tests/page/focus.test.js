"use strict";

// The page by keyboard: where the focus is after every action, busy buttons that keep it, the
// long list keeping a focused row; how focus is drawn in the default look and under a
// high-contrast theme; less motion on request; and the page zoomed to 200%.
const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { ARTIFACTS_DIR, FIXTURES, LOGGED_IN, LOGGED_OUT, calls, nextFrame, setAnswer, settle, settlePending, usePage } = require("./harness");

const env = usePage();

const { TUNNEL, SHARE, QR_SVG: SVG, manyShares: many } = FIXTURES;

// The focused element: its id, or its text and the share of its row.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    if (el.id) return `#${el.id}`;
    const row = el.closest(".share-item");
    return `${row ? row.querySelector(".share-code").textContent + " " : ""}${el.textContent}`;
  });
}

function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return page.screenshot({ path: path.join(ARTIFACTS_DIR, name), fullPage: true });
}

describe("focus after each action, by keyboard alone", () => {
  test("log in, start, stop, upload, refresh: busy buttons keep the focus, and it lands where the user carries on", async () => {
    const page = await env.openPage({
      answers: {
        ...LOGGED_OUT,
        login: { hold: true },
        start_tunnel: { hold: true },
        stop_tunnel: { hold: true },
        local_port_listening: { ok: true },
        "dialog.open": { ok: "/home/ada/a.txt" },
        create_file_share: { hold: true },
      },
    });
    const key = async (name) => {
      await page.keyboard.press(name);
      await settle(page);
    };
    const walk = [];
    const note = async (step) => walk.push([step, await focused(page)]);

    await key("Tab");
    await page.keyboard.type("ada@example.com");
    await key("Tab");
    await page.keyboard.type("secret");
    await key("Tab");
    await key("Enter");
    await note("logging in");
    await setAnswer(page, "auth_status", { ok: "ada@example.com" });
    await setAnswer(page, "list_shares", { hold: true });
    await settlePending(page, "login", { ok: "ok" });
    await note("logged in");
    await settlePending(page, "list_shares", { ok: many(3) });
    await note("list loaded");

    await page.keyboard.type("3000");
    await key("Tab");
    await key("Enter");
    await note("starting");
    await settlePending(page, "start_tunnel", { ok: TUNNEL });
    await note("started");
    await key("Enter");
    await note("stopping");
    await settlePending(page, "stop_tunnel", { ok: null });
    await note("stopped");

    await key("Tab");
    await key("Tab");
    await note("on choose-file");
    await key("Enter");
    await note("uploading");
    await settlePending(page, "create_file_share", { ok: SHARE });
    await note("uploaded");

    await key("Tab");
    await key("Tab");
    await setAnswer(page, "list_shares", { hold: true });
    await key("Enter");
    await note("refreshing");
    await key("Enter"); // a second press while busy loads nothing more
    await settlePending(page, "list_shares", { ok: many(2) });
    await note("refreshed");

    assert.deepEqual(walk, [
      ["logging in", "#login-btn"],
      ["logged in", "#port-input"],
      ["list loaded", "#port-input"],
      ["starting", "#start-tunnel-btn"],
      ["started", "#stop-tunnel-btn"],
      ["stopping", "#stop-tunnel-btn"],
      ["stopped", "#port-input"],
      ["on choose-file", "#pick-file-btn"],
      ["uploading", "#pick-file-btn"],
      ["uploaded", "#share-copy-btn"],
      ["refreshing", "#refresh-list-btn"],
      ["refreshed", "#refresh-list-btn"],
    ]);
    assert.equal((await calls(page, "list_shares")).length, 3, "start-up, login and one refresh");
  });

  // A failed action leaves the focus on the button that started it.
  const failures = [
    { what: "a failed login", answers: { ...LOGGED_OUT, login: { err: "invalid credentials" } }, fill: ["#email-input", "#password-input"], button: "#login-btn" },
    { what: "a failed start", answers: { ...LOGGED_IN, start_tunnel: { err: "tunnel already running" } }, fill: ["#port-input"], button: "#start-tunnel-btn" },
    { what: "a failed stop", answers: { ...LOGGED_IN, tunnel_status: { ok: TUNNEL }, stop_tunnel: { err: "failed to kill tunnel: gone" } }, fill: [], button: "#stop-tunnel-btn" },
    { what: "a failed upload", answers: { ...LOGGED_IN, "dialog.open": { ok: "/a" }, create_file_share: { err: "cannot read file: gone" } }, fill: [], button: "#pick-file-btn" },
  ];
  for (const { what, answers, fill, button } of failures) {
    test(`${what} leaves the focus on its button`, async () => {
      const page = await env.openPage({ answers });
      for (const field of fill) await page.fill(field, field === "#port-input" ? "3000" : "x@example.com");
      await page.focus(button);
      await page.keyboard.press("Enter");
      await page.waitForSelector(".toast-error");
      await settle(page);
      assert.equal(await focused(page), button);
    });
  }

  test("a focused row of a long list stays made while scrolled far away, and goes once the focus leaves it", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { hold: true } }, waitForStartUp: false });
    await settlePending(page, "list_shares", { ok: many(5000) });
    const listHeight = () => page.$eval("#share-list-container", (c) => c.getBoundingClientRect().height);
    const height = await listHeight();
    await page.locator('.share-item[aria-posinset="4"] button:text-is("复制")').focus();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    for (let i = 0; i < 3; i++) await nextFrame(page);

    assert.equal(await focused(page), "code-3 复制");
    const made = await page.$$eval(".share-item", (rows) => rows.map((r) => Number(r.getAttribute("aria-posinset"))));
    assert.equal(made[0], 4, "the focused row is kept in its place, before the rows in view");
    assert.ok(made[1] > 4000 && made.at(-1) === 5000, `then the rows at the end: ${made.slice(1, 3)}…${made.at(-1)}`);
    const scrolledHeight = await listHeight();
    // (once made, the last row, drawn without its border, is found a pixel shorter)
    assert.ok(Math.abs(scrolledHeight - height) <= 1, `the list keeps its height: ${height} then ${scrolledHeight}`);
    const keptTop = await page.$eval('.share-item[aria-posinset="4"]', (r) => r.getBoundingClientRect().top + scrollY);
    const listTop = await page.$eval("#share-list-container", (c) => c.getBoundingClientRect().top + scrollY);
    const rowHeight = await page.$eval(".share-item:last-child", (r) => r.getBoundingClientRect().height);
    assert.ok(Math.abs(keptTop - listTop - 3 * (rowHeight + 1)) < 2, "the kept row stands where row 4 is");

    await page.evaluate(() => document.activeElement.blur()); // the focus leaves, the view stays
    for (let i = 0; i < 2; i++) await nextFrame(page);
    assert.equal(await page.$('.share-item[aria-posinset="4"]'), null);
    assert.equal(await listHeight(), scrolledHeight);
  });
});

// The WCAG contrast ratio of two computed CSS colours (opaque).
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// How the focused element is drawn, and the background beside its outline.
function focusLook(page) {
  return page.evaluate(() => {
    for (const a of document.getAnimations()) if (a.effect.getTiming().iterations !== Infinity) a.finish();
    const el = document.activeElement;
    const style = getComputedStyle(el);
    let around = el.parentElement;
    while (around && getComputedStyle(around).backgroundColor === "rgba(0, 0, 0, 0)") around = around.parentElement;
    return {
      outline: style.outlineStyle === "none" ? "none" : `${style.outlineStyle} ${style.outlineWidth}`,
      outlineColor: style.outlineColor,
      shadow: style.boxShadow,
      around: getComputedStyle(around || document.body).backgroundColor,
    };
  });
}

describe("how focus is drawn", () => {
  const RING = "rgba(91, 91, 214, 0.18) 0px 0px 0px 3px";

  test("keyboard focus adds an outline of at least 3:1 to the ring; pointer focus keeps the ring alone", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, tunnel_status: { ok: TUNNEL } } });
    await page.click("#port-input");
    assert.deepEqual(await focusLook(page).then(({ outline, shadow }) => ({ outline, shadow })), { outline: "none", shadow: RING });
    await page.click("#tunnel-copy-btn");
    assert.deepEqual(await focusLook(page).then(({ outline, shadow }) => ({ outline, shadow })), { outline: "none", shadow: "none" });

    await page.focus("#port-input");
    for (const [press, target] of [["Tab", "#stop-tunnel-btn"], ["Tab", "#tunnel-copy-btn"], ["Shift+Tab", "#stop-tunnel-btn"], ["Shift+Tab", "#port-input"]]) {
      await page.keyboard.press(press);
      assert.equal(await focused(page), target);
      const look = await focusLook(page);
      assert.equal(look.outline, "solid 2px", target);
      assert.equal(look.shadow, RING, `${target} keeps its ring`);
      const ratio = contrast(look.outlineColor, look.around);
      assert.ok(ratio >= 3, `${target}: outline ${look.outlineColor} on ${look.around} is ${ratio.toFixed(2)}:1`);
    }
    await page.focus("#port-input");
    await page.keyboard.press("Tab");
    await screenshot(page, "focus-keyboard.png");
  });

  test("under a high-contrast theme controls use system colours and a focused one shows a Highlight outline", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, tunnel_status: { ok: TUNNEL }, list_shares: { ok: many(2) } },
      media: { forcedColors: "active" },
    });
    const highlight = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.color = "Highlight";
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    await page.focus("#port-input");
    for (const target of ["#port-input", "#stop-tunnel-btn"]) {
      if (target !== "#port-input") await page.keyboard.press("Tab");
      assert.equal(await focused(page), target);
      const look = await focusLook(page);
      assert.deepEqual([look.outline, look.outlineColor], ["solid 2px", highlight], target);
    }
    const unfocused = await page.$eval("#tunnel-copy-btn", (b) => getComputedStyle(b).outlineStyle);
    assert.equal(unfocused, "none", "only the focused control has the outline");
    await screenshot(page, "focus-forced-colors.png");
  });

  test("with less motion asked for, toasts appear and the spinner stands without moving", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, start_tunnel: { hold: true } },
      media: { reducedMotion: "reduce" },
    });
    await page.fill("#port-input", "0");
    await page.click("#start-tunnel-btn");
    await page.fill("#port-input", "3000");
    await page.click("#start-tunnel-btn");
    const moving = await page.evaluate(() =>
      [".toast", ".spinner"].map((s) => document.querySelector(s).getAnimations().length),
    );
    assert.deepEqual(moving, [0, 0]);
    assert.equal(await page.$eval(".toast", (t) => getComputedStyle(t).opacity), "1");
  });
});

describe("the page at 200% zoom", () => {
  // The window at 200%: half its size in CSS pixels, two device pixels to each.
  const ZOOMED = { viewport: { width: 260, height: 340 }, deviceScaleFactor: 2 };
  const EVERYTHING = {
    auth_status: { ok: "a.rather.long.address@example.com" },
    tunnel_status: { ok: TUNNEL },
    list_shares: { ok: many(3) },
    "dialog.open": { ok: "/home/ada/a.txt" },
    create_file_share: { ok: SHARE },
    qr_code: { ok: SVG },
  };

  // Elements drawn beyond what shows them: the window's width, or the card they are in.
  function cutOff(page) {
    return page.evaluate(() =>
      Array.from(document.querySelectorAll("body *"))
        .filter((el) => el.getClientRects().length > 0 && !el.closest("#toast-area"))
        .flatMap((el) => {
          const box = el.getBoundingClientRect();
          const frame = el.closest(".card")?.getBoundingClientRect() ?? { left: 0, right: document.documentElement.clientWidth };
          return box.left < frame.left - 0.5 || box.right > frame.right + 0.5 ? [`${el.tagName}#${el.id}.${el.className}`] : [];
        }),
    );
  }

  test("nothing is cut off, logged out or with everything shown", async () => {
    const loggedOut = await env.openPage({ ...ZOOMED, answers: LOGGED_OUT });
    assert.deepEqual(await cutOff(loggedOut), []);
    await screenshot(loggedOut, "zoom-200-logged-out.png");

    const page = await env.openPage({ ...ZOOMED, answers: EVERYTHING });
    await page.click("#pick-file-btn");
    await page.waitForSelector("#share-result", { state: "visible" });
    await page.evaluate(() => document.getElementById("toast-area").replaceChildren());
    assert.deepEqual(await cutOff(page), []);
    await screenshot(page, "zoom-200-logged-in.png");
  });

  test("the QR panel never covers the button that opened it", async () => {
    const page = await env.openPage({ ...ZOOMED, answers: EVERYTHING });
    await page.click("#pick-file-btn");
    await page.waitForSelector("#share-result", { state: "visible" });
    for (const button of ["#tunnel-qr-btn", "#share-qr-btn", '.share-item:last-child button:text-is("二维码")']) {
      await page.locator(button).scrollIntoViewIfNeeded();
      await page.locator(button).click();
      await page.waitForSelector("#qr-panel", { state: "visible" });
      const overlap = await page.evaluate(() => {
        const p = document.getElementById("qr-panel").getBoundingClientRect();
        const b = document.querySelector("[aria-expanded=true]").getBoundingClientRect();
        return Math.max(0, Math.min(p.bottom, b.bottom) - Math.max(p.top, b.top)) * Math.max(0, Math.min(p.right, b.right) - Math.max(p.left, b.left));
      });
      assert.equal(overlap, 0, `the panel of ${button} covers ${overlap} px² of it`);
      await page.keyboard.press("Escape");
    }
    await page.locator("#share-qr-btn").click();
    await page.waitForSelector("#qr-panel", { state: "visible" });
    await screenshot(page, "zoom-200-qr.png");
  });

  test("a new share and its focused copy button stand clear of the toast that reports it", async () => {
    const page = await env.openPage({ ...ZOOMED, answers: EVERYTHING });
    await page.focus("#pick-file-btn");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".toast");
    await settle(page);
    const placed = await page.evaluate(() => {
      const toasts = document.getElementById("toast-area").getBoundingClientRect();
      const box = document.getElementById("share-result").getBoundingClientRect();
      return { focus: document.activeElement.id, boxBottom: box.bottom, boxTop: box.top, toastsTop: toasts.top };
    });
    assert.equal(placed.focus, "share-copy-btn");
    assert.ok(placed.boxTop >= 0 && placed.boxBottom <= placed.toastsTop, JSON.stringify(placed));
  });
});
