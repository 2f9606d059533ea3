"use strict";

// The window's content security policy allows scripts only from the page's own files.
// These tests check that the page works within it and that it really holds.

const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { LOGGED_IN, callNames, settle, usePage } = require("./harness");

const realPage = fs.readFileSync(path.join(__dirname, "..", "..", "frontend", "index.html"), "utf8");

// The real page with an inline script and inline handlers smuggled in.
const tamperedPage = realPage.replace(
  "<main>",
  `<main>
    <script>window.__inlineScriptRan = true;</script>
    <img id="probe-img" src="data:," onerror="window.__handlerRan = 'img'" onload="window.__handlerRan = 'img'">
    <button id="probe-btn" type="button" onclick="window.__handlerRan = 'click'">probe</button>`,
);

const env = usePage({ extraPages: { "/tampered.html": tamperedPage } });

describe("content security policy", () => {
  test("the page's markup holds no inline script and no inline event handler", async () => {
    const page = await env.openPage({ answers: LOGGED_IN });
    const inline = await page.evaluate(() => ({
      scripts: Array.from(document.scripts).map((s) => s.getAttribute("src")),
      handlers: Array.from(document.querySelectorAll("*")).flatMap((el) =>
        Array.from(el.attributes).filter((a) => a.name.startsWith("on")).map((a) => `${el.tagName}.${a.name}`),
      ),
    }));
    assert.deepEqual(inline, { scripts: ["app.js"], handlers: [] });
  });

  test("using every part of the page causes no policy violation", async () => {
    const page = await env.openPage({
      answers: {
        auth_status: { ok: null },
        login: { ok: "ok" },
        list_shares: { ok: [{ code: "abc", url: "https://s.example/abc", kind: "file" }] },
        start_tunnel: { ok: { code: "a", url: "https://a.t.example" } },
        "dialog.open": { ok: "/tmp/a.txt" },
        create_file_share: { ok: { code: "K", url: "https://s.example/K", kind: "file" } },
      },
    });
    await page.fill("#email-input", "ada@example.com");
    await page.fill("#password-input", "secret");
    await page.evaluate(() => {
      window.__stub.answers.auth_status = { ok: "ada@example.com" };
    });
    await page.click("#login-btn");
    await page.waitForSelector(".share-item");
    await page.fill("#port-input", "8080");
    await page.click("#start-tunnel-btn");
    await page.click("#pick-file-btn");
    await page.click("#refresh-list-btn");
    await page.click(".share-item button:text-is('打开')");
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__stub.cspViolations), []);
  });

  test("an inline script or handler added to the page does not run, while app.js still does", async () => {
    const page = await env.openPage({ answers: LOGGED_IN, path: "/tampered.html" });
    await page.click("#probe-btn");
    await settle(page);
    const ran = await page.evaluate(() => ({
      script: window.__inlineScriptRan,
      handler: window.__handlerRan,
    }));
    assert.deepEqual(ran, { script: undefined, handler: undefined });
    const violations = await page.evaluate(() => window.__stub.cspViolations);
    assert.ok(violations.length >= 2 && violations.every((v) => v.startsWith("script-src")), String(violations));
    assert.deepEqual(await callNames(page), ["auth_status", "tunnel_status", "list_shares"]);
  });
});
