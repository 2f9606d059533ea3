"use strict";

// Shared helpers of the page tests: a loopback server for the page files with the window's
// content security policy (both as the program defines them), one headless Chromium per test file, and a scripted stand-in for
// the native bridge object that records every call and answers as each test tells it.

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { after, afterEach, before } = require("node:test");
const { chromium } = require("playwright-core");

const REPO_ROOT = path.resolve(__dirname, "..", "..");
const FRONTEND_DIR = path.join(REPO_ROOT, "frontend");
const ARTIFACTS_DIR = path.join(REPO_ROOT, "test-artifacts", "page");

// What the program itself defines: its content security policy and its page files with their
// types, written by the build (tests/definitions) and named by ctest.
function programDefinitions() {
  const file = process.env.ZORV_PROGRAM_DEFINITIONS;
  if (!file) {
    throw new Error(
      "ZORV_PROGRAM_DEFINITIONS is not set: run the page tests through ctest, or set it to " +
        "<build folder>/program_definitions.json",
    );
  }
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

const DEFINITIONS = programDefinitions();
const CSP = DEFINITIONS.content_security_policy;
// Each page file's path from the page root and the Content-Type it is served with.
const PAGE_FILES = new Map(DEFINITIONS.page_files.map((file) => [file.path, file.content_type]));
// A test's own pages are typed as the page file of the same extension is.
const TYPE_BY_EXTENSION = new Map(DEFINITIONS.page_files.map((file) => [path.extname(file.path), file.content_type]));

const BROWSER_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Serves the program's page files, plus any `extraPages` ({ "/name.html": html }) a test adds.
function startServer(extraPages = {}) {
  const server = http.createServer((req, res) => {
    const urlPath = new URL(req.url, "http://localhost").pathname;
    const name = urlPath === "/" ? "/index.html" : urlPath;
    let body = extraPages[name];
    if (body === undefined && PAGE_FILES.has(name)) {
      body = fs.readFileSync(path.join(FRONTEND_DIR, name));
    }
    if (body === undefined) {
      res.writeHead(404, { "Content-Security-Policy": CSP });
      res.end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": PAGE_FILES.get(name) || TYPE_BY_EXTENSION.get(path.extname(name)) || "application/octet-stream",
      "Content-Security-Policy": CSP,
      "Cache-Control": "no-store",
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ server, origin: `http://127.0.0.1:${port}` });
    });
  });
}

// Runs in the page before its own script. The page's setup comes in its address
// ("?setup=" JSON) so that one browser tab can serve many tests. `setup.answers` maps a call
// name (a command, or "dialog.open", "opener.open", "drop.paths", "clipboard.shareable",
// "launch.paths") to { ok: value },
// { err: text } or { hold: true }; held calls wait in __stub.pending until the test settles
// them. A call without an answer resolves with null.
function installBridgeStub() {
  const setup = JSON.parse(new URLSearchParams(location.search).get("setup") || "{}");
  const stub = {
    calls: [],
    answers: setup.answers || {},
    pending: [],
    announced: [],
    console: [],
    cspViolations: [],
    unhandledRejections: [],
  };
  window.__stub = stub;

  document.addEventListener("securitypolicyviolation", (e) => {
    stub.cspViolations.push(e.violatedDirective);
  });
  window.addEventListener("unhandledrejection", (e) => {
    stub.unhandledRejections.push(String(e.reason));
  });
  for (const level of ["log", "warn", "error"]) {
    const original = console[level].bind(console);
    console[level] = (...parts) => {
      stub.console.push({ level, text: parts.map(String).join(" ") });
      original(...parts);
    };
  }

  function call(name, args) {
    stub.calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    const answer = stub.answers[name] || { ok: null };
    if (answer.hold) {
      return new Promise((resolve, reject) => stub.pending.push({ name, resolve, reject }));
    }
    return "err" in answer ? Promise.reject(answer.err) : Promise.resolve(answer.ok);
  }

  // With `setup.withEvents`, the stub speaks like a shell with events: each call's promise has a
  // `callId` (its index in __stub.calls, from 1), `listen` subscribes, and a test sends events
  // with __stub.emit(name, payload, callId).
  const listeners = [];
  stub.emit = (name, payload, callId) => {
    for (const l of [...listeners]) if (l.name === name) l.callback(JSON.parse(JSON.stringify(payload)), callId);
  };
  stub.listenerCount = (name) => listeners.filter((l) => l.name === name).length;

  const bridge = {
    invoke: (command, args) => {
      const answer = call(command, args);
      if (setup.withEvents) Object.defineProperty(answer, "callId", { value: stub.calls.length });
      return answer;
    },
    dialog: Object.freeze({ open: (options) => call("dialog.open", options) }),
    // What the page has the shell say to a screen reader, kept apart from the calls.
    screenReader: Object.freeze({
      announce: (text) => {
        stub.announced.push(text);
        return Promise.resolve(null);
      },
    }),
    drop: Object.freeze({ paths: () => call("drop.paths") }),
    clipboard: Object.freeze({ shareable: () => call("clipboard.shareable") }),
  };
  if (setup.withEvents) {
    bridge.listen = (name, callback) => {
      const entry = { name, callback };
      listeners.push(entry);
      return () => {
        const at = listeners.indexOf(entry);
        if (at >= 0) listeners.splice(at, 1);
      };
    };
  }
  // With `setup.withCancel`, the stub can cancel calls too: each cancel is recorded as a call
  // named "cancel" with the call's id.
  // With `setup.withLaunch`, the stub hands over paths from outside ("launch.paths").
  if (setup.withLaunch) bridge.launch = Object.freeze({ paths: () => call("launch.paths") });
  if (setup.withCancel) bridge.cancel = (callId) => stub.calls.push({ name: "cancel", args: callId });
  if (!setup.withoutOpener) {
    bridge.opener = Object.freeze({ open: (url) => call("opener.open", url) });
  }
  // Records the new-window fallback instead of opening a window.
  window.open = (url, target) => {
    stub.calls.push({ name: "window.open", args: [url, target] });
    return null;
  };
  window.__ZORV__ = Object.freeze(bridge);
}

const DEFAULT_VIEWPORT = { width: 520, height: 680 };

// Launches one browser for the calling test file and serves the page; returns an object
// whose `openPage(setup)` loads the page with the stub installed.
function usePage(options = {}) {
  const env = { ownContexts: [] };

  async function newStubbedPage(fakeClock, deviceScaleFactor) {
    const context = await env.browser.newContext({ viewport: DEFAULT_VIEWPORT, deviceScaleFactor });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.origin });
    const page = await context.newPage();
    if (fakeClock) await page.clock.install();
    await page.addInitScript(installBridgeStub);
    return { context, page };
  }

  before(async () => {
    const { server, origin } = await startServer(options.extraPages);
    env.server = server;
    env.origin = origin;
    env.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: BROWSER_ARGS,
    });
  });
  afterEach(async () => {
    const own = env.ownContexts.splice(0);
    await Promise.all(own.map((context) => context.close().catch(() => {})));
  });
  after(async () => {
    await env.browser?.close();
    await new Promise((resolve) => env.server?.close(resolve));
  });

  // setup: { answers, withoutOpener, withEvents, withCancel, withLaunch, fakeClock, path, viewport,
  // deviceScaleFactor, media (for page.emulateMedia), waitForStartUp (default true) }.
  // Loading a page afresh resets everything the page and the stub hold, so tests share one
  // tab (opening a tab is the slow part); a fake clock cannot be taken back, and a tab's scale is
  // fixed, so a test that fakes time or scales the page gets a tab of its own.
  env.openPage = async (setup = {}) => {
    let page;
    if (setup.fakeClock || setup.deviceScaleFactor) {
      const own = await newStubbedPage(setup.fakeClock, setup.deviceScaleFactor);
      env.ownContexts.push(own.context);
      page = own.page;
    } else {
      env.shared ||= await newStubbedPage(false);
      page = env.shared.page;
    }
    await page.setViewportSize(setup.viewport || DEFAULT_VIEWPORT);
    // The system's settings as the page asks for them: as the test says, else none emulated.
    await page.emulateMedia({ forcedColors: null, contrast: null, reducedMotion: null, ...setup.media });
    const stubSetup = JSON.stringify({
      answers: setup.answers,
      withoutOpener: setup.withoutOpener,
      withEvents: setup.withEvents,
      withCancel: setup.withCancel,
      withLaunch: setup.withLaunch,
    });
    await page.goto(`${env.origin}${setup.path || "/index.html"}?setup=${encodeURIComponent(stubSetup)}`);
    if (setup.waitForStartUp !== false) await startUpDone(page);
    return page;
  };
  return env;
}

// Start-up ends with the list load; once it is called and nothing waits, the page is settled.
async function startUpDone(page) {
  await page.waitForFunction(
    () => window.__stub.calls.some((c) => c.name === "list_shares") && window.__stub.pending.length === 0,
  );
  await settle(page);
}

// Lets pending promise reactions run: two message-channel turns (not timers, which a test
// may have faked and paused).
async function settle(page) {
  await page.evaluate(async () => {
    for (let turn = 0; turn < 2; turn++) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
    }
  });
}

function setAnswer(page, name, answer) {
  return page.evaluate(([n, a]) => {
    window.__stub.answers[n] = a;
  }, [name, answer]);
}

function calls(page, name) {
  return page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);
}

function callNames(page) {
  return page.evaluate(() => window.__stub.calls.map((c) => c.name));
}

// Waits until a held call of `name` is pending, then settles it with { ok } or { err }.
async function settlePending(page, name, outcome) {
  await page.waitForFunction((n) => window.__stub.pending.some((p) => p.name === n), name);
  await page.evaluate(([n, o]) => {
    const stub = window.__stub;
    const index = stub.pending.findIndex((p) => p.name === n);
    const [held] = stub.pending.splice(index, 1);
    if ("err" in o) held.reject(o.err);
    else held.resolve(o.ok);
  }, [name, outcome]);
  await settle(page);
}

function toasts(page) {
  return page.$$eval("#toast-area > *", (nodes) =>
    nodes.map((n) => ({ className: n.className, text: n.textContent })),
  );
}

function inlineStyle(page, selector) {
  return page.$eval(selector, (el) => el.getAttribute("style") || "");
}

// The inline display value: what the page's markup and script set to show or hide an element.
function display(page, selector) {
  return page.$eval(selector, (el) => el.style.display);
}

const LOGGED_IN = { auth_status: { ok: "ada@example.com" } };
const LOGGED_OUT = { auth_status: { ok: null } };

// Answers shared by the accessibility and focus tests: a tunnel, a new share, an image of a QR
// code (a tiny stand-in), and a list of `count` shares.
const FIXTURES = {
  TUNNEL: { code: "k3x9", url: "https://k3x9.tunnel.example" },
  SHARE: { code: "K7Q2", url: "https://s.example/K7Q2", kind: "file" },
  QR_SVG:
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" width="29" height="29">' +
    '<rect width="29" height="29" fill="#fff"/><path d="M4 4h7v7h-7z" fill="#000"/></svg>',
  manyShares: (count) =>
    Array.from({ length: count }, (_, i) => ({ code: `code-${i}`, url: `https://s.example/${i}`, kind: "file" })),
};

function nextFrame(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

module.exports = {
  BROWSER_ARGS,
  startServer,
  ARTIFACTS_DIR,
  FIXTURES,
  LOGGED_IN,
  LOGGED_OUT,
  callNames,
  calls,
  display,
  inlineStyle,
  nextFrame,
  setAnswer,
  settle,
  settlePending,
  startUpDone,
  toasts,
  usePage,
};
