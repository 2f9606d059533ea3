"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { ARTIFACTS_DIR, LOGGED_IN, settle, usePage } = require("./harness");

const env = usePage();

const LONG_URL = "https://s.example/" + "a-very-long-path-segment-without-spaces".repeat(4);
const SHARES = [
  { code: "abc123", url: "https://s.example/abc123", kind: "file" },
  { code: "k7q2", url: LONG_URL, kind: "image" },
  { code: "zz9", url: "https://s.example/zz9", kind: "text" },
];
const BUSY_PAGE = {
  ...LOGGED_IN,
  tunnel_status: { ok: { code: "k3x9", url: "https://k3x9.tunnel.example" } },
  "dialog.open": { ok: "/home/ada/report.pdf" },
  create_file_share: { ok: { code: "K7Q2", url: LONG_URL, kind: "file" } },
  list_shares: { ok: SHARES },
};

async function openBusyPage(viewport) {
  const page = await env.openPage({ answers: BUSY_PAGE, viewport });
  await page.click("#pick-file-btn");
  await page.waitForSelector(".toast");
  // Toasts are transient; leave them out of layout checks and pictures.
  await page.evaluate(() => document.getElementById("toast-area").replaceChildren());
  return page;
}

function noSidewaysScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
}

describe("layout", () => {
  test("screenshots of the logged-out page and of a busy logged-in page", async () => {
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const loggedOut = await env.openPage({ answers: { auth_status: { ok: null } } });
    await loggedOut.screenshot({ path: path.join(ARTIFACTS_DIR, "logged-out.png") });

    const loggedIn = await openBusyPage();
    await loggedIn.mouse.move(0, 0);
    await settle(loggedIn);
    await loggedIn.screenshot({ path: path.join(ARTIFACTS_DIR, "logged-in.png"), fullPage: true });
    assert.ok(fs.statSync(path.join(ARTIFACTS_DIR, "logged-in.png")).size > 0);
  });

  test("a long URL wraps in the result box but is cut with an ellipsis in the list", async () => {
    const page = await openBusyPage();
    const measured = await page.evaluate(() => {
      const box = document.getElementById("share-url");
      const rowUrl = document.querySelectorAll(".share-item .share-url")[1];
      const style = getComputedStyle(rowUrl);
      return {
        resultLines: Math.round(box.getBoundingClientRect().height / parseFloat(getComputedStyle(box).lineHeight)),
        resultInside: box.getBoundingClientRect().right <= box.closest(".card").getBoundingClientRect().right,
        rowWidth: rowUrl.getBoundingClientRect().width,
        rowCut: rowUrl.scrollWidth > rowUrl.clientWidth,
        rowEllipsis: style.textOverflow,
        rowOneLine: rowUrl.getBoundingClientRect().height < 2 * parseFloat(style.fontSize),
      };
    });
    assert.ok(measured.resultLines >= 2, "the result URL wraps");
    assert.ok(measured.resultInside, "the result URL stays inside its card");
    assert.ok(measured.rowWidth <= 220, `list URL is at most 220px wide, got ${measured.rowWidth}`);
    assert.deepEqual(
      { cut: measured.rowCut, ellipsis: measured.rowEllipsis, oneLine: measured.rowOneLine },
      { cut: true, ellipsis: "ellipsis", oneLine: true },
    );
    assert.equal(await noSidewaysScroll(page), true);
  });

  test("only the last list row has no bottom hairline", async () => {
    const page = await openBusyPage();
    const borders = await page.$$eval(".share-item", (rows) => rows.map((r) => getComputedStyle(r).borderBottomWidth));
    assert.deepEqual(borders, ["1px", "1px", "0px"]);
  });

  test("in a narrow window controls wrap, inputs keep 120px and nothing scrolls sideways", async () => {
    for (const auth of [{ ok: null }, { ok: "a.very.long.address@example.com" }]) {
      const page = await env.openPage({ answers: { ...BUSY_PAGE, auth_status: auth }, viewport: { width: 320, height: 600 } });
      const inputWidths = await page.$$eval("input", (inputs) =>
        inputs.filter((i) => i.offsetParent).map((i) => i.getBoundingClientRect().width),
      );
      assert.ok(inputWidths.length > 0 && inputWidths.every((w) => w >= 120), String(inputWidths));
      assert.equal(await noSidewaysScroll(page), true);
    }
  });

  test("toasts sit centred at the bottom of the window and let clicks beside them through", async () => {
    const page = await env.openPage({ answers: { auth_status: { ok: null } } });
    await page.click("#login-btn");
    await page.waitForSelector(".toast");
    await page.waitForFunction(() => getComputedStyle(document.querySelector(".toast")).opacity === "1");
    const placed = await page.evaluate(() => {
      const toast = document.querySelector(".toast").getBoundingClientRect();
      const beside = document.elementFromPoint(5, toast.top + toast.height / 2);
      return {
        centreOffset: Math.abs(toast.left + toast.width / 2 - window.innerWidth / 2),
        bottomGap: Math.round(window.innerHeight - toast.bottom),
        besideIsToastArea: beside.closest("#toast-area") !== null,
        onToastIsToast: document.elementFromPoint(toast.left + 5, toast.top + 5).classList.contains("toast"),
      };
    });
    assert.ok(placed.centreOffset <= 1, `toast centred, off by ${placed.centreOffset}`);
    assert.deepEqual(
      { bottomGap: placed.bottomGap, besideIsToastArea: placed.besideIsToastArea, onToastIsToast: placed.onToastIsToast },
      { bottomGap: 20, besideIsToastArea: false, onToastIsToast: true },
    );
  });
});
