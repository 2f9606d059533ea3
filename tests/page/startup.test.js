"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const {
  LOGGED_IN,
  callNames,
  display,
  inlineStyle,
  settlePending,
  toasts,
  usePage,
} = require("./harness");

const env = usePage();

const GATED_CONTROLS = ["#port-input", "#start-tunnel-btn", "#stop-tunnel-btn", "#pick-file-btn", "#refresh-list-btn"];
const NEVER_GATED = ["#email-input", "#password-input", "#login-btn", "#tunnel-copy-btn", "#share-copy-btn"];

function disabledStates(page, selectors) {
  return page.evaluate((list) => list.map((s) => document.querySelector(s).disabled), selectors);
}

async function listTexts(page) {
  return page.$$eval("#share-list-container > *", (nodes) => nodes.map((n) => `${n.className}|${n.textContent}`));
}

describe("start-up", () => {
  test("asks for auth status, then tunnel status, then the list, each after the previous answer; the static page shows meanwhile", async () => {
    const page = await env.openPage({
      answers: {
        auth_status: { hold: true },
        tunnel_status: { hold: true },
        list_shares: { hold: true },
      },
      waitForStartUp: false,
    });
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    assert.deepEqual(await callNames(page), ["auth_status"]);

    // Before the auth status arrives: neither form nor badge, all controls enabled.
    assert.equal(await display(page, "#auth-form"), "none");
    assert.equal(await display(page, "#auth-badge"), "none");
    assert.deepEqual(await disabledStates(page, GATED_CONTROLS), GATED_CONTROLS.map(() => false));
    assert.equal(await page.$("#login-hint"), null);
    assert.equal(await page.textContent("#tunnel-status-pill"), "未运行");
    assert.deepEqual(await listTexts(page), ["empty|暂无分享记录"]);

    await settlePending(page, "auth_status", { ok: null });
    assert.deepEqual(await callNames(page), ["auth_status", "tunnel_status"]);
    await settlePending(page, "tunnel_status", { ok: null });
    assert.deepEqual(await callNames(page), ["auth_status", "tunnel_status", "list_shares"]);
    await settlePending(page, "list_shares", { ok: [] });
    assert.deepEqual(await callNames(page), ["auth_status", "tunnel_status", "list_shares"]);
  });

  test("logged out: form, banner above the first card, gated controls, inert drop zone, empty list, no toast", async () => {
    const page = await env.openPage({ answers: { auth_status: { ok: null } } });

    assert.equal(await display(page, "#auth-form"), "flex");
    assert.equal(await display(page, "#auth-badge"), "none");

    const banner = await page.evaluate(() => {
      const main = document.querySelector("main");
      const hint = document.getElementById("login-hint");
      const s = hint.style;
      return {
        isFirstChild: main.firstChild === hint && main.firstElementChild === hint,
        tag: hint.tagName,
        text: hint.textContent,
        inline: [s.background, s.border, s.color, s.padding, s.borderRadius, s.marginBottom, s.fontSize, s.textAlign],
        count: document.querySelectorAll("#login-hint").length,
      };
    });
    assert.deepEqual(banner, {
      isFirstChild: true,
      tag: "DIV",
      text: "请先登录后使用本地转发与云分享",
      inline: [
        "rgb(238, 240, 255)",
        "1px solid rgb(199, 201, 247)",
        "rgb(55, 48, 163)",
        "10px 14px",
        "10px",
        "14px",
        "13px",
        "center",
      ],
      count: 1,
    });

    assert.deepEqual(await disabledStates(page, GATED_CONTROLS), GATED_CONTROLS.map(() => true));
    assert.deepEqual(await disabledStates(page, NEVER_GATED), NEVER_GATED.map(() => false));

    const zone = await page.$eval("#drop-zone", (el) => ({
      opacity: el.style.opacity,
      pointerEvents: el.style.pointerEvents,
      text: el.textContent,
    }));
    assert.deepEqual(zone, { opacity: "0.5", pointerEvents: "none", text: "登录后可拖放文件分享" });

    // The list is loaded whatever the login state, and shows the empty state.
    assert.ok((await callNames(page)).includes("list_shares"));
    assert.deepEqual(await listTexts(page), ["empty|暂无分享记录"]);
    assert.deepEqual(await toasts(page), []);
  });

  test("logged in: badge with the e-mail, no form, no banner, controls enabled, plain drop zone", async () => {
    const page = await env.openPage({ answers: LOGGED_IN });

    assert.equal(await page.textContent("#auth-badge"), "ada@example.com");
    assert.equal(await display(page, "#auth-badge"), "inline-flex");
    assert.equal(await display(page, "#auth-form"), "none");
    assert.equal(await page.$("#login-hint"), null);
    assert.deepEqual(await disabledStates(page, GATED_CONTROLS), GATED_CONTROLS.map(() => false));
    assert.equal(await inlineStyle(page, "#drop-zone"), "");
    assert.equal(await page.textContent("#drop-zone"), "或将文件拖放到此处");
  });

  const authAnswers = [
    { name: "null", answer: { ok: null }, loggedOut: true },
    { name: "an empty string", answer: { ok: "" }, loggedOut: true },
    { name: "a failure", answer: { err: "state lock poisoned" }, loggedOut: false },
  ];
  for (const { name, answer, loggedOut } of authAnswers) {
    test(`auth status answering ${name}: ${loggedOut ? "logged-out page" : "page unchanged, console line"}`, async () => {
      const page = await env.openPage({ answers: { auth_status: answer } });
      const consoleLines = await page.evaluate(() => window.__stub.console.map((c) => c.text));
      if (loggedOut) {
        assert.equal(await display(page, "#auth-form"), "flex");
        assert.notEqual(await page.$("#login-hint"), null);
        assert.equal(await page.$eval("#pick-file-btn", (b) => b.disabled), true);
        assert.deepEqual(consoleLines, []);
      } else {
        assert.equal(await display(page, "#auth-form"), "none");
        assert.equal(await display(page, "#auth-badge"), "none");
        assert.equal(await page.$("#login-hint"), null);
        assert.equal(await page.$eval("#pick-file-btn", (b) => b.disabled), false);
        assert.deepEqual(consoleLines, ["auth_status error state lock poisoned"]);
      }
      // The later start-up steps run either way.
      assert.deepEqual(await callNames(page), ["auth_status", "tunnel_status", "list_shares"]);
      assert.deepEqual(await toasts(page), []);
    });
  }

  test("a tunnel recorded by the native side shows the running look", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, tunnel_status: { ok: { code: "k3x9", url: "https://k3x9.tunnel.example" } } },
    });
    assert.equal(await page.getAttribute("#tunnel-status-pill", "class"), "pill pill-running");
    assert.equal(await page.textContent("#tunnel-status-pill"), "运行中");
    assert.equal(await page.textContent("#tunnel-url"), "https://k3x9.tunnel.example");
    assert.equal(await display(page, "#tunnel-result"), "flex");
    assert.equal(await display(page, "#start-tunnel-btn"), "none");
    assert.equal(await display(page, "#stop-tunnel-btn"), "inline-flex");
  });

  test("a failed tunnel status goes to the console only and keeps the stopped look", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, tunnel_status: { err: "state lock poisoned" } } });
    assert.equal(await page.getAttribute("#tunnel-status-pill", "class"), "pill pill-stopped");
    assert.equal(await display(page, "#tunnel-result"), "none");
    const consoleLines = await page.evaluate(() => window.__stub.console.map((c) => c.text));
    assert.deepEqual(consoleLines, ["tunnel_status error state lock poisoned"]);
    assert.deepEqual(await toasts(page), []);
  });

  test("a failed list load shows the empty list silently", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { err: "network error: timed out" } } });
    assert.deepEqual(await listTexts(page), ["empty|暂无分享记录"]);
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(await page.evaluate(() => window.__stub.console), []);
  });
});
