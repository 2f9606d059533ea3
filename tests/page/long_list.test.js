"use strict";

// The long list on its own: the page script's list factory driven with a container and rows of
// the test's making, apart from the share card that normally feeds it.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { LOGGED_OUT, nextFrame, usePage } = require("./harness");

const env = usePage();

// Opens the page with its own cards hidden and a list of the test's in their place. Item `i` is a
// row `heightOf(i)` pixels tall holding one button; each row the list drops is noted in
// window.__removed before it goes.
async function openList(items) {
  const page = await env.openPage({ answers: LOGGED_OUT });
  // The real window's web view does no scroll anchoring of its own; Chromium's is turned off too.
  await page.addStyleTag({ content: "html, body, * { overflow-anchor: none !important; }" });
  await page.evaluate((items) => {
    for (const child of document.body.children) child.hidden = true;
    const container = document.createElement("div");
    container.id = "test-list";
    document.body.append(container);
    window.__removed = [];
    window.__list = createLongList(container, {
      createRow: (item, index) => {
        const row = document.createElement("div");
        row.className = "test-row";
        row.dataset.index = String(index);
        row.style.cssText = `height: ${item.height}px; margin: 0; padding: 0; overflow: hidden`;
        const button = document.createElement("button");
        button.textContent = item.name;
        row.append(button);
        return row;
      },
      beforeRowRemoved: (row) => window.__removed.push({ index: Number(row.dataset.index), connected: row.isConnected }),
    });
    window.__list.show(items);
  }, items);
  return page;
}

// Rows of 30 pixels, with every tenth one 75: a list whose rows are not all alike.
const itemsOf = (count) =>
  Array.from({ length: count }, (_, i) => ({ name: `item-${i}`, height: i % 10 === 9 ? 75 : 30 }));

async function frames(page, count) {
  for (let i = 0; i < count; i++) await nextFrame(page);
}

// The rows made, where the view shows them, and the list's extent in the view.
function shownRows(page) {
  return page.evaluate(() => {
    const list = document.getElementById("test-list");
    const box = list.getBoundingClientRect();
    const rows = Array.from(list.querySelectorAll(".test-row"), (row) => {
      const { top, bottom } = row.getBoundingClientRect();
      return { index: Number(row.dataset.index), top, bottom };
    });
    const spacers = list.querySelectorAll(".share-spacer").length;
    return { rows, spacers, listTop: box.top, listBottom: box.bottom, viewHeight: innerHeight };
  });
}

// Consecutive items, each row starting where the one before ends, and rows (not a spacer's blank)
// wherever the list is in view.
function assertRowsMeetAndFillTheView({ rows, listTop, listBottom, viewHeight }, where) {
  assert.ok(rows.length > 0, `${where}: rows made`);
  assert.deepEqual(
    rows.map((r) => r.index),
    rows.map((_, k) => rows[0].index + k),
    `${where}: consecutive items`,
  );
  for (let k = 1; k < rows.length; k++) {
    const step = rows[k].top - rows[k - 1].bottom;
    assert.ok(Math.abs(step) < 0.5, `${where}: item ${rows[k].index} starts ${step}px after the row before ends`);
  }
  assert.ok(rows[0].top <= Math.max(listTop, 0) + 0.5, `${where}: the view's top shows item ${rows[0].index}`);
  const shownBottom = Math.min(listBottom, viewHeight);
  assert.ok(rows.at(-1).bottom >= shownBottom - 0.5, `${where}: rows end at ${rows.at(-1).bottom}, the view at ${shownBottom}`);
}

describe("the long list on its own", () => {
  test("100,000 rows of two heights: only those near the view are made, and wherever it is scrolled they meet and fill it", async () => {
    const count = 100000;
    const page = await openList(itemsOf(count));
    const start = await shownRows(page);
    assert.equal(start.rows[0].index, 0);
    assert.ok(start.rows.length < 100, `${start.rows.length} rows made`);
    assertRowsMeetAndFillTheView(start, "at the start");
    // The list stands as tall as its rows: at least all of them at the shorter height.
    assert.ok(start.listBottom - start.listTop >= 30 * count, `the list is ${start.listBottom - start.listTop}px`);

    for (const fraction of [0.5, 0.0001, 0.9, 0.25, 0.99]) {
      await page.evaluate((f) => window.scrollTo(0, document.documentElement.scrollHeight * f), fraction);
      await frames(page, 3);
      const shown = await shownRows(page);
      assert.ok(shown.rows.length < 100, `scrolled to ${fraction}: ${shown.rows.length} rows made`);
      assertRowsMeetAndFillTheView(shown, `scrolled to ${fraction}`);
    }

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await frames(page, 3);
    const end = await shownRows(page);
    assertRowsMeetAndFillTheView(end, "scrolled to the end");
    assert.equal(end.rows.at(-1).index, count - 1);
    assert.ok(Math.abs(end.rows.at(-1).bottom - end.listBottom) < 0.5, "the last row ends the list");
    assert.equal(
      await page.evaluate(() => scrollY + innerHeight >= document.documentElement.scrollHeight - 1),
      true,
      "the page stays scrolled to its end",
    );
  });

  const lengths = [
    { count: 0, whole: true },
    { count: 1, whole: true },
    { count: 200, whole: true },
    { count: 201, whole: false },
  ];
  for (const { count, whole } of lengths) {
    test(`a list of ${count} is made ${whole ? "whole, without spacers" : "a window at a time"}`, async () => {
      const page = await openList(itemsOf(count));
      const { rows, spacers } = await shownRows(page);
      if (whole) {
        assert.deepEqual(
          rows.map((r) => r.index),
          Array.from({ length: count }, (_, i) => i),
        );
        assert.equal(spacers, 0);
      } else {
        assert.ok(rows.length < count, `${rows.length} rows made`);
        assert.ok(spacers > 0);
      }
    });
  }

  test("a row with the focus stays, focused and in its place, while the window moves on; it is dropped once the focus leaves", async () => {
    const page = await openList(itemsOf(100000));
    await page.locator('.test-row[data-index="5"] button').focus();
    const placeOf = () =>
      page.evaluate(() => {
        const row = document.querySelector('.test-row[data-index="5"]');
        return row && { top: row.getBoundingClientRect().top + scrollY, focused: row.contains(document.activeElement) };
      });
    const before = await placeOf();

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
    await frames(page, 3);
    assert.deepEqual(await placeOf(), before, "the focused row, far above the window");
    const inView = await shownRows(page);
    // The window's own rows meet as ever: the kept row stands apart from them.
    assertRowsMeetAndFillTheView({ ...inView, rows: inView.rows.filter((r) => r.index !== 5) }, "beside the kept row");
    const removed = await page.evaluate(() => window.__removed);
    assert.ok(removed.length > 0, "rows left behind are dropped");
    assert.ok(removed.every((r) => r.connected && r.index !== 5), "each is told of while still shown; the kept row is not");

    await page.evaluate(() => document.activeElement.blur());
    await frames(page, 3);
    assert.equal(await placeOf(), null, "dropped once the focus has left it");
    assert.deepEqual((await page.evaluate(() => window.__removed)).at(-1), { index: 5, connected: true });
  });

  test("showing another list replaces the rows made, short or long", async () => {
    const page = await openList(itemsOf(100000));
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 3));
    await frames(page, 3);

    await page.evaluate(() => window.__list.show([{ name: "a", height: 40 }, { name: "b", height: 40 }]));
    const short = await shownRows(page);
    assert.deepEqual(
      short.rows.map((r) => r.index),
      [0, 1],
    );
    assert.equal(short.spacers, 0);
    // Scrolling a short list changes nothing in it.
    await page.evaluate(() => window.scrollTo(0, 0));
    await frames(page, 2);
    assert.equal((await shownRows(page)).rows.length, 2);

    await page.evaluate((items) => window.__list.show(items), itemsOf(5000));
    await frames(page, 2);
    const long = await shownRows(page);
    assert.equal(long.rows[0].index, 0);
    assertRowsMeetAndFillTheView(long, "the new long list");
  });
});
