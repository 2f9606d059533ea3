"use strict";

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { LOGGED_IN, calls, callNames, setAnswer, settle, settlePending, toasts, usePage } = require("./harness");

const env = usePage();
const ARTIFACTS_DIR = path.join(__dirname, "..", "..", "test-artifacts", "page");

const SHARE = { code: "K7Q2", url: "https://s.example/K7Q2", kind: "file" };
const PATH = "/home/ada/报告 2026.pdf";
const NO_PATH_TOAST = "拖放文件需要文件的本地路径，请改用“选择文件”按钮";

function shareResult(page) {
  return page.evaluate(() => {
    const box = document.getElementById("share-result");
    return {
      display: box.style.display,
      direction: getComputedStyle(box).flexDirection,
      url: document.getElementById("share-url").textContent,
      code: document.getElementById("share-code").textContent,
    };
  });
}

function buttonState(page) {
  return page.$eval("#pick-file-btn", (b) => ({ disabled: b.disabled, html: b.innerHTML }));
}

// The pending share as the user sees it: shown or not, its names, whether 开始分享 can be pressed.
function pendingShown(page) {
  return page.evaluate(() => ({
    hidden: document.getElementById("pending-share").hidden,
    names: document.getElementById("pending-names").textContent,
    startDisabled: document.getElementById("pending-start-btn").disabled,
  }));
}

const IDLE_BUTTON = { disabled: false, html: "选择文件" };

describe("sharing a chosen file", () => {
  test("opens the dialog for one file; success shows the URL and pickup code", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, "dialog.open": { ok: PATH }, create_file_share: { hold: true } },
    });
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);

    assert.deepEqual(await calls(page, "dialog.open"), [
      { name: "dialog.open", args: { multiple: false, directory: false } },
    ]);
    const busy = await page.$eval("#pick-file-btn", (b) => ({
      unusable: b.getAttribute("aria-disabled"),
      first: b.firstChild.className,
      text: b.textContent,
    }));
    assert.deepEqual(busy, { unusable: "true", first: "spinner", text: " 上传中…" });
    await page.keyboard.press("Enter"); // the button keeps the focus; a second press opens no dialog
    assert.equal((await calls(page, "dialog.open")).length, 1);

    const listLoads = (await callNames(page)).filter((n) => n === "list_shares").length;
    await settlePending(page, "create_file_share", { ok: SHARE });

    assert.deepEqual(await calls(page, "create_file_share"), [{ name: "create_file_share", args: { path: PATH } }]);
    assert.deepEqual(await shareResult(page), {
      display: "flex",
      direction: "column",
      url: SHARE.url,
      code: "取件码：K7Q2",
    });
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "文件已分享" }]);
    assert.deepEqual(await buttonState(page), IDLE_BUTTON);
    // The list is not reloaded after an upload.
    assert.equal((await callNames(page)).filter((n) => n === "list_shares").length, listLoads);
  });

  test("a new upload hides the previous result; a failed one leaves it hidden", async () => {
    const error = "cannot read file: permission denied";
    const page = await env.openPage({
      answers: { ...LOGGED_IN, "dialog.open": { ok: PATH }, create_file_share: { ok: SHARE } },
    });
    await page.click("#pick-file-btn");
    await settle(page);
    assert.equal((await shareResult(page)).display, "flex");

    await setAnswer(page, "create_file_share", { hold: true });
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    assert.equal((await shareResult(page)).display, "none");

    await settlePending(page, "create_file_share", { err: error });
    assert.equal((await shareResult(page)).display, "none");
    assert.deepEqual((await toasts(page)).at(-1), { className: "toast toast-error", text: error });
    assert.deepEqual(await buttonState(page), IDLE_BUTTON);
  });

  const dialogOutcomes = [
    { name: "cancelled dialog does nothing", answer: { ok: null }, toast: [] },
    {
      name: "failed dialog shows its error",
      answer: { err: "dialog unavailable" },
      toast: [{ className: "toast toast-error", text: "dialog unavailable" }],
    },
  ];
  for (const { name, answer, toast } of dialogOutcomes) {
    test(name, async () => {
      const page = await env.openPage({ answers: { ...LOGGED_IN, "dialog.open": answer } });
      await page.click("#pick-file-btn");
      await settle(page);
      assert.deepEqual(await calls(page, "create_file_share"), []);
      assert.deepEqual(await toasts(page), toast);
      assert.equal((await shareResult(page)).display, "none");
      assert.deepEqual(await buttonState(page), IDLE_BUTTON);
    });
  }

  test("copying the new share's URL writes it to the clipboard", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, "dialog.open": { ok: PATH }, create_file_share: { ok: SHARE } },
    });
    await page.click("#pick-file-btn");
    await settle(page);
    await page.click("#share-copy-btn");
    await page.waitForFunction(() => document.querySelectorAll(".toast").length === 2);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SHARE.url);
    assert.deepEqual((await toasts(page)).at(-1), { className: "toast toast-ok", text: "已复制链接" });
  });
});

// Fires a drag event sequence on the drop zone with a synthetic transfer, as the web view
// would; returns whether the page cancelled each event.
function dragOntoZone(page, { events, file, filePath, text, uriList }) {
  return page.evaluate(
    ({ events, file, filePath, text, uriList }) => {
      const transfer = new DataTransfer();
      if (file) {
        const dropped = new File(["x"], "report.pdf");
        if (filePath) Object.defineProperty(dropped, "path", { value: filePath });
        transfer.items.add(dropped);
      }
      if (text) transfer.setData("text/plain", text);
      if (uriList !== undefined) transfer.setData("text/uri-list", uriList);
      const zone = document.getElementById("drop-zone");
      return events.map((type) => {
        const event = new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true });
        zone.dispatchEvent(event);
        return { type, cancelled: event.defaultPrevented, dragOver: zone.classList.contains("drag-over") };
      });
    },
    { events, file, filePath, text, uriList },
  );
}

// Chromium ignores dropEffect on a transfer made by script; this one keeps what handlers set,
// starting from "copy" (what the web view would offer for a file).
function installObservableTransfer(page) {
  return page.evaluate(() => {
    window.observableFileTransfer = () => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["x"], "a.txt"));
      let effect = "copy";
      Object.defineProperty(transfer, "dropEffect", { get: () => effect, set: (v) => { effect = v; } });
      return transfer;
    };
  });
}

describe("dropping a file", () => {
  test("a drag over the zone is accepted and highlights it; leaving or dropping clears it", async () => {
    const page = await env.openPage({ answers: LOGGED_IN });
    const left = await dragOntoZone(page, { events: ["dragenter", "dragover", "dragleave"], text: "x" });
    assert.deepEqual(left, [
      { type: "dragenter", cancelled: true, dragOver: true },
      { type: "dragover", cancelled: true, dragOver: true },
      { type: "dragleave", cancelled: false, dragOver: false },
    ]);
    const dropped = await dragOntoZone(page, { events: ["dragover", "drop"], text: "x" });
    assert.deepEqual(dropped[1], { type: "drop", cancelled: true, dragOver: false });
  });

  const drops = [
    {
      name: "a file carrying its native path is uploaded without asking the shell",
      drag: { file: true, filePath: "/tmp/a.txt" },
      shellPaths: { ok: ["/tmp/other.txt"] },
      uploaded: "/tmp/a.txt",
      askedShell: false,
      toast: "文件已分享",
    },
    {
      name: "a file without a path is uploaded with the path the shell reports",
      drag: { file: true },
      shellPaths: { ok: [PATH] },
      uploaded: PATH,
      askedShell: true,
      toast: "文件已分享",
    },
    {
      name: "several paths from the shell go up together as one archive",
      drag: { file: true },
      shellPaths: { ok: [PATH, "/tmp/second.txt"] },
      bundled: [PATH, "/tmp/second.txt"],
      askedShell: true,
      toast: "文件已分享",
    },
    {
      name: "a folder goes up as an archive of its own",
      drag: { uriList: "file:///tmp/photos" },
      shellPaths: { ok: ["/tmp/photos"] },
      described: { ok: [{ name: "photos", folder: true }] },
      bundled: ["/tmp/photos"],
      askedShell: true,
      toast: "文件已分享",
    },
    {
      name: "a path whose kind the program cannot tell goes up as a file",
      drag: { uriList: "file:///tmp/report.pdf" },
      shellPaths: { ok: [PATH] },
      described: { err: "internal error: unknown fault" },
      uploaded: PATH,
      askedShell: true,
      toast: "文件已分享",
    },
    {
      name: "a file whose path nobody knows gives the no-native-path toast",
      drag: { file: true },
      shellPaths: { ok: [] },
      uploaded: null,
      askedShell: true,
      toast: NO_PATH_TOAST,
    },
    {
      name: "a failed path query counts as no path",
      drag: { file: true },
      shellPaths: { err: "no drop" },
      uploaded: null,
      askedShell: true,
      toast: NO_PATH_TOAST,
    },
    {
      name: "a file the web view delivers only as its address is uploaded with the shell's path",
      drag: { uriList: "file:///tmp/report.pdf" },
      shellPaths: { ok: [PATH] },
      uploaded: PATH,
      askedShell: true,
      toast: "文件已分享",
    },
    {
      name: "a dropped web link names no local file: nothing happens and the shell is not asked",
      drag: { uriList: "https://example.com/page\r\nhttps://example.com/other" },
      shellPaths: { ok: [] },
      uploaded: null,
      askedShell: false,
      toast: null,
    },
    {
      name: "a file address whose native path nobody knows gives the no-native-path toast",
      drag: { uriList: "# a comment line\r\nfile:///tmp/report.pdf" },
      shellPaths: { ok: [] },
      uploaded: null,
      askedShell: true,
      toast: NO_PATH_TOAST,
    },
    {
      name: "an address list the page cannot read is uploaded with the shell's path",
      drag: { uriList: "" },
      shellPaths: { ok: [PATH] },
      uploaded: PATH,
      askedShell: true,
      toast: "文件已分享",
    },
    {
      name: "an address list the page cannot read, with no path from the shell, does nothing",
      drag: { uriList: "" },
      shellPaths: { ok: [] },
      uploaded: null,
      askedShell: true,
      toast: null,
    },
    {
      name: "dropped text without a file does nothing and never asks the shell for paths",
      drag: { text: "hello" },
      shellPaths: { ok: [PATH] },
      uploaded: null,
      askedShell: false,
      toast: null,
    },
  ];
  for (const { name, drag, shellPaths, described, uploaded, bundled, askedShell, toast } of drops) {
    test(name, async () => {
      const page = await env.openPage({
        answers: {
          ...LOGGED_IN,
          "drop.paths": shellPaths,
          describe_paths: described || { ok: [{ name: "x", folder: false }] },
          create_file_share: { ok: SHARE },
          create_bundle_share: { ok: SHARE },
        },
      });
      await dragOntoZone(page, { events: ["dragover", "drop"], ...drag });
      await settle(page);
      const uploads = (await calls(page, "create_file_share")).map((c) => c.args.path);
      assert.deepEqual(uploads, uploaded ? [uploaded] : []);
      const bundles = (await calls(page, "create_bundle_share")).map((c) => c.args.paths);
      assert.deepEqual(bundles, bundled ? [bundled] : []);
      assert.equal((await calls(page, "drop.paths")).length > 0, askedShell);
      assert.deepEqual(
        (await toasts(page)).map((t) => t.text),
        toast ? [toast] : [],
      );
    });
  }

  test("beside the zone, a drag that another handler already accepted is left alone", async () => {
    const page = await env.openPage({ answers: LOGGED_IN });
    await installObservableTransfer(page);
    const outcome = await page.evaluate(() => {
      document.addEventListener("dragover", (e) => {
        e.preventDefault();
        e.dataTransfer.dropEffect = "link";
      }, true);
      const transfer = window.observableFileTransfer();
      const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
      document.querySelector("header").dispatchEvent(over);
      return transfer.dropEffect;
    });
    assert.equal(outcome, "link");
  });

  test("while logged out the zone takes no pointer events, so a drag neither highlights nor uploads", async () => {
    const page = await env.openPage({ answers: { auth_status: { ok: null }, "drop.paths": { ok: [PATH] } } });
    await installObservableTransfer(page);
    const hit = await page.evaluate(() => {
      const zone = document.getElementById("drop-zone");
      const box = zone.getBoundingClientRect();
      const target = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
      // What a real drag would hit instead; the page refuses a drop there.
      const transfer = window.observableFileTransfer();
      const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
      target.dispatchEvent(over);
      const drop = new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true });
      target.dispatchEvent(drop);
      return {
        hitsZone: zone.contains(target),
        dropEffect: transfer.dropEffect,
        dropCancelled: drop.defaultPrevented,
        highlighted: zone.classList.contains("drag-over"),
      };
    });
    assert.deepEqual(hit, { hitsZone: false, dropEffect: "none", dropCancelled: true, highlighted: false });
    await settle(page);
    assert.deepEqual(await calls(page, "create_file_share"), []);
    assert.deepEqual(await toasts(page), []);
  });
});

describe("upload progress", () => {
  function bar(page) {
    return page.evaluate(() => {
      const p = document.getElementById("share-progress");
      return { hidden: p.hidden, value: p.value, max: p.max, label: p.getAttribute("aria-valuetext") };
    });
  }
  const UPLOADING = { ...LOGGED_IN, "dialog.open": { ok: PATH }, create_file_share: { hold: true } };

  async function startUpload(page) {
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    return page.evaluate(() => window.__stub.calls.findIndex((c) => c.name === "create_file_share") + 1);
  }

  test("the bar sits between the choose-file button and the drop zone, hidden while nothing uploads", async () => {
    const page = await env.openPage({ answers: LOGGED_IN, withEvents: true });
    assert.deepEqual(await bar(page), { hidden: true, value: 0, max: 1, label: null });
    const order = await page.evaluate(() => {
      const ids = ["pick-file-btn", "share-progress", "drop-zone"].map((id) => document.getElementById(id));
      const follows = (a, b) => Boolean(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
      return [follows(ids[0], ids[1]), follows(ids[1], ids[2]), ids[1].closest(".card") === ids[2].closest(".card")];
    });
    assert.deepEqual(order, [true, true, true]);
  });

  test("the bar follows its own upload's reports and goes when the upload succeeds", async () => {
    const page = await env.openPage({ answers: UPLOADING, withEvents: true });
    const call = await startUpload(page);
    assert.deepEqual(await bar(page), { hidden: false, value: 0, max: 1, label: "0%" });
    await page.evaluate((id) => window.__stub.emit("upload-progress", { sent: 50, total: 200 }, id), call);
    assert.deepEqual(await bar(page), { hidden: false, value: 50, max: 200, label: "25%" });
    // Another call's reports and other events are not this upload's.
    await page.evaluate((id) => {
      window.__stub.emit("upload-progress", { sent: 190, total: 200 }, id + 1);
      window.__stub.emit("something-else", { sent: 190, total: 200 }, id);
    }, call);
    assert.equal((await bar(page)).value, 50);
    await page.evaluate((id) => window.__stub.emit("upload-progress", { sent: 200, total: 200 }, id), call);
    assert.deepEqual(await bar(page), { hidden: false, value: 200, max: 200, label: "100%" });
    const busy = await page.$eval("#pick-file-btn", (b) => b.textContent);
    assert.equal(busy, " 上传中…");

    await settlePending(page, "create_file_share", { ok: SHARE });
    assert.equal((await bar(page)).hidden, true);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "文件已分享" }]);
    assert.equal(await page.evaluate(() => window.__stub.listenerCount("upload-progress")), 0);
  });

  test("the bar goes when the upload fails, and the error toast is as before", async () => {
    const page = await env.openPage({ answers: UPLOADING, withEvents: true });
    const call = await startUpload(page);
    await page.evaluate((id) => window.__stub.emit("upload-progress", { sent: 1, total: 3 }, id), call);
    assert.equal((await bar(page)).label, "33%");
    await settlePending(page, "create_file_share", { err: "network error: boom" });
    assert.equal((await bar(page)).hidden, true);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-error", text: "network error: boom" }]);
    assert.equal(await page.evaluate(() => window.__stub.listenerCount("upload-progress")), 0);
  });

  test("a zero-byte file fills the bar when its report comes", async () => {
    const page = await env.openPage({ answers: UPLOADING, withEvents: true });
    const call = await startUpload(page);
    await page.evaluate((id) => window.__stub.emit("upload-progress", { sent: 0, total: 0 }, id), call);
    assert.deepEqual(await bar(page), { hidden: false, value: 1, max: 1, label: "100%" });
  });

  function cancelRow(page) {
    return page.evaluate(() => {
      const row = document.getElementById("share-progress-row");
      const button = document.getElementById("share-cancel-btn");
      const bar = document.getElementById("share-progress").getBoundingClientRect();
      const box = button.getBoundingClientRect();
      return {
        rowShown: !row.hidden,
        button: button.hidden ? null : { text: button.textContent, className: button.className },
        besideTheBar: !button.hidden && box.left >= bar.right && Math.abs((box.top + box.bottom) / 2 - (bar.top + bar.bottom) / 2) < 2,
        disabled: button.disabled,
      };
    });
  }

  test("with a shell that can cancel, 取消 sits beside the bar and cancels the running upload", async () => {
    const page = await env.openPage({ answers: UPLOADING, withEvents: true, withCancel: true });
    assert.equal((await cancelRow(page)).rowShown, false);
    const call = await startUpload(page);
    assert.deepEqual(await cancelRow(page), {
      rowShown: true,
      button: { text: "取消", className: "btn btn-ghost btn-sm" },
      besideTheBar: true,
      disabled: false,
    });
    await page.focus("#share-cancel-btn");
    await page.keyboard.press("Enter");
    assert.deepEqual(await calls(page, "cancel"), [{ name: "cancel", args: call }]);
    assert.equal((await cancelRow(page)).disabled, true, "one cancel per upload");

    await settlePending(page, "create_file_share", { err: "upload cancelled" });
    assert.deepEqual(await toasts(page), [{ className: "toast toast-info", text: "已取消上传" }]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pick-file-btn", "the focus is not lost");
    assert.equal((await bar(page)).hidden, true);
    assert.equal((await cancelRow(page)).rowShown, false);
    assert.deepEqual(await buttonState(page), IDLE_BUTTON);
    assert.equal((await shareResult(page)).display, "none");
  });

  test("a cancel that comes too late leaves the upload's share shown as usual", async () => {
    const page = await env.openPage({ answers: UPLOADING, withEvents: true, withCancel: true });
    const call = await startUpload(page);
    await page.evaluate((id) => window.__stub.emit("upload-progress", { sent: 200, total: 200 }, id), call);
    await page.click("#share-cancel-btn");
    await settlePending(page, "create_file_share", { ok: SHARE });
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "文件已分享" }]);
    assert.equal((await shareResult(page)).display, "flex");
    assert.equal((await cancelRow(page)).rowShown, false);
  });

  test("a shell that cannot cancel shows the bar alone", async () => {
    const page = await env.openPage({ answers: UPLOADING, withEvents: true });
    await startUpload(page);
    const row = await cancelRow(page);
    assert.equal(row.rowShown, true);
    assert.equal(row.button, null);
    assert.equal((await bar(page)).hidden, false);
  });

  test("a shell without events still uploads, and the bar never shows", async () => {
    const page = await env.openPage({ answers: UPLOADING });
    await startUpload(page);
    assert.equal((await bar(page)).hidden, true);
    await settlePending(page, "create_file_share", { ok: SHARE });
    assert.equal((await bar(page)).hidden, true);
    assert.deepEqual(await toasts(page), [{ className: "toast toast-ok", text: "文件已分享" }]);
  });
});

describe("a pending share", () => {
  const ITEMS = [
    { name: "假期", folder: true, size: 3 * 1024 * 1024 },
    { name: "a.txt", folder: false, size: 512 },
  ];

  function pendingState(page) {
    return page.evaluate(() => ({
      hidden: document.getElementById("pending-share").hidden,
      names: document.getElementById("pending-names").textContent,
      size: document.getElementById("pending-size").textContent,
      startDisabled: document.getElementById("pending-start-btn").disabled,
    }));
  }

  // A chosen file held uploading, then `paths` dropped while it runs.
  async function dropWhileUploading(paths, items) {
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        "dialog.open": { ok: PATH },
        create_file_share: { hold: true },
        "drop.paths": { ok: paths },
        describe_paths: { ok: items },
        create_bundle_share: { ok: SHARE },
      },
      withEvents: true,
      withCancel: true,
    });
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    await dragOntoZone(page, { events: ["dragover", "drop"], file: true });
    await page.waitForFunction(() => !document.getElementById("pending-share").hidden);
    return page;
  }

  test("what is dropped while an upload runs waits, and starts only on the user's click once that upload ended", async () => {
    const page = await dropWhileUploading(["/tmp/假期", "/tmp/a.txt"], ITEMS);
    assert.deepEqual(await pendingState(page), {
      hidden: false,
      names: "假期、a.txt",
      size: "3.0 MB",
      startDisabled: true,
    });
    // The running upload keeps its bar and its cancel; nothing else was sent.
    assert.equal(await page.$eval("#share-cancel-btn", (b) => b.hidden), false);
    assert.deepEqual(await calls(page, "create_bundle_share"), []);
    assert.equal((await calls(page, "create_file_share")).length, 1);

    await settlePending(page, "create_file_share", { ok: SHARE });
    await page.waitForFunction(() => !document.getElementById("pending-start-btn").disabled);
    assert.deepEqual(await calls(page, "create_bundle_share"), []);
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_bundle_share")).map((c) => c.args), [
      { paths: ["/tmp/假期", "/tmp/a.txt"] },
    ]);
    assert.equal((await pendingState(page)).hidden, true);
  });

  test("a single pending file goes up as itself; cancel clears a pending share and sends nothing", async () => {
    const page = await dropWhileUploading(["/tmp/a.txt"], [ITEMS[1]]);
    assert.deepEqual(await pendingState(page), { hidden: false, names: "a.txt", size: "512 B", startDisabled: true });
    await settlePending(page, "create_file_share", { ok: SHARE });
    await page.waitForFunction(() => !document.getElementById("pending-start-btn").disabled);
    await setAnswer(page, "create_file_share", { ok: SHARE });
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_file_share")).map((c) => c.args.path), [PATH, "/tmp/a.txt"]);

    await setAnswer(page, "create_file_share", { hold: true });
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    await dragOntoZone(page, { events: ["dragover", "drop"], file: true });
    await page.waitForFunction(() => !document.getElementById("pending-share").hidden);
    await page.click("#pending-cancel-btn");
    assert.equal((await pendingState(page)).hidden, true);
    await settlePending(page, "create_file_share", { ok: SHARE });
    await settle(page);
    assert.equal((await calls(page, "create_file_share")).length, 3);
    assert.deepEqual(await calls(page, "create_bundle_share"), []);
  });

  test("the names show the first five and then how many in all; a new pending share replaces the last", async () => {
    const paths = ["a", "b", "c", "d", "e", "f", "g"].map((n) => `/tmp/${n}`);
    const items = paths.map((p, i) => ({ name: p.slice(5), folder: false, size: 1024 * (i + 1) }));
    const page = await dropWhileUploading(paths, items);
    assert.deepEqual(await pendingState(page), {
      hidden: false,
      names: "a、b、c、d、e 等 7 项",
      size: "28.0 KB",
      startDisabled: true,
    });
    await settlePending(page, "create_file_share", { ok: SHARE });
    await page.waitForFunction(() => !document.getElementById("pending-start-btn").disabled);
    await page.waitForTimeout(400); // the start button's fade-in ends
    fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS_DIR, "pending-share.png"), fullPage: true });
    await setAnswer(page, "create_file_share", { hold: true });
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);
    await setAnswer(page, "drop.paths", { ok: ["/tmp/z"] });
    await setAnswer(page, "describe_paths", { ok: [{ name: "z", folder: false, size: 1 }] });
    await dragOntoZone(page, { events: ["dragover", "drop"], file: true });
    await page.waitForFunction(() => document.getElementById("pending-names").textContent === "z");
    assert.equal((await pendingState(page)).size, "1 B");
  });
});

describe("pasting to share", () => {
  const SHOT = "/run/user/1000/zorv/截图-20261217-213000.png";

  async function paste(page) {
    await page.focus("body");
    await page.keyboard.press("Control+V");
    await settle(page);
  }

  test("files copied in a file manager become a pending share that goes up on 开始分享", async () => {
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        "clipboard.shareable": { ok: { kind: "files", paths: ["/tmp/a.txt", "/tmp/b.txt"] } },
        describe_paths: { ok: [{ name: "a.txt", folder: false, size: 1 }, { name: "b.txt", folder: false, size: 2 }] },
        create_bundle_share: { ok: SHARE },
      },
    });
    await paste(page);
    assert.deepEqual(await pendingShown(page), { hidden: false, names: "a.txt、b.txt", startDisabled: false });
    assert.deepEqual(await calls(page, "create_bundle_share"), []);
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_bundle_share")).map((c) => c.args.paths), [["/tmp/a.txt", "/tmp/b.txt"]]);
    assert.deepEqual(await calls(page, "discard_pasted_image"), []);
  });

  test("a pasted picture's file is discarded once its share ends, uploaded or cleared", async () => {
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        "clipboard.shareable": { ok: { kind: "image", path: SHOT } },
        describe_paths: { ok: [{ name: "截图-20261217-213000.png", folder: false, size: 2048 }] },
        create_file_share: { ok: SHARE },
      },
    });
    await paste(page);
    assert.deepEqual(await pendingShown(page), { hidden: false, names: "截图-20261217-213000.png", startDisabled: false });
    await page.click("#pending-cancel-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "discard_pasted_image")).map((c) => c.args.path), [SHOT]);

    await paste(page);
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_file_share")).map((c) => c.args.path), [SHOT]);
    assert.deepEqual((await calls(page, "discard_pasted_image")).map((c) => c.args.path), [SHOT, SHOT]);
    assert.equal((await shareResult(page)).url, SHARE.url);
  });

  test("nothing to share says so; the text fields keep their own paste; logged out the share waits", async () => {
    const page = await env.openPage({
      answers: { ...LOGGED_IN, "clipboard.shareable": { ok: { kind: "none" } } },
    });
    await paste(page);
    assert.deepEqual((await toasts(page)).map((t) => t.text), ["剪贴板中没有可分享的文件或图片"]);
    await page.focus("#port-input");
    await page.keyboard.press("Control+V");
    await settle(page);
    assert.equal((await calls(page, "clipboard.shareable")).length, 1);

    const loggedOut = await env.openPage({
      answers: {
        auth_status: { ok: null },
        "clipboard.shareable": { ok: { kind: "files", paths: ["/tmp/a.txt"] } },
        describe_paths: { ok: [{ name: "a.txt", folder: false, size: 1 }] },
      },
    });
    await paste(loggedOut);
    assert.deepEqual(await pendingShown(loggedOut), { hidden: false, names: "a.txt", startDisabled: true });
  });
});

describe("paths handed over from outside", () => {
  const ITEMS = [
    { name: "a.txt", folder: false, size: 1 },
    { name: "照片", folder: true, size: 2048 },
  ];

  test("those of the command line wait as the pending share when the page loads, logged out with 开始分享 off", async () => {
    const page = await env.openPage({
      answers: {
        auth_status: { ok: null },
        "launch.paths": { ok: ["/tmp/a.txt", "/tmp/照片"] },
        describe_paths: { ok: ITEMS },
      },
      withLaunch: true,
      withEvents: true,
    });
    await page.waitForFunction(() => !document.getElementById("pending-share").hidden);
    assert.deepEqual(await pendingShown(page), { hidden: false, names: "a.txt、照片", startDisabled: true });
    assert.deepEqual((await calls(page, "describe_paths")).map((c) => c.args), [{ paths: ["/tmp/a.txt", "/tmp/照片"] }]);
    assert.ok(await page.$("#login-hint"));
    // Taken once: nothing is asked again until the program says more arrived.
    assert.equal((await calls(page, "launch.paths")).length, 1);
  });

  test("a later start's paths arrive by event, beside a running upload, and start once it ends", async () => {
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        "dialog.open": { ok: PATH },
        create_file_share: { hold: true },
        "launch.paths": { ok: [] },
        describe_paths: { ok: ITEMS },
        create_bundle_share: { ok: SHARE },
      },
      withLaunch: true,
      withEvents: true,
      withCancel: true,
    });
    await settle(page);
    assert.equal((await pendingShown(page)).hidden, true);
    await page.click("#pick-file-btn");
    await page.waitForFunction(() => window.__stub.pending.length === 1);

    await setAnswer(page, "launch.paths", { ok: ["/tmp/a.txt", "/tmp/照片"] });
    await page.evaluate(() => window.__stub.emit("paths-arrived", null, null));
    await page.waitForFunction(() => !document.getElementById("pending-share").hidden);
    assert.deepEqual(await pendingShown(page), { hidden: false, names: "a.txt、照片", startDisabled: true });
    // The running upload keeps its bar and its cancel.
    assert.equal(await page.$eval("#share-cancel-btn", (b) => b.hidden), false);

    await settlePending(page, "create_file_share", { ok: SHARE });
    await page.waitForFunction(() => !document.getElementById("pending-start-btn").disabled);
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_bundle_share")).map((c) => c.args), [{ paths: ["/tmp/a.txt", "/tmp/照片"] }]);
  });

  test("what cannot be read is told at once; the rest waits under the paths the program made of them", async () => {
    const refusal = "cannot read file: /tmp/gone.txt: No such file or directory (os error 2)";
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        "launch.paths": { ok: ["/tmp/gone.txt", "/tmp/x/../a.txt", "file://otherhost/a/secret.txt"] },
        describe_paths: {
          ok: [
            { name: "gone.txt", folder: false, size: 0, path: "/tmp/gone.txt", problem: refusal, left_out: 0 },
            { name: "a.txt", folder: false, size: 1, path: "/tmp/a.txt", problem: null, left_out: 0 },
            {
              name: "secret.txt",
              folder: false,
              size: 0,
              path: "file://otherhost/a/secret.txt",
              problem: "not a local file: file://otherhost/a/secret.txt",
              left_out: 0,
            },
          ],
        },
        create_file_share: { ok: SHARE },
      },
      withLaunch: true,
      withEvents: true,
    });
    await page.waitForFunction(() => document.querySelector(".toast-error"));
    assert.deepEqual((await toasts(page)).map((t) => t.text), [refusal + " (and 1 more that cannot be read)"]);
    await page.waitForFunction(() => !document.getElementById("pending-share").hidden);
    assert.deepEqual(await pendingShown(page), { hidden: false, names: "a.txt", startDisabled: false });
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_file_share")).map((c) => c.args), [{ path: "/tmp/a.txt" }]);
  });

  test("nothing readable makes no pending share; a folder with links left out says how many", async () => {
    const refusal = "cannot read folder: /tmp/locked: Permission denied (os error 13)";
    const page = await env.openPage({
      answers: {
        ...LOGGED_IN,
        "launch.paths": { ok: ["/tmp/locked"] },
        describe_paths: { ok: [{ name: "locked", folder: true, size: 0, path: "/tmp/locked", problem: refusal, left_out: 0 }] },
        create_bundle_share: { ok: { ...SHARE, left_out: 2 } },
      },
      withLaunch: true,
      withEvents: true,
    });
    await page.waitForFunction(() => document.querySelector(".toast-error"));
    assert.deepEqual((await toasts(page)).map((t) => t.text), [refusal]);
    assert.equal((await pendingShown(page)).hidden, true);

    await setAnswer(page, "launch.paths", { ok: ["/tmp/photos"] });
    await setAnswer(page, "describe_paths", {
      ok: [{ name: "photos", folder: true, size: 2048, path: "/tmp/photos", problem: null, left_out: 2 }],
    });
    await page.evaluate(() => window.__stub.emit("paths-arrived", null, null));
    await page.waitForFunction(() => !document.getElementById("pending-share").hidden);
    assert.equal(await page.$eval("#pending-size", (e) => e.textContent), "2.0 KB · 2 项不会分享（链接或特殊文件）");
    await page.click("#pending-start-btn");
    await settle(page);
    assert.deepEqual((await calls(page, "create_bundle_share")).map((c) => c.args), [{ paths: ["/tmp/photos"] }]);
    assert.ok((await toasts(page)).some((t) => t.text === "文件已分享（2 项未包含：链接或特殊文件）"));
  });
});
