"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { LOGGED_IN, calls, setAnswer, settle, settlePending, toasts, usePage } = require("./harness");

const env = usePage();

const SHARES = [
  { code: "abc123", url: "https://s.example/abc123", kind: "file" },
  { code: "<b>A&amp;B</b>", url: 'https://s.example/x?q="a\'<script>window.__ran=1</script>', kind: "<i>text</i>" },
  { code: "zz", url: "javascript:window.__ran=2", kind: "file" },
];

function rows(page) {
  return page.$$eval("#share-list-container > *", (nodes) =>
    nodes.map((row) => ({
      className: row.className,
      code: row.querySelector(".share-code")?.textContent,
      url: row.querySelector(".share-url")?.textContent,
      title: row.querySelector(".share-url")?.title,
      kind: row.querySelector(".share-kind")?.textContent,
      buttons: Array.from(row.querySelectorAll("button")).map((b) => `${b.className}|${b.textContent}`),
      text: row.className === "empty" ? row.textContent : undefined,
    })),
  );
}

const EMPTY = [{ className: "empty", text: "暂无分享记录" }];
function emptyRows(list) {
  return list.map(({ className, text }) => ({ className, text }));
}

function rowButton(page, rowIndex, label) {
  return page.locator(".share-item").nth(rowIndex).getByRole("button", { name: label, exact: true });
}

describe("share list", () => {
  test("rows in the order received, with code, URL, tooltip, kind and their copy, QR code and open buttons; markup shown literally", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { ok: SHARES } } });
    const shown = await rows(page);
    assert.deepEqual(
      shown,
      SHARES.map((s) => ({
        className: "share-item",
        code: s.code,
        url: s.url,
        title: s.url,
        kind: s.kind,
        buttons: ["btn btn-ghost btn-sm|复制", "btn btn-ghost btn-sm|二维码", "btn btn-ghost btn-sm|打开"],
        text: undefined,
      })),
    );
    const injected = await page.$$eval("#share-list-container b, #share-list-container i, #share-list-container script", (n) => n.length);
    assert.equal(injected, 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });

  const emptyAnswers = [
    { name: "an empty array", answer: { ok: [] } },
    { name: "null", answer: { ok: null } },
    { name: "something other than an array", answer: { ok: { code: "x" } } },
    { name: "a failure", answer: { err: "network error: unreachable" } },
  ];
  for (const { name, answer } of emptyAnswers) {
    test(`${name} shows the empty state`, async () => {
      const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: answer } });
      assert.deepEqual(emptyRows(await rows(page)), EMPTY);
      assert.deepEqual(await toasts(page), []);
    });
  }

  test("copy writes the row's own URL to the clipboard and confirms", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { ok: SHARES } } });
    await rowButton(page, 1, "复制").click();
    await page.waitForSelector(".toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SHARES[1].url);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "已复制" }]);
  });

  test("open hands the row's own URL to the URL opener and shows nothing", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { ok: SHARES } } });
    for (const index of [0, 1, 2]) await rowButton(page, index, "打开").click();
    await settle(page);
    assert.deepEqual(
      (await calls(page, "opener.open")).map((c) => c.args),
      SHARES.map((s) => s.url),
    );
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(await toasts(page), []);
  });

  test("a URL the opener refuses opens nothing and shows nothing", async () => {
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        list_shares: { ok: [{ code: "f", url: "file:///etc/passwd", kind: "file" }] },
        "opener.open": { err: "Not allowed to open path file:///etc/passwd" },
      },
    });
    await rowButton(page, 0, "打开").click();
    await settle(page);
    assert.equal((await calls(page, "opener.open")).length, 1);
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(await page.evaluate(() => window.__stub.unhandledRejections), []);
    assert.deepEqual(await calls(page, "window.open"), []);
  });

  test("without a URL opener the page opens the URL in a new window", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, list_shares: { ok: SHARES } },
      withoutOpener: true,
    });
    await rowButton(page, 0, "打开").click();
    assert.deepEqual(await calls(page, "window.open"), [{ name: "window.open", args: [SHARES[0].url, "_blank"] }]);
  });

  test("refresh disables its button while loading and replaces the whole list", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { ok: SHARES } } });
    await setAnswer(page, "list_shares", { hold: true });
    await page.click("#refresh-list-btn");
    assert.equal(await page.$eval("#refresh-list-btn", (b) => b.disabled), true);

    await settlePending(page, "list_shares", { ok: [SHARES[2], SHARES[0]] });
    assert.deepEqual((await rows(page)).map((r) => r.code), ["zz", "abc123"]);
    assert.equal(await page.$eval("#refresh-list-btn", (b) => b.disabled), false);

    await setAnswer(page, "list_shares", { err: "network error: unreachable" });
    await page.click("#refresh-list-btn");
    await settle(page);
    assert.deepEqual(emptyRows(await rows(page)), EMPTY);
    assert.equal(await page.$eval("#refresh-list-btn", (b) => b.disabled), false);
    assert.deepEqual(await toasts(page), []);
  });
});

describe("a long share list", () => {
  const many = (count) =>
    Array.from({ length: count }, (_, i) => ({ code: `code-${i}`, url: `https://s.example/${i}`, kind: "file" }));
  async function openWithShares(shares) {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, list_shares: { hold: true } },
      waitForStartUp: false,
    });
    await page.waitForFunction(() => window.__stub.pending.some((p) => p.name === "list_shares"));
    await settlePending(page, "list_shares", { ok: shares });
    return page;
  }
  const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

  test("makes only the rows near the view; scrolled to the end, the last share is shown and copies its URL", async () => {
    const shares = many(10000);
    const page = await openWithShares(shares);
    const made = await page.$$eval(".share-item", (rows) => rows.map((r) => r.querySelector(".share-code").textContent));
    assert.ok(made.length > 0 && made.length < 100, `${made.length} rows made`);
    assert.deepEqual(made, shares.slice(0, made.length).map((s) => s.code));
    // The list stands as tall as all its rows.
    const rowHeight = await page.$eval(".share-item", (r) => r.getBoundingClientRect().height);
    const height = await page.$eval("#share-list-container", (c) => c.getBoundingClientRect().height);
    assert.ok(Math.abs(height - rowHeight * shares.length) < rowHeight, `${height} for ${rowHeight} a row`);

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await nextFrame(page);
    await nextFrame(page);
    const last = await page.$eval("#share-list-container", (c) => ({
      code: c.lastElementChild.querySelector(".share-code")?.textContent,
      border: getComputedStyle(c.lastElementChild).borderBottomStyle,
    }));
    assert.deepEqual(last, { code: "code-9999", border: "none" });
    await page.locator(".share-item").last().getByRole("button", { name: "复制", exact: true }).click();
    await page.waitForSelector(".toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://s.example/9999");
  });

  test("Tab goes through the rows' buttons in order, beyond the rows first made", async () => {
    const page = await openWithShares(many(5000));
    await page.locator(".share-item").first().getByRole("button", { name: "复制", exact: true }).focus();
    const seen = [];
    for (let step = 0; step < 240; step++) {
      seen.push(
        await page.evaluate(() => {
          const button = document.activeElement;
          return `${button.closest(".share-item")?.querySelector(".share-code").textContent}|${button.textContent}`;
        }),
      );
      await page.keyboard.press("Tab");
      await nextFrame(page);
    }
    const expected = [];
    for (let row = 0; row < 80; row++) expected.push(`code-${row}|复制`, `code-${row}|二维码`, `code-${row}|打开`);
    assert.deepEqual(seen, expected);
  });

  test("a list of up to 200 shares is made whole, as a short list always was", async () => {
    const page = await openWithShares(many(200));
    assert.equal(await page.$$eval(".share-item", (rows) => rows.length), 200);
    assert.equal(await page.$$eval(".share-spacer", (s) => s.length), 0);
  });
});
