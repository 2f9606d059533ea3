"use strict";

// The injected bridge script as WebView2 runs it: calls, answers and events travel as web
// messages of JSON text through `window.chrome.webview`, and a drop hands the dropped files to the
// program before the page asks for their paths. A stand-in `chrome.webview` plays the program's
// side; the page is the real one where the page's own behaviour matters.

const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { chromium } = require("playwright-core");
const { BROWSER_ARGS, startServer } = require("./harness");

const BRIDGE_SCRIPT = fs.readFileSync(path.join(__dirname, "..", "..", "src", "shell", "bridge_script.js"), "utf8");

// What the runtime gives the page: postMessage / postMessageWithAdditionalObjects towards the
// program (recorded in __host.posted) and "message" events from it (sent with __host.send).
function installStandInWebView() {
  const target = new EventTarget();
  const host = { posted: [] };
  window.__host = host;
  host.send = (text) => target.dispatchEvent(new MessageEvent("message", { data: text }));
  window.chrome = {
    webview: {
      addEventListener: (...args) => target.addEventListener(...args),
      removeEventListener: (...args) => target.removeEventListener(...args),
      postMessage: (message) => host.posted.push({ message }),
      postMessageWithAdditionalObjects: (message, objects) =>
        host.posted.push({ message, files: Array.from(objects, (file) => file.name) }),
    },
  };
}

let server;
let origin;
let browser;
let page;

before(async () => {
  ({ server, origin } = await startServer({ "/blank.html": "<!doctype html><title>blank</title>" }));
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: BROWSER_ARGS });
  const context = await browser.newContext({ viewport: { width: 520, height: 680 } });
  page = await context.newPage();
  await page.addInitScript(installStandInWebView);
  await page.addInitScript(BRIDGE_SCRIPT);
});
after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

// The calls the page has posted so far, parsed.
const posted = () => page.evaluate(() => window.__host.posted.map((p) => ({ ...p, message: JSON.parse(p.message) })));
const answer = (text) => page.evaluate((text) => window.__host.send(text), text);
// The identity the shown document sends with its calls (it makes one to learn it).
const documentId = async () => {
  await page.evaluate(() => {
    window.__ZORV__.invoke("auth_status");  // left unanswered
  });
  return (await posted()).at(-1).message.doc;
};

describe("bridge over WebView2 web messages", () => {
  test("a call is posted as JSON text, and answers reach their own calls in any order", async () => {
    await page.goto(`${origin}/blank.html`);
    await page.evaluate(() => {
      window.results = [];
      const record = (label) => (p) =>
        p.then(
          (value) => window.results.push({ label, callId: p.callId, value, keys: value && Object.keys(value) }),
          (error) => window.results.push({ label, callId: p.callId, error }),
        );
      const keep = (label, p) => {
        record(label)(p);
        return p;
      };
      keep("status", window.__ZORV__.invoke("tunnel_status"));
      keep("start", window.__ZORV__.invoke("start_tunnel", { port: 8080 }));
      keep("open", window.__ZORV__.opener.open("https://example.com"));
    });
    const calls = (await posted()).map((p) => p.message);
    const doc = calls[0].doc;
    assert.match(doc, /^[0-9a-f]{32}$/);
    assert.deepEqual(calls, [
      { command: "tunnel_status", args: "{}", call: 1, doc },
      { command: "start_tunnel", args: '{"port":8080}', call: 2, doc },
      { command: "plugin:opener|open", args: '{"url":"https://example.com"}', call: 3, doc },
    ]);
    // Answers in another order than the calls; one for no call at all, one that is no JSON, and
    // one for the same number from another document.
    await answer(`{"call":3,"doc":"${doc}","ok":false,"error":"Not allowed to open url x"}`);
    await answer(`{"call":99,"doc":"${doc}","ok":true,"value":1}`);
    await answer("not json");
    await answer('{"call":1,"doc":"0123456789abcdef0123456789abcdef","ok":true,"value":"another document\'s"}');
    await answer('{"call":1,"ok":true,"value":"no document"}');
    await answer(`{"call":1,"doc":"${doc}","ok":true,"value":{"url":"https://b.example","code":"b"}}`);
    await answer(`{"call":2,"doc":"${doc}","ok":false,"error":"请先登录后再启动隧道"}`);
    await answer(`{"call":2,"doc":"${doc}","ok":true,"value":"answered twice"}`);
    await page.waitForFunction(() => window.results.length === 3);
    assert.deepEqual(await page.evaluate(() => window.results), [
      { label: "open", callId: 3, error: "Not allowed to open url x" },
      // The program's key order, not the alphabetical one.
      { label: "status", callId: 1, value: { url: "https://b.example", code: "b" }, keys: ["url", "code"] },
      { label: "start", callId: 2, error: "请先登录后再启动隧道" },
    ]);
  });

  test("events reach their listeners with the payload and the call's number until unsubscribed", async () => {
    await page.goto(`${origin}/blank.html`);
    const doc = await documentId();
    await page.evaluate(() => {
      window.heard = [];
      window.stop = window.__ZORV__.listen("upload-progress", (payload, call) =>
        window.heard.push({ keys: Object.keys(payload), payload, call }),
      );
      window.__ZORV__.listen("other", () => window.heard.push("other"));
    });
    await answer(`{"event":"upload-progress","call":4,"doc":"${doc}","payload":{"sent":10,"total":20}}`);
    // Of a call of another document, or of none.
    await answer('{"event":"upload-progress","call":4,"doc":"earlier","payload":{"sent":15,"total":99}}');
    await answer('{"event":"upload-progress","call":4,"payload":{"sent":16,"total":99}}');
    // An event of the whole program, not of a call: heard by whatever page is shown.
    await answer('{"event":"upload-progress","call":null,"payload":{"sent":0,"total":0}}');
    await page.evaluate(() => window.stop());
    await answer(`{"event":"upload-progress","call":4,"doc":"${doc}","payload":{"sent":20,"total":20}}`);
    assert.deepEqual(await page.evaluate(() => window.heard), [
      { keys: ["sent", "total"], payload: { sent: 10, total: 20 }, call: 4 },
      { keys: ["sent", "total"], payload: { sent: 0, total: 0 }, call: null },
    ]);
  });

  test("a cancel is posted with the call's number and document; numbers of no call made are not", async () => {
    await page.goto(`${origin}/blank.html`);
    const doc = await documentId();
    const call = await page.evaluate(() => {
      const upload = window.__ZORV__.invoke("create_file_share", { path: "C:\\big.bin" });
      for (const id of [upload.callId + 1, 0, -1, 1.5, "x", null, undefined]) window.__ZORV__.cancel(id);
      window.__ZORV__.cancel(upload.callId);
      return upload.callId;
    });
    const messages = (await posted()).map((p) => p.message);
    assert.deepEqual(messages.slice(-2), [
      { command: "create_file_share", args: '{"path":"C:\\\\big.bin"}', call, doc },
      { cancel: call, doc },
    ]);
  });

  test("a reloaded page hears nothing addressed to the document before it", async () => {
    await page.goto(`${origin}/blank.html`);
    const before = await documentId();
    await page.reload();
    await page.evaluate(() => {
      window.heard = [];
      window.__ZORV__.listen("upload-progress", (payload, call) => window.heard.push({ payload, call }));
      window.upload = window.__ZORV__.invoke("create_file_share", { path: "/new.bin" });
      window.upload.then((value) => window.heard.push({ value }));
    });
    const call = (await posted()).at(-1).message;
    assert.notEqual(call.doc, before);
    assert.equal(call.call, 1, "the reloaded page numbers its calls from 1 again, as the page before did");
    // The earlier document's upload, numbered 1 too, goes on reporting and then answers.
    await answer(`{"event":"upload-progress","call":1,"doc":"${before}","payload":{"sent":5,"total":900}}`);
    await answer(`{"call":1,"doc":"${before}","ok":true,"value":{"code":"OLD","url":"u","kind":"file"}}`);
    await answer(`{"event":"upload-progress","call":1,"doc":"${call.doc}","payload":{"sent":1,"total":3}}`);
    await answer(`{"call":1,"doc":"${call.doc}","ok":true,"value":{"code":"NEW","url":"u","kind":"file"}}`);
    await page.waitForFunction(() => window.heard.length === 2);
    assert.deepEqual(await page.evaluate(() => window.heard), [
      { payload: { sent: 1, total: 3 }, call: 1 },
      { value: { code: "NEW", url: "u", kind: "file" } },
    ]);
  });

  test("a dropped file reaches the program before the page asks for the drop's paths", async () => {
    await page.goto(`${origin}/index.html`);
    // The page starts by asking for the login state: logged in.
    await page.waitForFunction(() => window.__host.posted.length >= 1);
    const doc = (await posted())[0].message.doc;
    await answer(`{"call":1,"doc":"${doc}","ok":true,"value":"ada@example.com"}`);
    await page.waitForFunction(() => !document.getElementById("drop-zone").style.pointerEvents);
    const before = (await posted()).length;
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["hello"], "报告.txt", { type: "text/plain" }));
      const zone = document.getElementById("drop-zone");
      zone.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction((n) => window.__host.posted.length >= n + 2, before);
    const afterDrop = (await posted()).slice(before);
    assert.deepEqual(afterDrop[0], { message: { drop: true }, files: ["报告.txt"] });
    assert.equal(afterDrop[1].message.command, "plugin:drop|paths");
    // The program answers with the native path and, asked, says it is no folder; the page uploads it.
    await answer(JSON.stringify({ call: afterDrop[1].message.call, doc, ok: true, value: ["C:\\Users\\ada\\报告.txt"] }));
    await page.waitForFunction(() =>
      window.__host.posted.some((p) => JSON.parse(p.message).command === "describe_paths"),
    );
    const asked = (await posted()).find((p) => p.message.command === "describe_paths");
    assert.deepEqual(JSON.parse(asked.message.args), { paths: ["C:\\Users\\ada\\报告.txt"] });
    await answer(JSON.stringify({ call: asked.message.call, doc, ok: true, value: [{ name: "报告.txt", folder: false }] }));
    await page.waitForFunction(() =>
      window.__host.posted.some((p) => JSON.parse(p.message).command === "create_file_share"),
    );
    const upload = (await posted()).find((p) => p.message.command === "create_file_share");
    assert.deepEqual(JSON.parse(upload.message.args), { path: "C:\\Users\\ada\\报告.txt" });
  });

  test("a drop that carries no file still tells the program, so an earlier drop's files are forgotten", async () => {
    await page.goto(`${origin}/blank.html`);
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.setData("text/plain", "just text");
      document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    assert.deepEqual(await posted(), [{ message: { drop: true }, files: [] }]);
  });
});
