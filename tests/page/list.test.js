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
  return page.locator(".share-item").nth(rowIndex).locator(`button:text-is("${label}")`);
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

  test("refresh makes its button unusable while loading and replaces the whole list", async () => {
    const page = await env.openPage({ answers: { ...LOGGED_IN, list_shares: { ok: SHARES } } });
    await setAnswer(page, "list_shares", { hold: true });
    await page.click("#refresh-list-btn");
    assert.equal(await page.$eval("#refresh-list-btn", (b) => b.getAttribute("aria-disabled")), "true");
    await page.keyboard.press("Enter"); // the button keeps the focus, and a second press does nothing
    assert.equal((await calls(page, "list_shares")).length, 2);

    await settlePending(page, "list_shares", { ok: [SHARES[2], SHARES[0]] });
    assert.deepEqual((await rows(page)).map((r) => r.code), ["zz", "abc123"]);
    assert.deepEqual(await page.$eval("#refresh-list-btn", (b) => [b.disabled, b.getAttribute("aria-disabled")]), [false, null]);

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
    await page.locator(".share-item").last().locator('button:text-is("复制")').click();
    await page.waitForSelector(".toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://s.example/9999");
  });

  test("Tab goes through the rows' buttons in order, beyond the rows first made", async () => {
    const page = await openWithShares(many(5000));
    await page.locator(".share-item").first().locator('button:text-is("复制")').focus();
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

  // The later half's codes, 80 characters without spaces, wrap their rows onto more lines.
  const halfLong = (count) =>
    many(count).map((s, i) => (i < count / 2 ? s : { ...s, code: `long-${i}-`.padEnd(80, "x") }));
  const indexOfCode = (code) => Number(/-(\d+)/.exec(code)[1]);
  // The real window's web view does no scroll anchoring of its own; Chromium's is turned off too.
  const withoutScrollAnchoring = (page) =>
    page.addStyleTag({ content: "html, body, * { overflow-anchor: none !important; }" });
  const frames = async (page, count) => {
    for (let i = 0; i < count; i++) await nextFrame(page);
  };
  // The rows made, where the view shows them, and the list's extent in the view.
  function shownRows(page) {
    return page.evaluate(() => {
      const list = document.getElementById("share-list-container");
      const box = list.getBoundingClientRect();
      const rows = Array.from(list.querySelectorAll(".share-item"), (row) => {
        const { top, bottom } = row.getBoundingClientRect();
        return { code: row.querySelector(".share-code").textContent, top, bottom };
      });
      return { rows, listTop: box.top, listBottom: box.bottom, viewHeight: innerHeight };
    });
  }
  // Consecutive shares, each row starting where the one before ends, and rows (not a spacer's
  // blank) wherever the list is in view.
  function assertRowsMeetAndFillTheView({ rows, listTop, listBottom, viewHeight }, where) {
    assert.ok(rows.length > 0, `${where}: rows made`);
    const first = indexOfCode(rows[0].code);
    assert.deepEqual(
      rows.map((r) => indexOfCode(r.code)),
      rows.map((_, k) => first + k),
      `${where}: consecutive shares`,
    );
    for (let k = 1; k < rows.length; k++) {
      const step = rows[k].top - rows[k - 1].bottom;
      assert.ok(Math.abs(step) < 0.5, `${where}: ${rows[k].code} starts ${step}px after the row before ends`);
    }
    assert.ok(
      rows[0].top <= Math.max(listTop, 0) + 0.5,
      `${where}: the view's top shows ${rows[0].code} at ${rows[0].top}`,
    );
    const shownBottom = Math.min(listBottom, viewHeight);
    assert.ok(
      rows.at(-1).bottom >= shownBottom - 0.5,
      `${where}: rows end at ${rows.at(-1).bottom}, the view at ${shownBottom}`,
    );
  }

  test("rows of two heights: wherever the list is scrolled its rows meet, and at the end the last share ends the list, in view", async () => {
    const shares = halfLong(5000);
    const page = await openWithShares(shares);
    await withoutScrollAnchoring(page);
    for (const fraction of [0.1, 0.45, 0.5, 0.55, 0.8, 0.95, 0.3]) {
      await page.evaluate((f) => window.scrollTo(0, document.documentElement.scrollHeight * f), fraction);
      await frames(page, 3);
      assertRowsMeetAndFillTheView(await shownRows(page), `scrolled to ${fraction}`);
    }

    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await frames(page, 3);
    const end = await shownRows(page);
    assertRowsMeetAndFillTheView(end, "scrolled to the end");
    const last = end.rows.at(-1);
    assert.equal(last.code, shares.at(-1).code);
    assert.ok(
      Math.abs(last.bottom - end.listBottom) < 0.5,
      `the last row ends at ${last.bottom}, the list at ${end.listBottom}`,
    );
    assert.ok(last.top >= 0 && last.bottom <= end.viewHeight, `the last row is in view: ${last.top}..${last.bottom}`);
    const atPageEnd = await page.evaluate(
      () => scrollY + innerHeight >= document.documentElement.scrollHeight - 1,
    );
    assert.equal(atPageEnd, true, "the page stays scrolled to its end");
  });

  test("scrolling up through taller rows not made before, the rows in view move with the page and never jump", async () => {
    const page = await openWithShares(halfLong(5000));
    await withoutScrollAnchoring(page);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight * 0.8));
    await frames(page, 3);
    // 40 steps of 150px pass far more rows than are made beyond the view.
    for (let step = 0; step < 40; step++) {
      const before = await page.evaluate(() => {
        const rows = Array.from(document.querySelectorAll(".share-item"));
        const row = rows.find((r) => r.getBoundingClientRect().top >= 0);
        return { code: row.querySelector(".share-code").textContent, top: row.getBoundingClientRect().top };
      });
      await page.evaluate(() => window.scrollBy(0, -150));
      await frames(page, 3);
      const top = await page.evaluate((code) => {
        const row = Array.from(document.querySelectorAll(".share-item")).find(
          (r) => r.querySelector(".share-code").textContent === code,
        );
        return row ? row.getBoundingClientRect().top : null;
      }, before.code);
      assert.ok(
        top !== null && Math.abs(top - (before.top + 150)) < 1,
        `step ${step}: ${before.code} from ${before.top} to ${top}`,
      );
    }
    assertRowsMeetAndFillTheView(await shownRows(page), "after scrolling up");
  });

  test("a code of 80 characters without spaces wraps inside the card; short codes keep one line", async () => {
    const shares = halfLong(5000);
    const lists = [
      ["a long list", shares],
      ["a short list", [...shares.slice(0, 3), ...shares.slice(-3)]],
    ];
    for (const [what, list] of lists) {
      const page = await openWithShares(list);
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await frames(page, 3);
      const codes = await page.$$eval(".share-item", (rows) =>
        rows.map((row) => {
          const code = row.querySelector(".share-code");
          const text = document.createRange();
          text.selectNodeContents(code);
          const card = row.closest(".card").getBoundingClientRect();
          const list = row.parentElement.getBoundingClientRect();
          return {
            long: code.textContent.length === 80,
            lines: text.getClientRects().length,
            textInside: text.getBoundingClientRect().right <= list.right + 0.5,
            rowInside: row.getBoundingClientRect().right <= card.right,
          };
        }),
      );
      assert.ok(codes.some((c) => c.long), `${what}: a long code is shown`);
      for (const c of codes) {
        assert.deepEqual(
          { inside: c.textInside && c.rowInside, wraps: c.lines > 1 },
          { inside: true, wraps: c.long },
          `${what}: ${JSON.stringify(c)}`,
        );
      }
      const sideways = await page.evaluate(
        () => document.documentElement.scrollWidth > document.documentElement.clientWidth,
      );
      assert.equal(sideways, false, `${what}: the page never scrolls sideways`);
    }
  });

  test("a list of up to 200 shares is made whole, as a short list always was", async () => {
    const page = await openWithShares(many(200));
    assert.equal(await page.$$eval(".share-item", (rows) => rows.length), 200);
    assert.equal(await page.$$eval(".share-spacer", (s) => s.length), 0);
  });
});
