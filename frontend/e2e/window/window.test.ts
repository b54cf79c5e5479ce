// The desktop window for real: veldrin under its own Xvfb, driven through WebKitWebDriver, on the dev
// stack's control plane and relay. Runs inside a private D-Bus session with a throw-away keyring
// (run-with-keyring.sh), so the one-agent-per-user name on the session bus is this test's own.
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  alive,
  buildDir,
  childOf,
  eventually,
  type Proc,
  type Stack,
  start,
  startStack,
  startWebDriver,
  startXvfb,
  stop,
  type TempDir,
  tempDir,
  type WebDriver,
  windowBin,
  windowEnv,
} from "../harness";

const screenshotDir = join(buildDir, "tests/shell");
const pageURL = "veldrin://app/index.html";

let home: TempDir;
let asanLogs: string;
let xvfb: Proc | undefined;
let display: string;
let stack: Stack;
let driver: WebDriver;
let session: string | undefined;

interface WindowState {
  title: string;
  size: [number, number];
  background: number[];
  viewBackground: number[];
  preferDark: boolean;
  dragRequests: number;
  refusedNavigations: number;
  refusedWindows: number;
  droppedReplies: number;
  activations: number;
}

// What a script run in the page came to: {ok} or {err}.
interface Outcome<T = unknown> {
  ok?: T;
  err?: string;
}

const veldrinEnv = () => windowEnv(stack, home.dir, display, asanLogs);

const wd = <T = unknown>(method: string, path: string, body?: unknown) => driver.call<T>(method, path, body);

async function openSession() {
  const value = await wd<{ sessionId: string }>("POST", "/session", {
    capabilities: {
      alwaysMatch: {
        browserName: "veldrin",
        "webkitgtk:browserOptions": { binary: windowBin, args: [] },
      },
    },
  });
  session = value.sessionId;
  await wd("POST", `/session/${session}/timeouts`, { script: 30000, pageLoad: 30000, implicit: 0 });
  await eventually(
    async () => (await run("return document.readyState")) === "complete" && (await url()) === pageURL,
    {
      what: "the page to load",
    },
  );
}

async function closeSession() {
  if (!session) return;
  const id = session;
  session = undefined;
  await wd("DELETE", `/session/${id}`);
}

const url = () => wd<string>("GET", `/session/${session}/url`);
const run = <T = unknown>(script: string, args: unknown[] = []) =>
  wd<T>("POST", `/session/${session}/execute/sync`, { script, args });

// Runs an async function body in the page. Its outcome comes back as {ok} or {err}, where err keeps
// the rejection's type: a string stays a string, an Error becomes "Error: <message>".
function inPage<T = unknown>(body: string, args: unknown[] = []) {
  return wd<Outcome<T>>("POST", `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(
        (ok) => done({ ok: ok === undefined ? null : ok }),
        (e) => done({ err: e instanceof Error ? 'Error: ' + e.message : e }));`,
    args,
  });
}

const call = <T = unknown>(method: string, args: unknown) =>
  inPage<T>("return await window.veldrin.call(args[0], args[1]);", [method, args]);
const windowState = async () =>
  (await inPage<WindowState>("return await window.veldrinTest.windowState();")).ok as WindowState;

// The veldrin process the driver started (its child).
const veldrinPid = () => childOf(driver.proc.child.pid as number, windowBin);

async function agentRelayStatus(accessToken: string) {
  const state = JSON.parse(readFileSync(join(home.dir, "config/veldrin/client-state.json"), "utf8"));
  const res = await fetch(`${stack.controlPlaneURL}/api/agents/${state.agentId}/relay-status`, {
    headers: { Authorization: `Bearer ${accessToken}` },
  });
  expect(res.status).toBe(200);
  return ((await res.json()) as { relayStatus: string }).relayStatus;
}

function pngSize(buf: Buffer) {
  expect(buf.subarray(1, 4).toString("latin1")).toBe("PNG");
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

// A local model server that holds every request until released, to keep a command in flight.
async function holdingServer() {
  const held = new Set<ServerResponse>();
  let firstArrival = 0;
  const srv = createServer((_req, res) => {
    firstArrival ||= Date.now();
    held.add(res);
    res.once("close", () => held.delete(res)); // answered, or the client gave up
  });
  await new Promise<void>((resolve) => srv.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${(srv.address() as AddressInfo).port}`,
    waiting: () => held.size,
    // When the first request came in (0 before).
    arrivedAt: () => firstArrival,
    release: () => {
      for (const res of held) {
        res
          .writeHead(200, { "Content-Type": "application/json" })
          .end('{"models":[{"name":"held"}],"data":[{"id":"held"}]}');
      }
    },
    close: () => {
      srv.closeAllConnections();
      srv.close();
    },
  };
}

// Starts a listing on the page without waiting for it.
const startListing = (serverURL: string) =>
  run(
    `window.__listing = 'pending';
  window.veldrin.call('DiscoverProviderModels', [{ providerId: 'ollama', url: arguments[0], apiKey: '' }])
    .then(() => { window.__listing = 'answered'; }, () => { window.__listing = 'failed'; });`,
    [serverURL],
  );

// Reports only: LeakSanitizer also writes the list of suppressions it used, which is no finding.
function sanitizerReports() {
  return readdirSync(asanLogs)
    .map((f) => readFileSync(join(asanLogs, f), "utf8"))
    .filter((text) => /ERROR: |runtime error/.test(text));
}

describe("desktop window", () => {
  let accessToken: string;

  beforeAll(async () => {
    home = tempDir("veldrin-window-");
    asanLogs = join(home.dir, "asan");
    mkdirSync(asanLogs);
    mkdirSync(screenshotDir, { recursive: true });
    ({ proc: xvfb, display } = await startXvfb());
    stack = await startStack({ password: "window-demo-password", mock: false });
    driver = await startWebDriver({ ...veldrinEnv(), VELDRIN_TEST_AUTOMATION: "1" });
    await openSession();
  });

  afterAll(async () => {
    await closeSession().catch(() => {});
    await stop(driver?.proc);
    await stack?.stop();
    await stop(xvfb);
    home?.remove();
  });

  test("opens the embedded page in a 1024 by 768 window titled Veldrin, light, in the start colour", async () => {
    expect(await url()).toBe(pageURL);
    const page = await run(`return { rendered: document.getElementById('root').childElementCount > 0,
      call: typeof window.veldrin.call, runtime: Object.keys(window.veldrin.runtime).sort() }`);
    expect(page).toEqual({
      rendered: true,
      call: "function",
      runtime: ["setBackgroundColour", "setDarkAppearance", "setLightAppearance", "startWindowDrag"],
    });
    const state = await windowState();
    expect(state.title).toBe("Veldrin");
    expect(state.size).toEqual([1024, 768]);
    expect(state.background).toEqual([248, 251, 255, 255]);
    expect(state.viewBackground).toEqual([248, 251, 255, 255]);
    expect(state.preferDark).toBe(false);

    // Text shows once its fonts have loaded; the screenshot paints the page as it then stands.
    await inPage("await document.fonts.ready;");
    const png = Buffer.from(await wd<string>("GET", `/session/${session}/screenshot`), "base64");
    writeFileSync(join(screenshotDir, "window.png"), png);
    expect(pngSize(png).width, JSON.stringify(pngSize(png))).toBeGreaterThanOrEqual(1000);
  });

  test("commands answer through window.veldrin.call with parsed results or plain error texts", async () => {
    const status = await call("GetSessionStatus", []);
    expect(status).toEqual({ ok: { loggedIn: false, username: "", expiresAt: "0001-01-01T00:00:00Z" } });
    expect(
      (await inPage("return Object.keys(await window.veldrin.call('GetSessionStatus', []));")).ok,
    ).toEqual(["loggedIn", "username", "expiresAt"]);

    const refused = await call("Login", ["demo", "wrong-password"]);
    expect(typeof refused.err, JSON.stringify(refused)).toBe("string");
    expect(refused.err?.length, refused.err).toBeGreaterThan(0);
    expect(refused.err?.startsWith("Error:"), refused.err).toBe(false);

    const login = await call<{ user: { username: string }; accessToken: string }>("Login", [
      "demo",
      stack.password,
    ]);
    expect(login.ok, JSON.stringify(login)).toBeTruthy();
    expect(login.ok?.user.username).toBe("demo");
    expect(login.ok?.accessToken).toBeTruthy();
    accessToken = login.ok?.accessToken as string;
    expect((await call<{ loggedIn: boolean }>("GetSessionStatus", [])).ok?.loggedIn).toBe(true);
    expect((await call<string>("Greet", ["窗口"])).ok?.includes("窗口")).toBe(true);
  });

  test("wrong arguments reject with the same texts as the headless host", async () => {
    const cases: [string, unknown, string][] = [
      ["Login", ["demo"], "Login takes 2 argument(s), got 1"],
      ["GetSessionStatus", [1], "GetSessionStatus takes 0 argument(s), got 1"],
      ["GetModel", [42], "argument 1 must be a string"],
      ["SaveModelDraft", ["x"], "argument 1 must be an object"],
      ["Login", "demo", "arguments must be a JSON array"],
      ["NoSuchMethod", [], "unknown method NoSuchMethod"],
    ];
    for (const [method, args, text] of cases) {
      expect(await call(method, args), `${method} ${JSON.stringify(args)}`).toEqual({ err: text });
    }
    // Arguments that cannot become JSON reject on the page, as text too.
    const cyclic = await inPage('const a = []; a.push(a); return await window.veldrin.call("Greet", a);');
    expect(typeof cyclic.err).toBe("string");
  });

  test("a message nested 100,000 deep gets the usual error text on either channel, and the window lives on", async () => {
    const answers = await inPage<unknown[]>(
      `const deep = (open, inner, close) => open.repeat(100000) + inner + close.repeat(100000);
      const post = (channel, text) => window.webkit.messageHandlers[channel].postMessage(text).then(
        (ok) => ({ ok }),
        (e) => ({ err: e instanceof Error ? e.message : String(e) }),
      );
      return [
        await post("veldrin", '{"method":"Greet","args":' + deep("[", "", "]") + "}"),
        await post("veldrin", '{"method":"Greet","args":[' + deep('{"a":', "1", "}") + "]}"),
        await post("veldrinWindow", '{"request":"setBackgroundColour","args":' + deep("[", "", "]") + "}"),
      ];`,
    );
    expect(answers.ok).toEqual([
      { ok: JSON.stringify({ error: "malformed bridge message" }) },
      { ok: JSON.stringify({ error: "malformed bridge message" }) },
      { err: "malformed bridge message" },
    ]);
    expect((await call<string>("Greet", ["still here"])).ok?.includes("still here")).toBe(true);
  });

  test("window requests: appearance and background colour take effect, bad colours are refused", async () => {
    expect(await inPage("return await window.veldrin.runtime.setBackgroundColour(7, 9, 13, 255);")).toEqual({
      ok: null,
    });
    await inPage("return await window.veldrin.runtime.setDarkAppearance();");
    let state = await windowState();
    expect(state.background).toEqual([7, 9, 13, 255]);
    expect(state.viewBackground).toEqual([7, 9, 13, 255]);
    expect(state.preferDark).toBe(true);

    const bad = await inPage("return await window.veldrin.runtime.setBackgroundColour(300, 0, 0, 255);");
    expect(bad.err).toBe("setBackgroundColour takes four numbers from 0 to 255");
    const missing = await inPage("return await window.veldrin.runtime.setBackgroundColour(1, 2);");
    expect(typeof missing.err).toBe("string");

    await inPage(
      "await window.veldrin.runtime.setLightAppearance(); await window.veldrin.runtime.setBackgroundColour(248, 251, 255, 255);",
    );
    state = await windowState();
    expect(state.background).toEqual([248, 251, 255, 255]);
    expect(state.preferDark).toBe(false);
  });

  test("a primary press in the drag region asks for a window move; actions inside it do not", async () => {
    await run(`document.body.insertAdjacentHTML('beforeend',
      '<div id="strip" data-window-drag style="position:fixed;top:0;left:0;right:0;height:48px;z-index:99">' +
      '<span id="label">Veldrin</span><div data-window-no-drag><button id="action">x</button>' +
      '<span id="inner" data-window-drag>drag again</span></div></div><p id="outside">page</p>')`);
    const cases: [string, number, number][] = [
      ["label", 0, 1],
      ["strip", 0, 1],
      ["action", 0, 0],
      ["inner", 0, 1],
      ["label", 2, 0],
      ["outside", 0, 0],
    ];
    for (const [id, button, more] of cases) {
      const before = (await windowState()).dragRequests;
      await run(
        `document.getElementById(arguments[0]).dispatchEvent(
        new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: arguments[1] }))`,
        [id, button],
      );
      // The request travels on; the next query is answered after it.
      const after = (await windowState()).dragRequests;
      expect(after - before, `press on #${id} with button ${button}`).toBe(more);
    }
    await run("document.getElementById('strip').remove(); document.getElementById('outside').remove();");
  });

  test("the page cannot leave its origin or open windows", async () => {
    await run('window.__stayed = "yes"');
    // WebKit itself stops a file: URL before asking; the foreign https navigation after it is refused
    // by the window, and once that refusal is counted the earlier attempt has been settled too.
    for (const targets of [
      ["file:///etc/passwd", "https://example.com/"],
      ["veldrin://other/index.html"],
      ["data:text/html,<p>hi</p>"],
      ["about:blank"],
    ]) {
      const before = (await windowState()).refusedNavigations;
      await run("for (const t of arguments[0]) window.location.href = t", [targets]);
      await eventually(async () => (await windowState()).refusedNavigations > before, {
        what: `refusal of ${targets}`,
      });
      expect(await url()).toBe(pageURL);
      expect(await run("return window.__stayed")).toBe("yes");
    }
    // Scripted pop-ups are blocked by WebKit already; a clicked link asking for a new window reaches
    // the window, which refuses it, whatever its target.
    expect(await run("return window.open('https://example.com/') === null")).toBe(true);
    for (const href of ["https://example.com/", pageURL]) {
      await run(
        `const a = document.createElement('a'); a.id = 'popup'; a.href = arguments[0]; a.target = '_blank';
        a.textContent = 'open'; a.style = 'position:fixed;top:200px;left:200px;font-size:40px;z-index:1000';
        document.body.appendChild(a);`,
        [href],
      );
      const before = (await windowState()).refusedWindows;
      const link = await wd<Record<string, string>>("POST", `/session/${session}/element`, {
        using: "css selector",
        value: "#popup",
      });
      await wd("POST", `/session/${session}/element/${Object.values(link)[0]}/click`, {});
      await eventually(async () => (await windowState()).refusedWindows > before, {
        what: `refusal of a window for ${href}`,
      });
      expect(await url()).toBe(pageURL);
      expect(await run("return window.__stayed")).toBe("yes");
      await run("document.getElementById('popup').remove()");
    }
  });

  test("the scheme answers the page with its types, 404 and the content security policy, which holds", async () => {
    type Answer = [number, string, string, string];
    const answers = await inPage<{ index: Answer; missing: Answer; escape: Answer; other: string }>(`
      const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'),
        r.headers.get('content-security-policy'), r.headers.get('x-content-type-options')]; };
      const other = await fetch('veldrin://other/index.html').then(() => 'fetched', () => 'refused');
      return { index: await get('/index.html'), missing: await get('/assets/missing.js'),
               escape: await get('/assets%2f..%2findex.html'), other };`);
    expect(answers.ok, JSON.stringify(answers)).toBeTruthy();
    const ok = answers.ok as NonNullable<typeof answers.ok>;
    const [status, type, csp, nosniff] = ok.index;
    expect([status, type, nosniff]).toEqual([200, "text/html; charset=utf-8", "nosniff"]);
    expect(csp).toMatch(/frame-ancestors 'none'/);
    expect(csp).toMatch(/script-src 'self'/);
    expect(ok.missing[0]).toBe(404);
    expect(ok.escape[0]).toBe(404);
    expect(ok.other).toBe("refused");

    const blocked = await inPage(`
      const s = document.createElement('script'); s.textContent = 'window.__inline = 1';
      document.head.appendChild(s);
      let evaluated = false; try { eval('evaluated = true'); } catch {}
      return { inline: window.__inline === 1, evaluated };`);
    expect(blocked).toEqual({ ok: { inline: false, evaluated: false } });
  });

  test("a reply for a page that was reloaded meanwhile is dropped, and the new page works", async () => {
    const server = await holdingServer();
    try {
      await startListing(server.url);
      await eventually(() => server.waiting() > 0, { what: "the listing to reach the local server" });
      const before = (await windowState()).droppedReplies;
      await run("setTimeout(() => location.reload(), 0)");
      await eventually(
        async () => await run('return document.readyState === "complete" && window.__listing === undefined'),
        { what: "the reloaded page" },
      );
      server.release();
      await eventually(async () => (await windowState()).droppedReplies === before + 1, {
        what: "the dropped reply",
      });
      expect(await run("return window.__listing")).toBe(null);
      expect(typeof (await call("Greet", ["again"])).ok).toBe("string");
      expect((await call<{ loggedIn: boolean }>("GetSessionStatus", [])).ok?.loggedIn).toBe(true);
    } finally {
      server.close();
    }
  });

  test("a second start brings the running window to the front and exits", async () => {
    const before = (await windowState()).activations;
    const second = await start(windowBin, [], { env: veldrinEnv() });
    const exited = await second.exit;
    expect(exited, second.output).toEqual({ code: 0, signal: null });
    await eventually(async () => (await windowState()).activations === before + 1, {
      what: "the activation",
    });
    expect(await url()).toBe(pageURL);
  });

  test("closing the window ends the process promptly, with the relay stopped and a command in flight cut short", async () => {
    await run("localStorage.setItem('veldrin:theme', 'dark')");
    await eventually(async () => (await agentRelayStatus(accessToken)) === "online", {
      what: "relay online",
    });
    const server = await holdingServer();
    try {
      await startListing(server.url);
      await eventually(() => server.waiting() > 0, { what: "the listing to reach the local server" });
      const pid = veldrinPid();
      expect(pid, "veldrin process of the session").toBeTruthy();
      await closeSession();
      // The listing's own 8 s limit started before its request came in: an exit before that limit
      // could fire is the window's end cancelling it, measured so on a loaded machine too.
      const limit = server.arrivedAt() + 8000;
      const goneAt = await eventually(() => (alive(pid as number) ? 0 : Date.now()), {
        timeoutMs: limit - Date.now(),
        what: "veldrin to exit",
      });
      expect(goneAt).toBeLessThan(limit);
      expect(server.waiting(), "the held listing request was abandoned").toBe(0);
      await eventually(async () => (await agentRelayStatus(accessToken)) === "offline", {
        what: "relay offline",
      });
      expect(sanitizerReports()).toEqual([]);
    } finally {
      server.close();
    }
  });

  test("the next start restores the session before the page asks, and the page keeps its storage", async () => {
    await openSession();
    const status = await call<{ loggedIn: boolean; username: string }>("GetSessionStatus", []);
    expect(status.ok?.loggedIn, JSON.stringify(status)).toBe(true);
    expect(status.ok?.username).toBe("demo");
    expect(await run("return localStorage.getItem('veldrin:theme')")).toBe("dark");
    await eventually(async () => (await agentRelayStatus(accessToken)) === "online", {
      what: "relay online again",
    });
    await closeSession();
  });

  test("without a display veldrin writes one error line and exits with status 1", async () => {
    const env: NodeJS.ProcessEnv = { ...process.env, ...veldrinEnv() };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    // Spawned by hand: stdout and stderr are checked apart.
    const child = spawn(windowBin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => {
      stdout += d;
    });
    child.stderr.on("data", (d) => {
      stderr += d;
    });
    const code = await new Promise((resolve) => child.once("close", resolve));
    expect(code).toBe(1);
    expect(stdout).toBe("");
    expect(stderr).toMatch(/^Error: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n$/);
    expect(sanitizerReports()).toEqual([]);
  });
});
