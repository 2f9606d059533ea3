"use strict";

// The desktop page's script: asks the native side for the login, tunnel and share state,
// gates the controls on the login, and runs the login, tunnel, upload and list flows.
// Everything goes through the bridge object the shell injects before this script runs.

// The share list: a long list is made a window at a time. The rows in view and a few on either
// side sit between two spacers (the stylesheet's "share-spacer") that stand for the rows above and
// below, and the window follows the scrolling. Building, laying out and keeping a row for each of
// thousands of shares would freeze the page. Most rows have one height, but a long code wraps its
// row onto more lines: every row made is measured once, and the spacers stand for the measured
// heights where known and the usual height elsewhere. A list of up to WHOLE_LIST_ROWS is made
// whole.
//
// Makes such a list in `container`: `createRow(item, index, count)` makes the row of item `index`
// of `count` (and, called with the item alone, a sample row that is only measured); `rowHeight` is
// the usual row's height until one is measured; `beforeRowRemoved(row)` hears of each row the
// window drops. It stands outside the page's closure so that the page tests can drive a list of
// their own with it.
function createLongList(container, { createRow, rowHeight = 40, beforeRowRemoved = () => {} }) {
  const WHOLE_LIST_ROWS = 200;
  const OVERSCAN_ROWS = 20;
  const w = {
    items: [],
    rowHeight, // the usual row's height, until one is measured
    heights: null, // the rows' measured heights (createRowHeights)
    width: 0, // the list's width when they were measured
    first: 0, // the rows made: items[first..last]
    last: -1,
    rows: new Map(), // index -> row element
    pinned: null, // { index, row }: a row out of the window kept while it has the focus
    gap: null, // the spacer between the pinned row and the window
    above: null,
    below: null,
    scheduled: false,
  };

  function createSpacer() {
    const spacer = document.createElement("div");
    spacer.className = "share-spacer";
    spacer.setAttribute("aria-hidden", "true");
    return spacer;
  }

  // The measured heights of a long list's rows, NaN where a row was never made. Two Fenwick trees,
  // the sum of the measured heights and how many there are, give the top of a row and the row at
  // a height in a few steps, for a list of 100,000 as for one of 300.
  function createRowHeights(count) {
    return {
      count,
      known: new Float64Array(count).fill(NaN),
      sums: new Float64Array(count + 1),
      counts: new Int32Array(count + 1),
    };
  }

  // A row is measured once, the first time it is made (at another width, all are measured anew).
  function recordRowHeight(heights, index, height) {
    heights.known[index] = height;
    for (let i = index + 1; i <= heights.count; i += i & -i) {
      heights.sums[i] += height;
      heights.counts[i] += 1;
    }
  }

  // How far the top of row `index` is below the list's top (index = count: the list's height).
  function rowTop(index) {
    const { heights, rowHeight } = w;
    let sum = 0;
    let measured = 0;
    for (let i = index; i > 0; i -= i & -i) {
      sum += heights.sums[i];
      measured += heights.counts[i];
    }
    return sum + (index - measured) * rowHeight;
  }

  // The row at `y` below the list's top; the first or the last row beyond the list's ends.
  function rowAt(y) {
    const { heights, rowHeight } = w;
    let index = 0;
    let top = 0;
    for (let step = 2 ** Math.floor(Math.log2(heights.count)); step >= 1; step /= 2) {
      const next = index + step;
      if (next > heights.count) continue;
      const span = heights.sums[next] + (step - heights.counts[next]) * rowHeight;
      if (top + span <= y) {
        index = next;
        top += span;
      }
    }
    return Math.min(index, heights.count - 1);
  }

  // Replaces the rows shown with those of `items` (an array).
  function show(items) {
    w.items = [];
    w.rows.clear();
    w.pinned = null;
    if (items.length <= WHOLE_LIST_ROWS) {
      container.replaceChildren(...items.map((item, i) => createRow(item, i, items.length)));
      return;
    }
    // The new list is laid out once, in its final form: were the page laid out in between with
    // a shorter list, or with an element placed out of the flow, the engine would repaint the
    // whole window, every card's shadow included. The list does not move, so where it starts is
    // read while the old one is still in place.
    const viewTop = -container.getBoundingClientRect().top;
    w.above = createSpacer();
    w.below = createSpacer();
    w.items = items;
    w.heights = createRowHeights(items.length);
    w.first = 0;
    w.last = -1;
    container.replaceChildren(w.above, w.below);
    updateWindow(viewTop);
  }

  // The usual row's height, from a hidden sample row of `item` laid out in the list, unless a
  // long list is shown already (its rows tell).
  function learnRowHeight(item) {
    const height = measureRowHeight(item);
    if (height > 0 && w.items.length === 0) w.rowHeight = height;
  }

  // Rows share one height: a code, a URL cut to one line and a kind, beside their buttons. A
  // hidden sample row is measured in the list, with something after it as a row in a list has.
  function measureRowHeight(item) {
    const row = createRow(item);
    const after = document.createElement("div");
    for (const node of [row, after]) {
      node.setAttribute("aria-hidden", "true");
      node.style.visibility = "hidden";
    }
    container.append(row, after);
    const height = row.getBoundingClientRect().height;
    row.remove();
    after.remove();
    return height;
  }

  // Makes the rows in view (and the overscan) and drops the others; rows that stay are kept as
  // they are, so a focused button keeps its focus while the list scrolls under it. Rows made are
  // measured, in the one layout the list has anyway. Where they are taller or shorter than the
  // spacers assumed, the page scrolls by as much as the rows above the view changed, so that the
  // rows in view stay where they were; a page scrolled to its end stays at its end. `newListTop`:
  // how far the view's top is below a list just made, known without a layout.
  function updateWindow(newListTop) {
    const count = w.items.length;
    if (count === 0) return;
    const page = document.documentElement;
    let viewTop = newListTop;
    // A new list, or one whose rows wrap anew at another width, has no rows on screen to keep in
    // place, and learns its usual row height from the rows it makes.
    let learning = viewTop !== undefined;
    if (!learning) {
      viewTop = -container.getBoundingClientRect().top;
      if (container.clientWidth !== w.width) {
        w.heights = createRowHeights(count);
        learning = true;
      }
    }
    const atEnd = !learning && window.scrollY + window.innerHeight >= page.scrollHeight - 1;
    const anchor = learning ? -1 : rowAt(viewTop);
    let anchorTop = learning ? 0 : rowTop(anchor);
    for (let pass = 0; pass < 4; pass++) {
      placeRows(viewTop);
      const { measured, unusual } = measureRows();
      if (!measured) return;
      if (learning) {
        learning = false;
        w.width = container.clientWidth;
        const usual = usualRowHeight();
        if (usual > 0 && Math.abs(usual - w.rowHeight) > 0.5) {
          w.rowHeight = usual;
          continue; // the spacers are remade for rows of that height
        }
      }
      if (!unusual) return;
      const scrolledBefore = window.scrollY;
      if (atEnd) {
        window.scrollTo(window.scrollX, page.scrollHeight);
      } else if (anchor >= 0) {
        const moved = rowTop(anchor) - anchorTop;
        if (moved !== 0) window.scrollBy(0, moved);
        anchorTop += moved;
      }
      viewTop += window.scrollY - scrolledBefore;
      // Rows shorter than assumed may leave part of the view without rows.
      if (rowAt(viewTop) >= w.first && rowAt(viewTop + window.innerHeight) <= w.last) return;
    }
  }

  // Makes the rows the view at `viewTop` needs and drops the others; the spacers stand for the rest.
  function placeRows(viewTop) {
    const count = w.items.length;
    const clamp = (n) => Math.min(Math.max(n, 0), count - 1);
    const first = clamp(rowAt(viewTop) - OVERSCAN_ROWS);
    const last = clamp(rowAt(viewTop + window.innerHeight) + 1 + OVERSCAN_ROWS);
    if (!w.below.isConnected) container.append(w.below);
    const focus = document.activeElement;
    if (w.pinned && !w.pinned.row.contains(focus)) {
      removeRow(w.pinned.row);
      w.pinned = null;
    }
    const overlaps = first <= w.last && last >= w.first;
    for (const [index, row] of w.rows) {
      if (!overlaps || index < first || index > last) {
        w.rows.delete(index);
        // A row the focus is in stays made (and in its place) until the focus leaves it.
        if (row.contains(focus)) {
          w.pinned = { index, row };
          continue;
        }
        removeRow(row);
      }
    }
    // A kept row is never moved (that would take its focus): the spacers and other rows are
    // placed around it. Out of the window, it stands between two spacers: the one on its side of
    // the window split in two.
    const kept = w.pinned;
    const outside = kept && (kept.index < first || kept.index > last) ? kept : null;
    if (outside) {
      w.gap ||= createSpacer();
      const [before, after] = outside.index < first ? [w.above, w.gap] : [w.gap, w.below];
      if (outside.row.previousSibling !== before) outside.row.before(before);
      if (outside.row.nextSibling !== after) outside.row.after(after);
    } else if (w.gap) {
      w.gap.remove();
    }
    const make = (index) => {
      let row;
      if (kept && kept.index === index) {
        row = kept.row;
        w.pinned = null;
      } else {
        row = createRow(w.items[index], index, count);
      }
      w.rows.set(index, row);
      return row;
    };
    // Puts `rows` in order after `start`; the kept row among them stays where it is.
    const insertRun = (start, rows) => {
      let at = start;
      for (const row of rows) {
        if (row !== kept?.row) at.after(row);
        at = row;
      }
    };
    const head = outside && outside.index < first ? w.gap : w.above;
    if (w.rows.size === 0) {
      const rows = [];
      for (let i = first; i <= last; i++) rows.push(make(i));
      insertRun(head, rows);
    } else {
      const lastMade = w.rows.get(w.last);
      const before = [];
      for (let i = first; i < Math.max(first, w.first); i++) before.push(make(i));
      insertRun(head, before);
      const after = [];
      for (let i = Math.max(w.last + 1, first); i <= last; i++) after.push(make(i));
      insertRun(lastMade, after);
    }
    w.first = first;
    w.last = last;
    w.above.style.height = rowTop(first) + "px";
    w.below.style.height = rowTop(count) - rowTop(last + 1) + "px";
    if (outside && outside.index < first) {
      w.above.style.height = rowTop(outside.index) + "px";
      w.gap.style.height = rowTop(first) - rowTop(outside.index + 1) + "px";
    } else if (outside) {
      w.gap.style.height = rowTop(outside.index) - rowTop(last + 1) + "px";
      w.below.style.height = rowTop(count) - rowTop(outside.index + 1) + "px";
    }
    // At the end the last row is the list's last child, drawn without its border as always.
    if (last === count - 1) w.below.remove();
  }

  // Records the height of each row made that has none yet: whether there were any, and whether
  // any differs from the usual height the spacers assume.
  function measureRows() {
    let measured = false;
    let unusual = false;
    for (const [index, row] of w.rows) {
      if (!Number.isNaN(w.heights.known[index])) continue;
      const height = row.getBoundingClientRect().height;
      measured = true;
      if (Math.abs(height - w.rowHeight) > 0.01) unusual = true;
      recordRowHeight(w.heights, index, height);
    }
    return { measured, unusual };
  }

  // The height most of the rows made have; the list's last row, drawn without its border, is
  // left out.
  function usualRowHeight() {
    const tally = new Map();
    let usual = 0;
    let most = 0;
    for (const index of w.rows.keys()) {
      if (index === w.items.length - 1) continue;
      const height = w.heights.known[index];
      const seen = (tally.get(height) || 0) + 1;
      tally.set(height, seen);
      if (seen > most) {
        most = seen;
        usual = height;
      }
    }
    return usual;
  }

  function removeRow(row) {
    beforeRowRemoved(row);
    row.remove();
  }

  function scheduleUpdate() {
    if (w.items.length === 0 || w.scheduled) return;
    w.scheduled = true;
    requestAnimationFrame(() => {
      w.scheduled = false;
      updateWindow();
    });
  }

  window.addEventListener("scroll", scheduleUpdate, { passive: true });
  // A row kept for its focus goes once the focus has left it.
  container.addEventListener("focusout", (event) => {
    if (w.pinned && !w.pinned.row.contains(event.relatedTarget)) scheduleUpdate();
  });
  window.addEventListener("resize", scheduleUpdate);

  return { show, learnRowHeight };
}

// The page itself: each card keeps its state in one object of its own, and hears of the login
// through the login card's listeners.
(function () {
  const zorv = window.__ZORV__;

  // The error of an upload the user stopped, as the native side words it.
  const UPLOAD_CANCELLED = "upload cancelled";
  const NO_NATIVE_PATH_TEXT = "拖放文件需要文件的本地路径，请改用“选择文件”按钮";
  const DROP_ZONE_TEXT = "或将文件拖放到此处";
  const DROP_ZONE_LOGGED_OUT_TEXT = "登录后可拖放文件分享";
  const LOGIN_HINT_TEXT = "请先登录后使用本地转发与云分享";
  const TUNNEL_EXITED_TEXT = "隧道进程已退出，公网地址已失效";
  const PORT_INVALID_TEXT = "请输入有效的本地端口 (1-65535)";

  const byId = (id) => document.getElementById(id);

  const authBadge = byId("auth-badge");
  const authForm = byId("auth-form");
  const emailInput = byId("email-input");
  const passwordInput = byId("password-input");
  const loginBtn = byId("login-btn");
  const portInput = byId("port-input");
  const startTunnelBtn = byId("start-tunnel-btn");
  const stopTunnelBtn = byId("stop-tunnel-btn");
  const tunnelResult = byId("tunnel-result");
  const tunnelUrl = byId("tunnel-url");
  const tunnelStatusPill = byId("tunnel-status-pill");
  const tunnelCopyBtn = byId("tunnel-copy-btn");
  const tunnelQrBtn = byId("tunnel-qr-btn");
  const pickFileBtn = byId("pick-file-btn");
  const dropZone = byId("drop-zone");
  const shareResult = byId("share-result");
  const shareProgress = byId("share-progress");
  const shareProgressRow = byId("share-progress-row");
  const shareCancelBtn = byId("share-cancel-btn");
  const pendingShare = byId("pending-share");
  const pendingNames = byId("pending-names");
  const pendingSize = byId("pending-size");
  const pendingStartBtn = byId("pending-start-btn");
  const pendingCancelBtn = byId("pending-cancel-btn");
  const shareUrl = byId("share-url");
  const shareCode = byId("share-code");
  const shareCopyBtn = byId("share-copy-btn");
  const shareQrBtn = byId("share-qr-btn");
  const shareListContainer = byId("share-list-container");
  const refreshListBtn = byId("refresh-list-btn");
  const listCardTitle = byId("list-card-title");
  const toastArea = byId("toast-area");
  const qrPanel = byId("qr-panel");
  const qrImage = byId("qr-image");
  const qrUrl = byId("qr-url");
  const loginError = byId("login-error");
  const portError = byId("port-error");

  // ---- Helpers ----

  function invoke(command, args) {
    return zorv.invoke(command, args);
  }

  // Rejections carry the native side's error text; it is shown as it is.
  function errorText(err) {
    return String(err);
  }

  // What the page tells by sight is said to a screen reader too. The live regions (the toasts, the
  // tunnel's status) serve the screen readers that present them; where the platform's do not (Orca
  // with WebKitGTK presents no live region), the shell says the text itself. What one action
  // tells within a moment is said as one message, errors first, so that no part of it cuts off
  // another. A shell that cannot say anything leaves it to the live regions.
  const ANNOUNCE_GATHER_MS = 100;
  const spoken = { urgent: [], polite: [], timer: null };

  function announce(text, urgent = false) {
    const reader = zorv && zorv.screenReader;
    if (!text || !reader || typeof reader.announce !== "function") return;
    (urgent ? spoken.urgent : spoken.polite).push(String(text));
    spoken.timer ??= setTimeout(() => {
      const message = [...spoken.urgent, ...spoken.polite].join(" ");
      spoken.urgent = [];
      spoken.polite = [];
      spoken.timer = null;
      Promise.resolve()
        .then(() => reader.announce(message))
        .catch(() => {});
    }, ANNOUNCE_GATHER_MS);
  }

  // What a control is called: its label, or else its text.
  function nameOf(control) {
    return (control.getAttribute("aria-label") || control.textContent || "").trim();
  }

  // The toast area is a polite live region, so each toast is read out once as it comes; an
  // error is an alert, read out at once.
  function showToast(message, type = "info", lifetimeMs = 3000) {
    announce(message, type === "error");
    const toast = document.createElement("div");
    toast.className = "toast toast-" + type;
    if (type === "error") toast.setAttribute("role", "alert");
    toast.textContent = message;
    toastArea.appendChild(toast);
    setTimeout(() => toast.remove(), lifetimeMs);
    if (fresh.result) keepClearOfToasts(fresh.result);
  }

  // A result the user has just got (a tunnel's URL, a new share) is kept above the toasts, which
  // stand over the bottom of the window, until the user does something else.
  const fresh = { result: null };

  function showFreshResult(box) {
    fresh.result = box;
    keepClearOfToasts(box);
  }

  function keepClearOfToasts(box) {
    if (!box.isConnected || box.getClientRects().length === 0 || toastArea.childElementCount === 0) return;
    const toastsTop = toastArea.getBoundingClientRect().top;
    const { top, bottom } = box.getBoundingClientRect();
    const covered = bottom + 8 - toastsTop;
    if (covered > 0 && top < toastsTop) window.scrollBy(0, Math.min(covered, Math.max(top, 0)));
  }

  for (const type of ["pointerdown", "keydown", "wheel"]) {
    document.addEventListener(type, () => (fresh.result = null), { capture: true, passive: true });
  }

  // `name`: what a screen reader calls the button, where its text alone does not say which share.
  function createButton(text, onClick, name) {
    const button = document.createElement("button");
    button.className = "btn btn-ghost btn-sm";
    button.textContent = text;
    if (name) button.setAttribute("aria-label", name);
    button.addEventListener("click", onClick);
    return button;
  }

  function createSpan(className, text) {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = text;
    return span;
  }

  // The copy button beside a link says whose link it copies.
  function nameCopyButton(button, code) {
    if (code) button.setAttribute("aria-label", "复制 " + code + " 的链接");
    else button.removeAttribute("aria-label");
  }

  function isTextField(element) {
    return (
      element instanceof HTMLElement &&
      (element.isContentEditable || element.tagName === "TEXTAREA" || element.tagName === "INPUT")
    );
  }

  // ---- Focus ----

  // After an action the focus goes where the user carries on: to `target`, when it was on one of
  // the action's own controls `from` or was lost with them (the page's body has it).
  function carryFocus(target, from) {
    const focus = document.activeElement;
    if (focus && focus !== document.body && !from.includes(focus)) return;
    moveFocus(target, focus);
  }

  // Where the focus lands is said by name when a screen reader may not tell it: in a text field
  // (Orca stays silent when the page moves the focus into one after a key press), or when the
  // control that had the focus has gone (Orca then drops the move).
  function moveFocus(target, focus = document.activeElement) {
    const lost = !focus || focus === document.body || !focus.isConnected;
    target.focus();
    if (document.activeElement === target && (lost || isTextField(target))) announce(nameOf(target));
  }

  // Whether the focus came from the keyboard or from a pointer: a field shows the keyboard's
  // focus outline only for the former (a button tells the two apart itself).
  const focusFrom = { last: "pointer" };
  document.addEventListener("keydown", (event) => {
    if (!event.metaKey && !event.ctrlKey && !event.altKey) focusFrom.last = "keyboard";
  }, true);
  document.addEventListener("pointerdown", () => (focusFrom.last = "pointer"), true);
  document.addEventListener("focusin", () => (document.documentElement.dataset.focusFrom = focusFrom.last));

  // A field the page refused is marked invalid and described by why, until it is edited.
  function markInvalid(fields, description, text) {
    description.textContent = text;
    for (const field of fields) {
      field.setAttribute("aria-invalid", "true");
      field.setAttribute("aria-describedby", description.id);
    }
  }

  function clearInvalid(field) {
    field.removeAttribute("aria-invalid");
    field.removeAttribute("aria-describedby");
  }

  function createSpinner() {
    const spinner = document.createElement("span");
    spinner.className = "spinner";
    return spinner;
  }

  // A busy button keeps the focus it may have: rather than disabled, it is marked unusable, looks
  // disabled and ignores activation (see onActivate).
  function setUnusable(button, unusable) {
    if (unusable) button.setAttribute("aria-disabled", "true");
    else button.removeAttribute("aria-disabled");
  }

  function onActivate(button, action) {
    button.addEventListener("click", (event) => {
      if (button.getAttribute("aria-disabled") !== "true") action(event);
    });
  }

  // Makes a button busy and shows the spinner, followed by `label` when given.
  function showBusy(button, label) {
    setUnusable(button, true);
    button.replaceChildren(createSpinner());
    if (label) {
      button.append(label);
      announce(label.trim());
    }
  }

  function showIdle(button, text) {
    setUnusable(button, false);
    button.textContent = text;
  }

  async function copyToClipboard(text, successMessage) {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return; // a failed write shows nothing
    }
    showToast(successMessage, "ok");
  }

  function openExternal(url) {
    const opener = zorv && zorv.opener;
    if (opener && typeof opener.open === "function") {
      // Not awaited or reported: a URL the opener refuses simply opens nothing.
      Promise.resolve()
        .then(() => opener.open(url))
        .catch(() => {});
    } else {
      window.open(url, "_blank");
    }
  }

  // ---- QR codes ----

  // One panel for the whole page, beside the button that opened it. A second click on that
  // button, Escape or a click anywhere else closes it; another QR button moves it there.
  const qr = { anchor: null, request: 0 };
  const QR_SMALLEST_SIDE = 200;
  const QR_LARGEST_SIDE = 440; // the window is 520 wide
  const QR_PANEL_PADDING = 24;

  function createQrButton(url, name) {
    const button = createButton("二维码", () => toggleQrPanel(button, url), name);
    button.setAttribute("aria-controls", "qr-panel");
    button.setAttribute("aria-expanded", "false");
    return button;
  }

  // Below the button, its right edge on the button's, or above it where the window ends.
  function placeQrPanel(anchor, reveal = false) {
    const box = anchor.getBoundingClientRect();
    const width = qrPanel.offsetWidth;
    const height = qrPanel.offsetHeight;
    const margin = 8;
    const gap = 6;
    const viewWidth = document.documentElement.clientWidth;
    const left = Math.max(Math.min(box.right - width, viewWidth - width - margin), margin);
    const fitsBelow = box.bottom + gap + height <= window.innerHeight - margin;
    const fitsAbove = box.top - gap - height >= margin;
    // Where it fits on neither side (a zoomed page), it goes below, where the page scrolls to it:
    // it never covers its button.
    const top = fitsBelow || !fitsAbove ? box.bottom + gap : box.top - gap - height;
    qrPanel.style.left = left + window.scrollX + "px";
    qrPanel.style.top = top + window.scrollY + "px";
    if (reveal && !fitsBelow && !fitsAbove) qrPanel.scrollIntoView({ block: "nearest" });
  }

  function closeQrPanel() {
    qr.request++; // an answer still on its way is no longer wanted
    if (qr.anchor) qr.anchor.setAttribute("aria-expanded", "false");
    qr.anchor = null;
    qrPanel.hidden = true;
    qrImage.removeAttribute("src");
  }

  // The native side draws the code as an SVG image; the page shows it as an image only.
  async function toggleQrPanel(anchor, url) {
    if (qr.anchor === anchor) {
      closeQrPanel();
      return;
    }
    closeQrPanel();
    const request = qr.request;
    qr.anchor = anchor;
    anchor.setAttribute("aria-expanded", "true");
    let svg;
    try {
      svg = await invoke("qr_code", { text: url });
    } catch (err) {
      if (request !== qr.request) return;
      closeQrPanel();
      showToast(errorText(err), "error", 5000);
      return;
    }
    if (request !== qr.request) return;
    qrImage.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(String(svg));
    try {
      await qrImage.decode();
    } catch {
      // an image that cannot be drawn shows as its alternative text
    }
    if (request !== qr.request) return;
    // At least three pixels a module, so a phone's camera can read a long link's code too; the
    // image is as wide as the code's modules (its quiet zone included).
    const side = Math.min(Math.max(QR_SMALLEST_SIDE, qrImage.naturalWidth * 3), QR_LARGEST_SIDE);
    qrImage.style.width = side + "px";
    qrImage.style.height = side + "px";
    qrPanel.style.width = side + QR_PANEL_PADDING + "px";
    qrUrl.textContent = url;
    qrPanel.hidden = false;
    placeQrPanel(anchor, true);
  }

  // The panel follows its button when the page's layout moves it (a result shown, a note added,
  // the window resized); a button no longer shown closes it.
  function keepQrPanelBesideItsButton() {
    if (!qr.anchor || qrPanel.hidden) return;
    if (!qr.anchor.isConnected || qr.anchor.getClientRects().length === 0) closeQrPanel();
    else placeQrPanel(qr.anchor);
  }

  // Closes the panel when the button that opened it is inside `container`, which goes away.
  function closeQrPanelWithin(container) {
    if (qr.anchor && container.contains(qr.anchor)) closeQrPanel();
  }

  // ---- Login card ----

  // The cards that care hear of every login state that arrives (not only of changes), in the
  // order they asked.
  const login = { listeners: [] };

  function onLoginState(listener) {
    login.listeners.push(listener);
  }

  function tellLoginState(loggedIn) {
    for (const listener of login.listeners) listener(loggedIn);
    if (loggedIn) removeLoginHint();
    else showLoginHint();
  }

  function showLoginHint() {
    if (byId("login-hint")) return;
    const hint = document.createElement("div");
    hint.id = "login-hint";
    hint.textContent = LOGIN_HINT_TEXT;
    Object.assign(hint.style, {
      background: "#eef0ff",
      border: "1px solid #c7c9f7",
      color: "#3730a3",
      padding: "10px 14px",
      borderRadius: "10px",
      marginBottom: "14px",
      fontSize: "13px",
      textAlign: "center",
    });
    document.querySelector("main").prepend(hint);
  }

  function removeLoginHint() {
    const hint = byId("login-hint");
    if (hint) hint.remove();
  }

  async function loadAuthStatus() {
    let email;
    try {
      email = await invoke("auth_status");
    } catch (err) {
      console.error("auth_status error", err);
      return;
    }
    const loggedIn = typeof email === "string" && email !== "";
    if (loggedIn) {
      authBadge.textContent = email;
      authBadge.style.display = "inline-flex";
      authForm.style.display = "none";
    } else {
      authBadge.style.display = "none";
      authForm.style.display = "flex";
    }
    tellLoginState(loggedIn);
  }

  async function logIn() {
    const email = emailInput.value.trim();
    const password = passwordInput.value;
    if (!email || !password) {
      const empty = [emailInput, passwordInput].filter((_, i) => ![email, password][i]);
      markInvalid(empty, loginError, "请输入邮箱和密码");
      showToast("请输入邮箱和密码", "error", 3000);
      return;
    }
    showBusy(loginBtn);
    try {
      await invoke("login", { email, password });
      clearInvalid(emailInput);
      clearInvalid(passwordInput);
      showToast("已登录 " + email, "ok", 3000);
      passwordInput.value = "";
      await loadAuthStatus();
      // The form has gone; the user carries on with the first control it gave way to.
      carryFocus(portInput, [loginBtn, emailInput, passwordInput]);
      await loadShareList();
    } catch (err) {
      markInvalid([emailInput, passwordInput], loginError, errorText(err));
      showToast(errorText(err), "error", 5000);
    } finally {
      showIdle(loginBtn, "登录");
    }
  }

  // ---- Tunnel card ----

  const tunnel = {
    url: null, // the URL of the tunnel the running look shows, or null
    endShown: false, // whether its end is shown
    port: null, // the port this page started it on (null for a tunnel started before the page loaded)
    restarting: false, // whether it is being started again
    stateKnown: false, // whether the state found at the page's start is shown: changes after it are said
  };

  // Its controls are usable only when logged in. A restart under way keeps both of the exited
  // tunnel's buttons until it ends.
  onLoginState((loggedIn) => {
    portInput.disabled = !loggedIn;
    startTunnelBtn.disabled = !loggedIn;
    if (tunnel.restarting) return;
    stopTunnelBtn.disabled = !loggedIn;
    const restartBtn = byId("restart-tunnel-btn");
    if (restartBtn) restartBtn.disabled = !loggedIn;
  });

  function removeTunnelExitNote() {
    const note = byId("tunnel-exit-note");
    if (note) note.remove();
  }

  function removeRestartButton() {
    const button = byId("restart-tunnel-btn");
    if (button) button.remove();
  }

  // Beside "停止" in the exited look only: starts the companion again on the same port.
  function showRestartButton() {
    if (byId("restart-tunnel-btn")) return;
    const button = document.createElement("button");
    button.id = "restart-tunnel-btn";
    button.className = "btn btn-ghost";
    button.textContent = "重新启动";
    button.disabled = portInput.disabled; // gated on the login as the other tunnel controls
    onActivate(button, restartTunnel);
    stopTunnelBtn.after(button);
  }

  // The status pill; a change of its text is said (it is a live region as well), though not the
  // state the page finds at its start.
  function showTunnelPill(className, text) {
    tunnelStatusPill.className = className;
    if (tunnelStatusPill.textContent === text) return;
    tunnelStatusPill.textContent = text;
    if (tunnel.stateKnown) announce(text);
  }

  function showTunnelRunning(url, port = null, code = null) {
    tunnel.url = url;
    tunnel.endShown = false;
    tunnel.port = port;
    removeTunnelExitNote();
    removeRestartButton();
    showTunnelPill("pill pill-running", "运行中");
    nameCopyButton(tunnelCopyBtn, code);
    if (tunnelUrl.textContent !== url) closeQrPanelWithin(tunnelResult);
    tunnelUrl.textContent = url;
    tunnelResult.style.display = "flex";
    startTunnelBtn.style.display = "none";
    stopTunnelBtn.style.display = "inline-flex";
  }

  function showTunnelStopped() {
    tunnel.url = null;
    tunnel.endShown = false;
    tunnel.port = null;
    removeTunnelExitNote();
    removeRestartButton();
    showTunnelPill("pill pill-stopped", "未运行");
    closeQrPanelWithin(tunnelResult);
    tunnelResult.style.display = "none";
    startTunnelBtn.style.display = "inline-flex";
    stopTunnelBtn.style.display = "none";
  }

  // How the companion ended: its exit status, or the signal that ended it.
  function exitDescription(exit) {
    if (exit && Number.isInteger(exit.code)) return "退出码 " + exit.code;
    if (exit && Number.isInteger(exit.signal)) return "信号 " + exit.signal;
    return "原因未知";
  }

  // The tunnel shown has lost its companion: it stays recorded (and "停止" clears it), but its
  // public URL no longer answers. The companion's last line is shown as text.
  function showTunnelExited(report) {
    if (!report || typeof report !== "object" || report.url !== tunnel.url || tunnel.endShown) return;
    tunnel.endShown = true;
    showToast(TUNNEL_EXITED_TEXT, "warning", 6000);
    showTunnelPill("pill pill-exited", "已退出");
    let note = byId("tunnel-exit-note");
    if (!note) {
      note = document.createElement("div");
      note.id = "tunnel-exit-note";
      note.className = "result-note";
      tunnelResult.appendChild(note);
    }
    const output = Array.isArray(report.output) ? report.output : [];
    const lastLine = output.length > 0 ? String(output[output.length - 1]).trim() : "";
    note.textContent = "进程已退出（" + exitDescription(report.exit) + "）" + (lastLine ? "：" + lastLine : "");
    showRestartButton();
  }

  // A companion that ended before this page loaded, or before its start was answered: the program
  // remembers it. A shell without the command refuses it, and the page shows what it did before.
  function loadTunnelExit() {
    Promise.resolve()
      .then(() => invoke("tunnel_exit"))
      .then(showTunnelExited, () => {});
  }

  async function loadTunnelStatus() {
    let info;
    try {
      info = await invoke("tunnel_status");
    } catch (err) {
      console.error("tunnel_status error", err);
      return;
    }
    if (info && typeof info === "object") {
      showTunnelRunning(info.url, null, info.code);
      tunnel.stateKnown = true;
      loadTunnelExit();
    } else {
      showTunnelStopped();
      tunnel.stateKnown = true;
    }
  }

  // The decimal integer the field's value begins with ("80.9" is port 80), or NaN.
  function readPort() {
    return parseInt(portInput.value, 10);
  }

  function isPort(port) {
    return Number.isInteger(port) && port >= 1 && port <= 65535;
  }

  async function startTunnel() {
    const port = readPort();
    if (!isPort(port)) {
      markInvalid([portInput], portError, PORT_INVALID_TEXT);
      showToast(PORT_INVALID_TEXT, "error", 3000);
      return;
    }
    clearInvalid(portInput);
    showBusy(startTunnelBtn, " 启动中…");
    try {
      const info = await invoke("start_tunnel", { port });
      showTunnelStartedOn(port, info);
      carryFocus(stopTunnelBtn, [startTunnelBtn]);
    } catch (err) {
      showToast(errorText(err), "error", 6000);
    } finally {
      showIdle(startTunnelBtn, "启动隧道");
    }
  }

  function showTunnelStartedOn(port, info) {
    showToast("隧道已启动", "ok", 3000);
    showTunnelRunning(info && info.url, port, info && info.code);
    showFreshResult(tunnelResult);
    loadTunnelExit();
    warnWhenNothingListens(port);
  }

  // The exited tunnel's "重新启动": what "停止" and then "启动隧道" do, on the port the tunnel
  // was started on (the port field's, for a tunnel started before this page loaded). A failed
  // stop keeps the exited look; a failed start after it leaves the stopped look.
  async function restartTunnel() {
    const button = byId("restart-tunnel-btn");
    const port = tunnel.port ?? readPort();
    if (!isPort(port)) {
      markInvalid([portInput], portError, PORT_INVALID_TEXT);
      showToast(PORT_INVALID_TEXT, "error", 3000);
      return;
    }
    tunnel.restarting = true;
    showBusy(button, " 重启中…");
    stopTunnelBtn.disabled = true;
    // Where the focus goes once the buttons are usable again: a disabled control cannot take it.
    let carryOn = null;
    try {
      try {
        await invoke("stop_tunnel");
      } catch (err) {
        showToast(errorText(err), "error", 5000);
        return;
      }
      let info;
      try {
        info = await invoke("start_tunnel", { port });
      } catch (err) {
        showToast(errorText(err), "error", 6000);
        showTunnelStopped();
        carryOn = () => carryFocus(portInput, [button, stopTunnelBtn]);
        return;
      }
      closeQrPanelWithin(tunnelResult); // its code is of the tunnel that ended
      showTunnelStartedOn(port, info);
      carryOn = () => carryFocus(stopTunnelBtn, [button]);
    } finally {
      tunnel.restarting = false;
      stopTunnelBtn.disabled = portInput.disabled;
      showIdle(button, "重新启动");
      button.disabled = portInput.disabled;
      if (carryOn) carryOn();
    }
  }

  // The tunnel runs, but the public URL fails while no program listens on the local port: the
  // user hears so at once. Without the native check (or when it fails) nothing is said.
  async function warnWhenNothingListens(port) {
    let listening;
    try {
      listening = await invoke("local_port_listening", { port });
    } catch {
      return;
    }
    if (listening === false)
      showToast("本地端口 " + port + " 上没有程序在监听，公网地址暂时无法访问", "warning", 6000);
  }

  async function stopTunnel() {
    setUnusable(stopTunnelBtn, true);
    const restartBtn = byId("restart-tunnel-btn");
    if (restartBtn) restartBtn.disabled = true;
    try {
      await invoke("stop_tunnel");
      showToast("隧道已停止", "info", 3000);
      showTunnelStopped();
      carryFocus(portInput, [stopTunnelBtn, restartBtn]);
    } catch (err) {
      showToast(errorText(err), "error", 5000);
    } finally {
      setUnusable(stopTunnelBtn, false);
      stopTunnelBtn.disabled = false;
      if (restartBtn) restartBtn.disabled = false;
    }
  }

  // ---- Share card ----

  const sharing = {
    loggedIn: false,
    uploading: false, // one upload at a time: what comes meanwhile waits as the pending share
    pending: null, // { paths, items, pasted } shown in the share card, not yet started
    uploadingPasted: null, // the pasted picture of the upload running, if it is one
    progressCall: null, // the upload the progress bar follows; events of any other call are not its own
    refocusAfterCancel: false, // whether the cancel button had the focus when it was pressed
  };

  // Choosing, dropping and starting a share need a login; the drop zone says so.
  onLoginState((loggedIn) => {
    pickFileBtn.disabled = !loggedIn;
    sharing.loggedIn = loggedIn;
    updatePendingStart();
    if (loggedIn) {
      dropZone.style.opacity = "";
      dropZone.style.pointerEvents = "";
      dropZone.textContent = DROP_ZONE_TEXT;
    } else {
      dropZone.style.opacity = ".5";
      dropZone.style.pointerEvents = "none";
      dropZone.textContent = DROP_ZONE_LOGGED_OUT_TEXT;
    }
  });

  // The progress bar follows the upload started last.

  // `checking`: the first pass over a bundle's files, which reads each once before anything is sent.
  function showUploadProgress(call, sent, total, checking = false) {
    if (call !== sharing.progressCall) return;
    const max = Math.max(total, 1);
    const value = total > 0 ? Math.min(sent, total) : max;
    shareProgress.max = max;
    shareProgress.value = value;
    const percent = Math.floor((value / max) * 100) + "%";
    shareProgress.setAttribute("aria-valuetext", checking ? "校验中 " + percent : percent);
  }

  function startUploadProgress(call) {
    sharing.progressCall = call;
    shareProgress.max = 1;
    shareProgress.value = 0;
    shareProgress.setAttribute("aria-valuetext", "0%");
    shareProgress.hidden = false;
    shareCancelBtn.hidden = typeof zorv.cancel !== "function";
    shareCancelBtn.disabled = false;
    shareProgressRow.hidden = false;
  }

  function endUploadProgress(call) {
    if (call !== sharing.progressCall) return;
    sharing.progressCall = null;
    shareProgress.hidden = true;
    shareProgressRow.hidden = true;
  }

  // Stops the upload the bar follows; the call then fails with the native "upload cancelled",
  // unless its last byte had already gone out.
  function cancelUpload() {
    if (sharing.progressCall === null) return;
    sharing.refocusAfterCancel = document.activeElement === shareCancelBtn;
    shareCancelBtn.disabled = true;
    zorv.cancel(sharing.progressCall);
  }

  // Starts an upload; with a shell that reports progress, the bar follows it until it settles.
  function invokeUpload(command, args) {
    const pending = invoke(command, args);
    if (typeof zorv.listen !== "function" || pending.callId === undefined) return pending;
    const call = pending.callId;
    startUploadProgress(call);
    const stopListening = zorv.listen("upload-progress", (report, from) => {
      if (from === call && report)
        showUploadProgress(call, Number(report.sent), Number(report.total), report.phase === "checking");
    });
    const settled = () => {
      stopListening();
      endUploadProgress(call);
    };
    pending.then(settled, settled);
    return pending;
  }

  async function uploadFile(path) {
    if (path) await upload("create_file_share", { path });
  }

  // Several files or folders go up as one ZIP archive, made natively as it is sent.
  async function uploadBundle(paths) {
    if (paths.length > 0) await upload("create_bundle_share", { paths });
  }

  // ---- Share card: the pending share, what waits for the user's click ----

  function formatSize(bytes) {
    const units = ["B", "KB", "MB", "GB", "TB"];
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return (unit === 0 ? String(value) : value.toFixed(1)) + " " + units[unit];
  }

  // The names of what will be shared: the first five, then how many there are in all.
  function pendingNamesText(items) {
    const names = items.slice(0, 5).map((item) => item.name).join("、");
    return items.length > 5 ? `${names} 等 ${items.length} 项` : names;
  }

  function updatePendingStart() {
    pendingStartBtn.disabled = !sharing.loggedIn || sharing.uploading;
  }

  // Shows `paths` as the pending share, replacing one not yet started. `items` are their native
  // descriptions (describe_paths); without them each path stands under its last part.
  function showPendingShare(paths, items, pasted = null) {
    if (sharing.pending) discardPasted(sharing.pending.pasted);
    const described =
      Array.isArray(items) && items.length === paths.length
        ? items
        : paths.map((path) => ({ name: path.split(/[\\/]/).filter(Boolean).pop() || path, folder: false, size: 0 }));
    sharing.pending = { paths, items: described, pasted };
    pendingNames.textContent = pendingNamesText(described);
    const leftOut = described.reduce((sum, item) => sum + (Number(item.left_out) || 0), 0);
    pendingSize.textContent =
      formatSize(described.reduce((sum, item) => sum + (Number(item.size) || 0), 0)) +
      (leftOut > 0 ? ` · ${leftOut} 项不会分享（链接或特殊文件）` : "");
    pendingShare.hidden = false;
    updatePendingStart();
    announce([pendingNames.textContent, pendingSize.textContent, pendingStartBtn.textContent].join(" "));
  }

  // A picture pasted from the clipboard lives in a file of the program's until its share ends.
  function discardPasted(path) {
    if (path) invoke("discard_pasted_image", { path }).catch(() => {});
  }

  function clearPendingShare({ keepPasted = false } = {}) {
    const hadFocus = pendingShare.contains(document.activeElement);
    if (sharing.pending && !keepPasted) discardPasted(sharing.pending.pasted);
    sharing.pending = null;
    pendingShare.hidden = true;
    pendingNames.textContent = "";
    pendingSize.textContent = "";
    if (hadFocus) focusShareControl();
  }

  // After the pending share or an upload goes, the focus carries on from the first usable control
  // of the share card.
  function focusShareControl() {
    const usable = [pickFileBtn, refreshListBtn].find((control) => !control.disabled);
    if (usable) moveFocus(usable);
  }

  async function describePaths(paths) {
    try {
      const described = await invoke("describe_paths", { paths });
      return Array.isArray(described) ? described : null;
    } catch {
      return null;
    }
  }

  // Paths handed to the page (a paste, a later start, a drop while an upload runs): what cannot be
  // shared is told at once, the rest wait as the pending share under the paths the program made
  // of them (absolute, normalised).
  async function offerPaths(paths, pasted = null) {
    const described = await describePaths(paths);
    if (!described || described.length !== paths.length) return showPendingShare(paths, described, pasted);
    const refused = described.filter((item) => item && typeof item.problem === "string" && item.problem);
    if (refused.length > 0) {
      const more = refused.length > 1 ? ` (and ${refused.length - 1} more that cannot be read)` : "";
      showToast(refused[0].problem + more, "error", 6000);
    }
    const kept = [];
    const keptItems = [];
    described.forEach((item, at) => {
      if (refused.includes(item)) return;
      kept.push(item && typeof item.path === "string" && item.path ? item.path : paths[at]);
      keptItems.push(item);
    });
    if (kept.length === 0) return discardPasted(pasted);
    showPendingShare(kept, keptItems, pasted);
  }

  async function startPendingShare() {
    if (!sharing.pending || pendingStartBtn.disabled) return;
    const { paths, items, pasted } = sharing.pending;
    clearPendingShare({ keepPasted: true });
    const single = paths.length === 1 && !(items[0] && items[0].folder === true);
    sharing.uploadingPasted = pasted;
    try {
      await (single ? uploadFile(paths[0]) : uploadBundle(paths));
    } finally {
      sharing.uploadingPasted = null;
      discardPasted(pasted); // uploaded, failed or cancelled: its share has ended
    }
  }

  // Ctrl+V outside the text fields shares what the clipboard holds: files copied in a file
  // manager, or a picture such as a screenshot. It waits as the pending share for the user's click.
  function onPasteKey(event) {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    if (event.key !== "v" && event.key !== "V") return;
    if (isTextField(document.activeElement)) return; // the fields keep their own paste
    event.preventDefault();
    pasteToShare();
  }

  async function pasteToShare() {
    const clipboard = zorv && zorv.clipboard;
    if (!clipboard || typeof clipboard.shareable !== "function") return;
    let found;
    try {
      found = await clipboard.shareable();
    } catch (err) {
      showToast(errorText(err), "error", 3000);
      return;
    }
    const paths = found && found.kind === "files" && Array.isArray(found.paths) ? found.paths : [];
    if (paths.length > 0) return offerPaths(paths);
    if (found && found.kind === "image" && typeof found.path === "string" && found.path) {
      return offerPaths([found.path], found.path);
    }
    showToast("剪贴板中没有可分享的文件或图片", "info", 3000);
  }

  // Files and folders handed to the program from outside (its command line, or a later start of
  // it from a file manager) wait as the pending share like a paste; what cannot be read is told
  // at once, and the rest still waits.
  async function takeLaunchPaths() {
    const launch = zorv && zorv.launch;
    if (!launch || typeof launch.paths !== "function") return;
    let paths;
    try {
      paths = await launch.paths();
    } catch {
      return;
    }
    if (!Array.isArray(paths) || paths.length === 0) return;
    await offerPaths(paths);
  }

  async function upload(command, args) {
    sharing.uploading = true;
    updatePendingStart();
    showBusy(pickFileBtn, " 上传中…");
    closeQrPanelWithin(shareResult);
    shareResult.style.display = "none";
    try {
      const share = await invokeUpload(command, args);
      shareUrl.textContent = share && share.url;
      shareCode.textContent = "取件码：" + (share && share.code);
      nameCopyButton(shareCopyBtn, share && share.code);
      shareResult.style.display = "flex"; // its inline column layout stays
      // A bundle tells how many entries inside its folders it left out on purpose.
      const leftOut = share && Number(share.left_out) > 0 ? Number(share.left_out) : 0;
      showToast(leftOut > 0 ? `文件已分享（${leftOut} 项未包含：链接或特殊文件）` : "文件已分享", "ok", 3000);
      announce(shareCode.textContent);
      carryFocus(shareCopyBtn, [pickFileBtn, shareCancelBtn]);
      showFreshResult(shareResult);
    } catch (err) {
      if (err === UPLOAD_CANCELLED) showToast("已取消上传", "info", 3000);
      else showToast(errorText(err), "error", 6000);
    } finally {
      sharing.uploading = false;
      updatePendingStart();
      showIdle(pickFileBtn, "选择文件");
      // The cancel button goes with the bar: whoever pressed it carries on from the choose-file
      // button rather than from the top of the page.
      const focus = document.activeElement;
      if (sharing.refocusAfterCancel && (focus === document.body || focus === shareCancelBtn)) focusShareControl();
      sharing.refocusAfterCancel = false;
    }
  }

  async function chooseFile() {
    let path;
    try {
      path = await zorv.dialog.open({ multiple: false, directory: false });
    } catch (err) {
      showToast(errorText(err), "error", 3000);
      return;
    }
    if (typeof path === "string" && path) await uploadFile(path);
  }

  // The web view hands dropped files over without their native paths; the shell keeps
  // the paths of the last drop and gives them on request.
  async function pathsOfLastDrop() {
    try {
      const paths = await zorv.drop.paths();
      return Array.isArray(paths) ? paths.filter((p) => typeof p === "string" && p) : [];
    } catch {
      return [];
    }
  }

  // One file dropped goes up as itself; several, or a folder, as one archive. Whether the one
  // path is a folder only the native side can tell; when it cannot, it is taken for a file.
  // While an upload runs, what is dropped waits as the pending share instead.
  async function shareDroppedPaths(paths) {
    if (sharing.uploading) return offerPaths(paths);
    if (paths.length > 1) return uploadBundle(paths);
    const described = await describePaths(paths);
    const item = Array.isArray(described) && described.length === 1 ? described[0] : null;
    const folder = item && item.folder === true;
    const path = item && typeof item.path === "string" && item.path ? item.path : paths[0];
    return folder ? uploadBundle([path]) : uploadFile(paths[0]);
  }

  function onDragOver(event) {
    event.preventDefault(); // allows the drop
    dropZone.classList.add("drag-over");
  }

  async function onDrop(event) {
    event.preventDefault(); // the web view must not open the file itself
    dropZone.classList.remove("drag-over");

    // The transfer is readable only while the event is dispatched: read it before waiting.
    const transfer = event.dataTransfer;
    const files = transfer ? transfer.files : null;
    const types = transfer ? Array.from(transfer.types || []) : [];
    // The web view delivers a dropped file as its address (text/uri-list), with no File, and
    // may keep the address itself from the page. A list that names only web addresses is a
    // dropped link, not a file.
    const hasUriList = types.includes("text/uri-list");
    const addresses = (hasUriList ? transfer.getData("text/uri-list") : "")
      .split(/\r?\n/)
      .filter((line) => line && !line.startsWith("#"));
    const carriesFile =
      (files && files.length > 0) || types.includes("Files") || addresses.some((a) => /^file:/i.test(a));
    const mayCarryFile = carriesFile || (hasUriList && addresses.length === 0);
    if (!mayCarryFile) return; // dropped text or a link is no file to share
    // Every dropped item counts; when the web view gave any of them without its native path, the
    // shell's paths of the drop stand for them all.
    const given = files ? Array.from(files).map((f) => f.path) : [];
    let paths = given.length > 0 && given.every((p) => typeof p === "string" && p) ? given : [];

    if (paths.length === 0) paths = await pathsOfLastDrop();
    if (paths.length > 0) {
      await shareDroppedPaths(paths);
    } else if (carriesFile) {
      showToast(NO_NATIVE_PATH_TEXT, "error", 3000);
    }
  }

  // A file dropped beside the drop zone (or on it while it is inert) must not make the
  // web view navigate away from the page to the file. A drag that some other handler has
  // already taken is left alone.
  function refuseDropOutsideZone(event) {
    if (event.defaultPrevented || dropZone.contains(event.target)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  }

  // ---- List card ----

  // `index` of `count`: the row's place in the whole list, told to screen readers, since a long
  // list makes only some of its rows.
  function createShareRow(share, index, count) {
    const item = share || {};
    const url = item.url == null ? "" : String(item.url);
    const code = item.code == null ? "" : String(item.code);

    const info = document.createElement("div");
    info.className = "share-info";
    const urlSpan = createSpan("share-url", url);
    urlSpan.title = url;
    info.append(createSpan("share-code", item.code), urlSpan, createSpan("share-kind", item.kind));

    const actions = document.createElement("div");
    actions.style.display = "flex";
    actions.style.gap = "6px";
    actions.append(
      createButton("复制", () => copyToClipboard(url, "已复制"), "复制 " + code + " 的链接"),
      createQrButton(url, code + " 的二维码"),
      createButton("打开", () => openExternal(url), "打开 " + code),
    );

    const row = document.createElement("div");
    row.className = "share-item";
    if (index !== undefined) {
      row.setAttribute("role", "listitem");
      row.setAttribute("aria-setsize", String(count));
      row.setAttribute("aria-posinset", String(index + 1));
    }
    row.append(info, actions);
    return row;
  }

  // The card's one piece of state: the rows it shows. A row that goes takes the QR panel it
  // opened with it.
  const shareList = createLongList(shareListContainer, {
    createRow: createShareRow,
    rowHeight: 71, // a share row as laid out here, until one is measured
    beforeRowRemoved: closeQrPanelWithin,
  });

  onLoginState((loggedIn) => (refreshListBtn.disabled = !loggedIn));

  // The engine asks the system about each family of the font stack for every size and weight it
  // meets first, which makes the first list's layout slow. A hidden row laid out while the page
  // is idle at start-up has them looked up before the list is shown, and gives the row height a
  // long list's spacers start from.
  function warmUpRowLayout() {
    shareList.learnRowHeight({ code: "c000000", url: "https://s.example/c000000", kind: "file" });
  }

  function renderShareList(shares) {
    // A focus on a row that goes stays in the list's card, on its refresh button.
    const hadFocus = shareListContainer.contains(document.activeElement);
    replaceShareList(shares);
    if (hadFocus && !shareListContainer.contains(document.activeElement)) refreshListBtn.focus();
  }

  function replaceShareList(shares) {
    closeQrPanelWithin(shareListContainer);
    if (!Array.isArray(shares) || shares.length === 0) {
      shareList.show([]);
      const empty = document.createElement("div");
      empty.className = "empty";
      empty.textContent = "暂无分享记录";
      // No list of nothing: the empty state is read as the text it is.
      shareListContainer.removeAttribute("role");
      shareListContainer.removeAttribute("aria-label");
      shareListContainer.replaceChildren(empty);
      return;
    }
    shareListContainer.setAttribute("role", "list");
    // A long list makes only some of its rows, and screen readers count the rows made: its name
    // tells how many shares there are. A name of its own, not its heading's by reference: Orca
    // names a list by the text of the element that labels it, not by the list's whole name.
    shareListContainer.setAttribute("aria-label", listCardTitle.textContent + " 共 " + shares.length + " 项");
    shareList.show(shares);
  }

  async function loadShareList() {
    let shares;
    try {
      shares = await invoke("list_shares");
    } catch {
      shares = []; // a failed load shows the empty list, silently
    }
    renderShareList(shares);
  }

  // A refresh the user asked for tells what the list holds now.
  async function refreshShareList() {
    setUnusable(refreshListBtn, true);
    await loadShareList();
    setUnusable(refreshListBtn, false);
    announce(shareListContainer.getAttribute("aria-label") || shareListContainer.textContent);
  }

  // ---- Wiring and start-up ----

  // Only the login button logs in; the form itself is never submitted.
  authForm.addEventListener("submit", (event) => event.preventDefault());
  onActivate(loginBtn, logIn);
  for (const field of [emailInput, passwordInput, portInput]) {
    field.addEventListener("input", () => clearInvalid(field));
  }

  onActivate(startTunnelBtn, startTunnel);
  onActivate(stopTunnelBtn, stopTunnel);
  tunnelCopyBtn.addEventListener("click", () => copyToClipboard(tunnelUrl.textContent, "已复制链接"));

  onActivate(pickFileBtn, chooseFile);
  shareCancelBtn.addEventListener("click", cancelUpload);
  pendingStartBtn.addEventListener("click", startPendingShare);
  pendingCancelBtn.addEventListener("click", () => clearPendingShare());
  document.addEventListener("keydown", onPasteKey);
  shareCopyBtn.addEventListener("click", () => copyToClipboard(shareUrl.textContent, "已复制链接"));
  shareQrBtn.addEventListener("click", () => toggleQrPanel(shareQrBtn, shareUrl.textContent));
  tunnelQrBtn.addEventListener("click", () => toggleQrPanel(tunnelQrBtn, tunnelUrl.textContent));

  document.addEventListener("click", (event) => {
    if (!qr.anchor || qrPanel.contains(event.target) || qr.anchor.contains(event.target)) return;
    closeQrPanel();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.isComposing || !qr.anchor) return;
    const anchor = qr.anchor;
    const focus = document.activeElement;
    closeQrPanel();
    // Back to its button only from where the panel had the user's attention, never out of a field.
    if (focus === anchor || focus === document.body || qrPanel.contains(focus)) anchor.focus();
  });
  window.addEventListener("resize", keepQrPanelBesideItsButton);
  if (typeof ResizeObserver === "function")
    new ResizeObserver(keepQrPanelBesideItsButton).observe(document.querySelector("main"));

  dropZone.addEventListener("dragenter", onDragOver);
  dropZone.addEventListener("dragover", onDragOver);
  dropZone.addEventListener("dragleave", () => dropZone.classList.remove("drag-over"));
  dropZone.addEventListener("drop", onDrop);
  document.addEventListener("dragover", refuseDropOutsideZone);
  document.addEventListener("drop", refuseDropOutsideZone);

  onActivate(refreshListBtn, refreshShareList);

  // Events of the whole program come with no call.
  if (typeof zorv.listen === "function") {
    zorv.listen("tunnel-exited", (report, call) => {
      if (call === null) showTunnelExited(report);
    });
    zorv.listen("paths-arrived", (_payload, call) => {
      if (call === null) takeLaunchPaths();
    });
  }

  // A pasted picture is the program's file until its share ends; a page going away (a reload)
  // ends its share.
  window.addEventListener("pagehide", () => {
    if (sharing.pending) discardPasted(sharing.pending.pasted);
    discardPasted(sharing.uploadingPasted);
  });

  async function startUp() {
    // After the first paint, where the engine has no idle callbacks.
    if (window.requestIdleCallback) requestIdleCallback(warmUpRowLayout);
    else requestAnimationFrame(() => setTimeout(warmUpRowLayout, 0));
    await loadAuthStatus();
    await takeLaunchPaths();
    await loadTunnelStatus();
    await loadShareList();
  }

  startUp();
})();