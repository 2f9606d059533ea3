"use strict";

// The QR code buttons beside the copy buttons of URLs, and the one panel they open.
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { LOGGED_IN, calls, settle, toasts, usePage } = require("./harness");

const env = usePage();

const TUNNEL = { code: "t1", url: "https://t1.zorv.example" };
const SHARE = { code: "K7Q2", url: "https://s.example/K7Q2", kind: "file" };
const SHARES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((n) => ({ code: `c${n}`, url: `https://s.example/${n}`, kind: "file" }));
// What the native side answers: an SVG image of the modules (here a tiny stand-in).
const SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" width="29" height="29" shape-rendering="crispEdges">' +
  '<rect width="29" height="29" fill="#fff"/><path d="M4 4h7v7h-7z" fill="#000"/></svg>';
const EVERYTHING = {
  ...LOGGED_IN,
  tunnel_status: { ok: TUNNEL },
  list_shares: { ok: SHARES },
  "dialog.open": { ok: "/home/ada/a.txt" },
  create_file_share: { ok: SHARE },
  qr_code: { ok: SVG },
};

async function openWithEverything(answers = {}) {
  const page = await env.openPage({ answers: { ...EVERYTHING, ...answers } });
  await page.click("#pick-file-btn");
  await page.waitForSelector("#share-result", { state: "visible" });
  return page;
}

// The panel as the user sees it.
function panel(page) {
  return page.evaluate(() => {
    const box = document.getElementById("qr-panel");
    const image = document.getElementById("qr-image");
    const rect = box.getBoundingClientRect();
    return {
      shown: !box.hidden,
      image: image.getAttribute("src"),
      url: document.getElementById("qr-url").textContent,
      expanded: [...document.querySelectorAll("[aria-controls=qr-panel]")]
        .filter((b) => b.getAttribute("aria-expanded") === "true")
        .map((b) => b.id || b.closest(".share-item").querySelector(".share-code").textContent),
      inView: rect.top >= 0 && rect.left >= 0 && rect.bottom <= innerHeight && rect.right <= innerWidth,
      // The answer's own markup, anywhere in the page (the logo is an SVG of another size).
      markupInPage: [...document.querySelectorAll("svg")].filter((s) => s.getAttribute("viewBox") === "0 0 29 29").length,
    };
  });
}

const dataUrl = (svg) => "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);

describe("QR code buttons", () => {
  test("each copy button of a URL has a 二维码 ghost button right after it", async () => {
    const page = await openWithEverything();
    const beside = await page.evaluate(() =>
      ["tunnel-copy-btn", "share-copy-btn"]
        .map((id) => document.getElementById(id))
        .concat([...document.querySelectorAll(".share-item")].map((row) => row.querySelector("button")))
        .map((copy) => {
          const next = copy.nextElementSibling;
          return [copy.textContent, next.tagName, next.className, next.textContent, next.getAttribute("aria-expanded")];
        }),
    );
    assert.equal(beside.length, 2 + SHARES.length);
    for (const entry of beside) assert.deepEqual(entry, ["复制", "BUTTON", "btn btn-ghost btn-sm", "二维码", "false"]);
  });

  test("opens a panel with the image of exactly that URL, as an image and never as markup", async () => {
    const page = await openWithEverything();
    const cases = [
      { button: "#tunnel-qr-btn", url: TUNNEL.url, expanded: "tunnel-qr-btn" },
      { button: "#share-qr-btn", url: SHARE.url, expanded: "share-qr-btn" },
      { button: ".share-item:nth-child(3) button:nth-child(2)", url: SHARES[2].url, expanded: "c2" },
    ];
    for (const c of cases) {
      const before = (await calls(page, "qr_code")).length;
      await page.click(c.button);
      await page.waitForSelector("#qr-panel", { state: "visible" });
      assert.deepEqual((await calls(page, "qr_code")).slice(before), [{ name: "qr_code", args: { text: c.url } }]);
      assert.deepEqual(await panel(page), {
        shown: true,
        image: dataUrl(SVG),
        url: c.url,
        expanded: [c.expanded],
        inView: true,
        markupInPage: 0,
      });
      const drawn = await page.$eval("#qr-image", (img) => img.complete && img.naturalWidth > 0);
      assert.equal(drawn, true, c.button);
      await page.keyboard.press("Escape"); // the panel may cover the next button
    }
  });

  test("one panel at a time: another button moves it, and it closes on a second click, Escape or a click outside", async () => {
    const page = await openWithEverything();
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });
    await page.locator(".share-item").first().locator('button:text-is("二维码")').click();
    await page.waitForFunction(() => document.getElementById("qr-url").textContent === "https://s.example/0");
    assert.deepEqual((await panel(page)).expanded, ["c0"]);
    assert.equal(await page.locator(".qr-panel").count(), 1);
    await page.keyboard.press("Escape");
    await page.evaluate(() => scrollTo(0, 0));
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });

    // A click inside the panel keeps it.
    await page.click("#qr-image");
    assert.equal((await panel(page)).shown, true);
    // The same button again closes it.
    await page.click("#tunnel-qr-btn");
    assert.deepEqual(await panel(page).then((p) => [p.shown, p.expanded]), [false, []]);

    // Escape closes it and gives the focus back to its button.
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });
    await page.keyboard.press("Escape");
    assert.equal((await panel(page)).shown, false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "tunnel-qr-btn");

    // A click elsewhere in the page closes it.
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });
    await page.mouse.click(5, 300);
    assert.deepEqual(await panel(page).then((p) => [p.shown, p.expanded, p.image]), [false, [], null]);
  });

  test("the panel follows its button when the page's layout moves it, and Escape leaves a field its focus", async () => {
    const page = await openWithEverything();
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });
    const besideItsButton = () =>
      page.evaluate(() => {
        const p = document.getElementById("qr-panel").getBoundingClientRect();
        const b = document.querySelector("[aria-expanded=true]").getBoundingClientRect();
        return Math.abs(p.right - b.right) < 1 && (Math.abs(p.top - b.bottom - 6) < 1 || Math.abs(b.top - p.bottom - 6) < 1);
      });
    assert.equal(await besideItsButton(), true);
    // A note above the tunnel's result pushes the button down.
    await page.evaluate(() => {
      const note = document.createElement("div");
      note.style.height = "40px";
      document.getElementById("tunnel-result").before(note);
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await besideItsButton(), true);

    await page.focus("#port-input");
    await page.keyboard.press("Escape");
    assert.equal((await panel(page)).shown, false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "port-input");
  });

  test("near the window's bottom the panel opens above its button", async () => {
    const page = await openWithEverything();
    const button = page.locator(".share-item").last().locator('button:text-is("二维码")');
    await button.scrollIntoViewIfNeeded();
    await button.click();
    await page.waitForSelector("#qr-panel", { state: "visible" });
    const placed = await page.evaluate(() => {
      const p = document.getElementById("qr-panel").getBoundingClientRect();
      const b = document.querySelector(".share-item:last-child [aria-expanded=true]").getBoundingClientRect();
      return { above: p.bottom <= b.top, inView: p.top >= 0 && p.bottom <= innerHeight };
    });
    assert.deepEqual(placed, { above: true, inView: true });
  });

  test("a text the native side cannot encode is told in an error toast and no panel opens", async () => {
    const page = await openWithEverything({ qr_code: { err: "text too long for a QR code" } });
    await page.click("#share-qr-btn");
    await settle(page);
    assert.deepEqual(await toasts(page), [
      { className: "toast toast-ok", text: "文件已分享" },
      { className: "toast toast-error", text: "text too long for a QR code" },
    ]);
    assert.deepEqual(await panel(page).then((p) => [p.shown, p.expanded]), [false, []]);
  });

  test("the panel of the tunnel's URL closes when the tunnel stops", async () => {
    const page = await openWithEverything({ stop_tunnel: { ok: null } });
    await page.click("#tunnel-qr-btn");
    await page.waitForSelector("#qr-panel", { state: "visible" });
    await page.click("#stop-tunnel-btn");
    await page.waitForFunction(() => document.getElementById("qr-panel").hidden);
    assert.deepEqual((await panel(page)).expanded, []);
  });
});
