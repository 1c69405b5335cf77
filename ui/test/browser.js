// Drives the settings page in headless Chromium over the DevTools protocol (on a pipe, so
// no port and no npm package). The page is served from a loopback server with the
// shell's content security policy, and a fake command bridge is installed before any
// page script runs, the way the shell injects the real one.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), "..");

// Only the embedded files are served.
const SERVED = new Map([
  ["/settings.html", "text/html; charset=utf-8"],
  ["/settings.css", "text/css; charset=utf-8"],
  ["/settings.js", "text/javascript; charset=utf-8"],
]);

// Same directives as the shell sends with its embedded pages, settings script hash included.
export function contentSecurityPolicy() {
  const script = readFileSync(join(UI_DIR, "settings.js"));
  const hash = createHash("sha256").update(script).digest("base64");
  const loopback = "http://127.0.0.1:* http://localhost:*";
  return [
    `default-src 'self' ${loopback}`,
    `img-src 'self' data: blob: ${loopback}`,
    `style-src 'self' 'unsafe-inline' ${loopback}`,
    `script-src 'self' 'unsafe-inline' ${loopback} 'sha256-${hash}'`,
    `connect-src 'self' ${loopback}`,
  ].join("; ");
}

export function findChromium() {
  const candidates = [
    process.env.QUILLORY_CHROMIUM,
    "/usr/lib/chromium/chromium",
    "/usr/bin/chromium",
    "/usr/bin/chromium-browser",
    "/usr/bin/google-chrome",
  ];
  return candidates.find((path) => path && existsSync(path)) ?? null;
}

function startServer() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const type = SERVED.get(path);
    if (!type) {
      response.writeHead(404).end();
      return;
    }
    const headers = { "content-type": type, "cache-control": "no-store" };
    if (path.endsWith(".html")) headers["content-security-policy"] = contentSecurityPolicy();
    response.writeHead(200, headers).end(readFileSync(join(UI_DIR, path.slice(1))));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// Messages on the pipe are JSON texts ended by a NUL byte.
class Connection {
  constructor(input, output) {
    this.input = input;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    this.closed = null;
    let buffer = Buffer.alloc(0);
    output.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        this.dispatch(JSON.parse(buffer.subarray(0, end).toString("utf8")));
        buffer = buffer.subarray(end + 1);
      }
    });
    output.on("close", () => this.fail(new Error("the browser closed its DevTools pipe")));
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiter) return;
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    for (const listener of [...this.listeners]) listener(message);
  }

  fail(error) {
    this.closed = error;
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(this.closed);
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { method, resolve, reject });
      this.input.write(JSON.stringify(message) + "\0");
    });
  }

  waitForEvent(method, sessionId, timeoutMs = 15000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no ${method} event`));
      }, timeoutMs);
      const listener = (message) => {
        if (message.method !== method || message.sessionId !== sessionId) return;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(message.params);
      };
      this.listeners.add(listener);
    });
  }
}

// The fake bridge answers from a plan: command name -> list of replies, taken in order,
// the last one repeated. A reply is {value}, {error} (rejected with that value, as the
// shell rejects with plain strings) or {hold: true} (settled later by the test).
function bridgeScript(plan) {
  return `(() => {
  const plan = ${JSON.stringify(plan ?? null)};
  const test = { calls: [], held: [], violations: [] };
  Object.defineProperty(window, "__test", { value: test });
  document.addEventListener("securitypolicyviolation", (event) => {
    test.violations.push(event.violatedDirective + " " + event.blockedURI);
  });
  if (!plan) return;
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const invoke = (cmd, args) => {
    test.calls.push({ cmd, args: copy(args) });
    const queue = plan[cmd];
    if (!queue || queue.length === 0) return Promise.reject("command " + cmd + " not found");
    const reply = queue.length > 1 ? queue.shift() : queue[0];
    if (reply.hold) {
      return new Promise((resolve, reject) => test.held.push({ cmd, resolve, reject }));
    }
    if ("error" in reply) return Promise.reject(copy(reply.error));
    return Promise.resolve(copy(reply.value));
  };
  Object.defineProperty(window, "quillory", {
    value: Object.freeze({ invoke, listen: () => () => {} }),
    enumerable: true,
  });
})();`;
}

const KEYS = {
  Enter: { code: "Enter", keyCode: 13, text: "\r" },
  Escape: { code: "Escape", keyCode: 27 },
  Tab: { code: "Tab", keyCode: 9 },
  ArrowDown: { code: "ArrowDown", keyCode: 40 },
  ArrowUp: { code: "ArrowUp", keyCode: 38 },
};

export class Page {
  constructor(connection, sessionId, targetId, errors) {
    this.connection = connection;
    this.sessionId = sessionId;
    this.targetId = targetId;
    this.errors = errors;
  }

  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }

  // Evaluates an expression (awaiting a promise) and returns its value.
  async eval(expression) {
    const reply = await this.send("Runtime.evaluate", {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    if (reply.exceptionDetails) {
      const detail = reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text;
      throw new Error(`${expression}: ${detail}`);
    }
    return reply.result.value;
  }

  // Lets pending promise reactions and timers of the page run.
  settle() {
    return this.eval("new Promise((done) => setTimeout(done, 0))");
  }

  // Polls until the expression is truthy; the deadline only keeps a broken page from hanging.
  async waitFor(expression, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await this.eval(expression);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`never became true: ${expression}`);
      await new Promise((done) => setTimeout(done, 20));
    }
  }

  async press(key, modifiers = 0) {
    const info = KEYS[key];
    if (!info) throw new Error(`unknown key ${key}`);
    const base = {
      key,
      code: info.code,
      windowsVirtualKeyCode: info.keyCode,
      nativeVirtualKeyCode: info.keyCode,
      modifiers,
    };
    await this.send("Input.dispatchKeyEvent", {
      ...base,
      type: info.text ? "keyDown" : "rawKeyDown",
      text: info.text,
    });
    await this.send("Input.dispatchKeyEvent", { ...base, type: "keyUp" });
    await this.settle();
  }

  // Types as a keyboard would insert text: input events, no key events.
  async type(text) {
    await this.send("Input.insertText", { text });
    await this.settle();
  }

  async centerOf(selector) {
    const box = await this.eval(`(() => {
      const element = document.querySelector(${JSON.stringify(selector)});
      if (!element) return null;
      element.scrollIntoView({ block: "nearest" });
      const r = element.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    if (!box) throw new Error(`no element ${selector}`);
    return box;
  }

  async hover(selector) {
    const { x, y } = await this.centerOf(selector);
    await this.send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    await this.settle();
  }

  async click(selector) {
    const { x, y } = await this.centerOf(selector);
    await this.send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    const press = { x, y, button: "left", clickCount: 1 };
    await this.send("Input.dispatchMouseEvent", { ...press, type: "mousePressed", buttons: 1 });
    await this.send("Input.dispatchMouseEvent", { ...press, type: "mouseReleased", buttons: 0 });
    await this.settle();
  }

  calls() {
    return this.eval("window.__test.calls");
  }

  // Settles the oldest held call of a command.
  async release(cmd, outcome) {
    const ok = await this.eval(`(() => {
      const held = window.__test.held;
      const at = held.findIndex((call) => call.cmd === ${JSON.stringify(cmd)});
      if (at < 0) return false;
      const [call] = held.splice(at, 1);
      const outcome = ${JSON.stringify(outcome)};
      if ("error" in outcome) call.reject(outcome.error);
      else call.resolve(outcome.value);
      return true;
    })()`);
    if (!ok) throw new Error(`no held ${cmd} call`);
    await this.settle();
  }

  async screenshot() {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    return Buffer.from(data, "base64");
  }

  close() {
    return this.connection.send("Target.closeTarget", { targetId: this.targetId });
  }
}

export class Browser {
  static async launch() {
    const executable = findChromium();
    if (!executable) throw new Error("Chromium not found (set QUILLORY_CHROMIUM)");
    const profile = mkdtempSync(join(tmpdir(), "quillory-ui-"));
    const child = spawn(
      executable,
      [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--mute-audio",
        "--hide-scrollbars",
        "--font-render-hinting=none",
        `--user-data-dir=${profile}`,
        "--remote-debugging-pipe",
        "about:blank",
      ],
      { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
    );
    const server = await startServer();
    const browser = new Browser(child, new Connection(child.stdio[3], child.stdio[4]), server, profile);
    await browser.connection.send("Browser.getVersion");
    return browser;
  }

  constructor(child, connection, server, profile) {
    this.child = child;
    this.connection = connection;
    this.server = server;
    this.profile = profile;
    this.exited = new Promise((done) => child.once("exit", done));
  }

  get baseUrl() {
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  // Opens settings.html in a fresh tab. `plan` is the fake bridge's plan, or null for a
  // page without a bridge.
  async open({ plan, width = 560, height = 820 }) {
    const { targetId } = await this.connection.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.connection.send("Target.attachToTarget", {
      targetId,
      flatten: true,
    });
    const errors = [];
    this.connection.listeners.add((message) => {
      if (message.sessionId !== sessionId) return;
      if (message.method === "Runtime.exceptionThrown") {
        const details = message.params.exceptionDetails;
        errors.push(details.exception?.description ?? details.text);
      }
    });
    const page = new Page(this.connection, sessionId, targetId, errors);
    await page.send("Page.enable");
    await page.send("Runtime.enable");
    await page.send("Emulation.setFocusEmulationEnabled", { enabled: true });
    await page.send("Emulation.setDeviceMetricsOverride", {
      width,
      height,
      deviceScaleFactor: 1,
      mobile: false,
    });
    await page.send("Page.addScriptToEvaluateOnNewDocument", { source: bridgeScript(plan) });
    const loaded = this.connection.waitForEvent("Page.loadEventFired", sessionId);
    await page.send("Page.navigate", { url: `${this.baseUrl}/settings.html` });
    await loaded;
    await page.settle();
    return page;
  }

  async close() {
    try {
      await this.connection.send("Browser.close");
    } catch {
      // Already gone.
    }
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
    await new Promise((done) => this.server.close(done));
    rmSync(this.profile, { recursive: true, force: true });
  }
}
