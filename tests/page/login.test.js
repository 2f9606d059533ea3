"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { calls, callNames, display, setAnswer, settle, settlePending, toasts, usePage } = require("./harness");

const env = usePage();

const LOGGED_OUT = { auth_status: { ok: null } };

async function fillLogin(page, email, password) {
  await page.fill("#email-input", email);
  await page.fill("#password-input", password);
}

describe("login", () => {
  const incomplete = [
    { name: "both fields empty", email: "", password: "" },
    { name: "password empty", email: "ada@example.com", password: "" },
    { name: "e-mail empty", email: "", password: "secret" },
    { name: "e-mail of spaces only", email: "   ", password: "secret" },
    // Ideographic spaces (from a Chinese input method) survive the e-mail field's own clean-up.
    { name: "e-mail of ideographic spaces only", email: "\u3000\u3000", password: "secret" },
  ];
  for (const { name, email, password } of incomplete) {
    test(`${name}: incomplete toast and nothing sent`, async () => {
      const page = await env.openPage({ answers: LOGGED_OUT });
      await fillLogin(page, email, password);
      await page.click("#login-btn");
      await settle(page);
      assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: "请输入邮箱和密码" }]);
      assert.deepEqual(await calls(page, "login"), []);
      assert.equal(await page.$eval("#login-btn", (b) => b.disabled), false);
    });
  }

  const sent = [
    { name: "e-mail trimmed", email: "  ada@example.com\t", password: "secret", expected: { email: "ada@example.com", password: "secret" } },
    { name: "e-mail trimmed of ideographic spaces", email: "\u3000ada@example.com\u3000", password: "secret", expected: { email: "ada@example.com", password: "secret" } },
    { name: "password of spaces only sent unchanged", email: "ada@example.com", password: "   ", expected: { email: "ada@example.com", password: "   " } },
    { name: "password with surrounding spaces kept", email: "ada@example.com", password: " p w ", expected: { email: "ada@example.com", password: " p w " } },
  ];
  for (const { name, email, password, expected } of sent) {
    test(`sends the credentials: ${name}`, async () => {
      const page = await env.openPage({ answers: { ...LOGGED_OUT, login: { err: "invalid credentials" } } });
      await fillLogin(page, email, password);
      await page.click("#login-btn");
      await settle(page);
      assert.deepEqual(await calls(page, "login"), [{ name: "login", args: expected }]);
    });
  }

  test("success: busy button, toast, password cleared, logged-in page, list loaded", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_OUT, login: { hold: true } } });
    await fillLogin(page, " ada@example.com ", "secret");
    await page.click("#login-btn");

    // While the call runs: unusable (keeping the focus), spinner alone; a second press sends nothing.
    const busy = await page.$eval("#login-btn", (b) => ({
      unusable: b.getAttribute("aria-disabled"),
      children: Array.from(b.childNodes).map((n) => n.className || n.nodeName),
      text: b.textContent,
    }));
    assert.deepEqual(busy, { unusable: "true", children: ["spinner"], text: "" });
    await page.keyboard.press("Enter");
    assert.equal((await calls(page, "login")).length, 1);

    await setAnswer(page, "auth_status", { ok: "ada@example.com" });
    await setAnswer(page, "list_shares", { ok: [{ code: "abc", url: "https://s.example/abc", kind: "file" }] });
    const before = (await callNames(page)).length;
    await settlePending(page, "login", { ok: "ok" });
    await page.waitForSelector(".share-item");

    assert.deepEqual((await callNames(page)).slice(before), ["auth_status", "list_shares"]);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "已登录 ada@example.com" }]);
    assert.equal(await page.inputValue("#password-input"), "");
    assert.equal(await page.inputValue("#email-input"), "ada@example.com");
    assert.equal(await display(page, "#auth-form"), "none");
    assert.equal(await page.textContent("#auth-badge"), "ada@example.com");
    assert.equal(await page.$("#login-hint"), null);
    assert.equal(await page.$eval("#start-tunnel-btn", (b) => b.disabled), false);
    assert.equal(await page.textContent(".share-item .share-code"), "abc");
    const idle = await page.$eval("#login-btn", (b) => ({ disabled: b.disabled, html: b.innerHTML, unusable: b.getAttribute("aria-disabled") }));
    assert.deepEqual(idle, { disabled: false, html: "登录", unusable: null });
  });

  test("failure: error text shown as it is, fields kept, still logged out, button restored", async () => {
    const error = 'login failed: <b>wrong</b> "password"';
    const page = await env.openPage({ answers: { ...LOGGED_OUT, login: { err: error } } });
    await fillLogin(page, "ada@example.com", "secret");
    await page.click("#login-btn");
    await settle(page);

    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: error }]);
    assert.equal(await page.$$eval("#toast-area b", (n) => n.length), 0);
    assert.equal(await page.inputValue("#email-input"), "ada@example.com");
    assert.equal(await page.inputValue("#password-input"), "secret");
    assert.equal(await display(page, "#auth-form"), "flex");
    assert.notEqual(await page.$("#login-hint"), null);
    assert.equal((await callNames(page)).filter((n) => n === "auth_status").length, 1);
    const idle = await page.$eval("#login-btn", (b) => ({ disabled: b.disabled, html: b.innerHTML, unusable: b.getAttribute("aria-disabled") }));
    assert.deepEqual(idle, { disabled: false, html: "登录", unusable: null });
  });

  test("Enter in either field neither logs in nor reloads the page", async () => {
    const page = await env.openPage({ answers: LOGGED_OUT });
    await page.evaluate(() => {
      window.__notReloaded = true;
    });
    await fillLogin(page, "ada@example.com", "secret");
    await page.press("#email-input", "Enter");
    await page.press("#password-input", "Enter");
    await settle(page);
    assert.deepEqual(await calls(page, "login"), []);
    assert.equal(await page.evaluate(() => window.__notReloaded), true);
    assert.deepEqual(await toasts(page), []);
  });
});
