// The desktop window for real: veldrin under its own Xvfb, driven through WebKitWebDriver, on the dev
// stack's control plane and relay. Runs inside a private D-Bus session with a throw-away keyring
// (run-with-keyring.sh), so the one-agent-per-user name on the session bus is this test's own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHTTPServer } from 'node:http';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { buildDir, devstackBin, eventually, start, stop, tempDir } from '../e2e/lib.js';

const veldrinBin = join(buildDir, 'src/shell/veldrin');
const screenshotDir = join(buildDir, 'tests/shell');
const demoPassword = 'window-demo-password';
const pageURL = 'veldrin://app/index.html';
const driverCallMs = 60000; // every WebDriver call has a time limit: a stuck session fails, never hangs

let home;
let xvfb;
let display;
let controlPlane;
let controlPlaneURL;
let relay;
let relayPort;
let driver;
let driverURL;
let session;
let asanLogs;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself and writes its number to the descriptor it is given.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start:\n${err}`)), 20000);
    child.stderr.on('data', (d) => { err += d; });
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, display: `:${out.trim()}` });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited (${code}):\n${err}`));
    });
  });
}

function veldrinEnv(extra = {}) {
  return {
    DISPLAY: display,
    WAYLAND_DISPLAY: '',
    XDG_CONFIG_HOME: join(home.dir, 'config'),
    XDG_DATA_HOME: join(home.dir, 'data'),
    XDG_CACHE_HOME: join(home.dir, 'cache'),
    // Mesa's shader cache is written by WebKit's helpers after the window is gone; nothing here needs it.
    MESA_SHADER_CACHE_DISABLE: 'true',
    VELDRIN_CONTROL_PLANE_URL: controlPlaneURL,
    VELDRIN_RELAY_GRPC_ADDR: `127.0.0.1:${relayPort}`,
    // Sanitizer reports of veldrin land in files the test checks, since the driver hides its exit status.
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:log_path=${join(asanLogs, 'veldrin')}`,
    ...extra,
  };
}

async function wd(method, path, body) {
  const res = await fetch(`${driverURL}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(driverCallMs),
  });
  const answer = await res.json();
  if (res.status !== 200) throw new Error(`${method} ${path}: HTTP ${res.status} ${JSON.stringify(answer.value)}`);
  return answer.value;
}

async function openSession() {
  const value = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: {
        browserName: 'veldrin',
        'webkitgtk:browserOptions': { binary: veldrinBin, args: [] },
      },
    },
  });
  session = value.sessionId;
  await wd('POST', `/session/${session}/timeouts`, { script: 30000, pageLoad: 30000, implicit: 0 });
  await eventually(async () => (await run('return document.readyState')) === 'complete' && (await url()) === pageURL,
    { what: 'the page to load' });
}

async function closeSession() {
  if (!session) return;
  const id = session;
  session = undefined;
  await wd('DELETE', `/session/${id}`);
}

const url = () => wd('GET', `/session/${session}/url`);
const run = (script, args = []) => wd('POST', `/session/${session}/execute/sync`, { script, args });

// Runs an async function body in the page. Its outcome comes back as {ok} or {err}, where err keeps
// the rejection's type: a string stays a string, an Error becomes "Error: <message>".
function inPage(body, args = []) {
  return wd('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(
        (ok) => done({ ok: ok === undefined ? null : ok }),
        (e) => done({ err: e instanceof Error ? 'Error: ' + e.message : e }));`,
    args,
  });
}

const call = (method, args) => inPage('return await window.veldrin.call(args[0], args[1]);', [method, args]);
const windowState = async () => (await inPage('return await window.veldrinTest.windowState();')).ok;

// The veldrin process the driver started (its child).
function veldrinPid() {
  const pid = driver.child.pid;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid && readFileSync(`/proc/${name}/cmdline`, 'utf8').startsWith(veldrinBin)) {
        return Number(name);
      }
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

// Running and not a zombie.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function agentRelayStatus(accessToken) {
  const state = JSON.parse(readFileSync(join(home.dir, 'config/veldrin/client-state.json'), 'utf8'));
  const res = await fetch(`${controlPlaneURL}/api/agents/${state.agentId}/relay-status`, {
    headers: { Authorization: `Bearer ${accessToken}` },
  });
  assert.equal(res.status, 200);
  return (await res.json()).relayStatus;
}

function pngSize(buf) {
  assert.equal(buf.subarray(1, 4).toString('latin1'), 'PNG');
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

// A local model server that holds every request until released, to keep a command in flight.
async function holdingServer() {
  const held = new Set();
  const srv = createHTTPServer((req, res) => {
    held.add(res);
    res.once('close', () => held.delete(res)); // answered, or the client gave up
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    waiting: () => held.size,
    release: () => {
      for (const res of held) {
        res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"models":[{"name":"held"}],"data":[{"id":"held"}]}');
      }
    },
    close: () => {
      srv.closeAllConnections();
      srv.close();
    },
  };
}

// Starts a listing on the page without waiting for it.
const startListing = (serverURL) => run(`window.__listing = 'pending';
  window.veldrin.call('DiscoverProviderModels', [{ providerId: 'ollama', url: arguments[0], apiKey: '' }])
    .then(() => { window.__listing = 'answered'; }, () => { window.__listing = 'failed'; });`, [serverURL]);

// Reports only: LeakSanitizer also writes the list of suppressions it used, which is no finding.
function sanitizerReports() {
  return readdirSync(asanLogs)
    .map((f) => readFileSync(join(asanLogs, f), 'utf8'))
    .filter((text) => /ERROR: |runtime error/.test(text));
}

describe('desktop window', () => {
  let accessToken;

  before(async () => {
    home = tempDir();
    asanLogs = join(home.dir, 'asan');
    mkdirSync(asanLogs);
    mkdirSync(screenshotDir, { recursive: true });
    ({ child: xvfb, display } = await startXvfb());
    controlPlane = await start(devstackBin, ['controlplane', '--listen', '127.0.0.1:0', '--demo-password', demoPassword],
      { patterns: [/^controlplane listening on (http:\/\/\S+)/] });
    controlPlaneURL = controlPlane.matches[0][1];
    relay = await start(devstackBin, ['relay', '--listen', '127.0.0.1:0', '--public', '127.0.0.1:0',
      '--heartbeat-ms', '1000', '--control-plane', controlPlaneURL],
      { patterns: [/^relay listening on 127\.0\.0\.1:(\d+)/] });
    relayPort = Number(relay.matches[0][1]);
    const port = await freePort();
    driverURL = `http://127.0.0.1:${port}`;
    driver = await start('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
      { env: veldrinEnv({ VELDRIN_TEST_AUTOMATION: '1' }) });
    await eventually(async () => (await fetch(`${driverURL}/status`, { signal: AbortSignal.timeout(2000) })).ok,
      { what: 'WebKitWebDriver' });
    await openSession();
  });

  after(async () => {
    await closeSession().catch(() => {});
    await stop(driver);
    await stop(relay);
    await stop(controlPlane);
    xvfb?.kill('SIGTERM');
    // WebKit's helper processes may still be winding down in there.
    if (home) rmSync(home.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  });

  test('opens the embedded page in a 1024 by 768 window titled Veldrin, light, in the start colour', async () => {
    assert.equal(await url(), pageURL);
    const page = await run(`return { rendered: document.getElementById('root').childElementCount > 0,
      call: typeof window.veldrin.call, runtime: Object.keys(window.veldrin.runtime).sort() }`);
    assert.deepEqual(page, {
      rendered: true, call: 'function',
      runtime: ['setBackgroundColour', 'setDarkAppearance', 'setLightAppearance', 'startWindowDrag'],
    });
    const state = await windowState();
    assert.equal(state.title, 'Veldrin');
    assert.deepEqual(state.size, [1024, 768]);
    assert.deepEqual(state.background, [248, 251, 255, 255]);
    assert.deepEqual(state.viewBackground, [248, 251, 255, 255]);
    assert.equal(state.preferDark, false);

    // Text shows once its fonts have loaded; the screenshot paints the page as it then stands.
    await inPage('await document.fonts.ready;');
    const png = Buffer.from(await wd('GET', `/session/${session}/screenshot`), 'base64');
    writeFileSync(join(screenshotDir, 'window.png'), png);
    assert.ok(pngSize(png).width >= 1000, JSON.stringify(pngSize(png)));
  });

  test('commands answer through window.veldrin.call with parsed results or plain error texts', async () => {
    const status = await call('GetSessionStatus', []);
    assert.deepEqual(status, { ok: { loggedIn: false, username: '', expiresAt: '0001-01-01T00:00:00Z' } });
    assert.deepEqual(
      (await inPage("return Object.keys(await window.veldrin.call('GetSessionStatus', []));")).ok,
      ['loggedIn', 'username', 'expiresAt'],
    );

    const refused = await call('Login', ['demo', 'wrong-password']);
    assert.equal(typeof refused.err, 'string', JSON.stringify(refused));
    assert.ok(refused.err.length > 0 && !refused.err.startsWith('Error:'), refused.err);

    const login = await call('Login', ['demo', demoPassword]);
    assert.ok(login.ok, JSON.stringify(login));
    assert.equal(login.ok.user.username, 'demo');
    assert.ok(login.ok.accessToken);
    accessToken = login.ok.accessToken;
    assert.equal((await call('GetSessionStatus', [])).ok.loggedIn, true);
    assert.equal((await call('Greet', ['窗口'])).ok.includes('窗口'), true);
  });

  test('wrong arguments reject with the same texts as the headless host', async () => {
    const cases = [
      ['Login', ['demo'], 'Login takes 2 argument(s), got 1'],
      ['GetSessionStatus', [1], 'GetSessionStatus takes 0 argument(s), got 1'],
      ['GetModel', [42], 'argument 1 must be a string'],
      ['SaveModelDraft', ['x'], 'argument 1 must be an object'],
      ['Login', 'demo', 'arguments must be a JSON array'],
      ['NoSuchMethod', [], 'unknown method NoSuchMethod'],
    ];
    for (const [method, args, text] of cases) {
      assert.deepEqual(await call(method, args), { err: text }, `${method} ${JSON.stringify(args)}`);
    }
    // Arguments that cannot become JSON reject on the page, as text too.
    const cyclic = await inPage('const a = []; a.push(a); return await window.veldrin.call("Greet", a);');
    assert.equal(typeof cyclic.err, 'string');
  });

  test('window requests: appearance and background colour take effect, bad colours are refused', async () => {
    assert.deepEqual(await inPage('return await window.veldrin.runtime.setBackgroundColour(7, 9, 13, 255);'), { ok: null });
    await inPage('return await window.veldrin.runtime.setDarkAppearance();');
    let state = await windowState();
    assert.deepEqual(state.background, [7, 9, 13, 255]);
    assert.deepEqual(state.viewBackground, [7, 9, 13, 255]);
    assert.equal(state.preferDark, true);

    const bad = await inPage('return await window.veldrin.runtime.setBackgroundColour(300, 0, 0, 255);');
    assert.equal(bad.err, 'setBackgroundColour takes four numbers from 0 to 255');
    const missing = await inPage('return await window.veldrin.runtime.setBackgroundColour(1, 2);');
    assert.equal(typeof missing.err, 'string');

    await inPage('await window.veldrin.runtime.setLightAppearance(); await window.veldrin.runtime.setBackgroundColour(248, 251, 255, 255);');
    state = await windowState();
    assert.deepEqual(state.background, [248, 251, 255, 255]);
    assert.equal(state.preferDark, false);
  });

  test('a primary press in the drag region asks for a window move; actions inside it do not', async () => {
    await run(`document.body.insertAdjacentHTML('beforeend',
      '<div id="strip" data-window-drag style="position:fixed;top:0;left:0;right:0;height:48px;z-index:99">' +
      '<span id="label">Veldrin</span><div data-window-no-drag><button id="action">x</button>' +
      '<span id="inner" data-window-drag>drag again</span></div></div><p id="outside">page</p>')`);
    const cases = [
      ['label', 0, 1],
      ['strip', 0, 1],
      ['action', 0, 0],
      ['inner', 0, 1],
      ['label', 2, 0],
      ['outside', 0, 0],
    ];
    for (const [id, button, more] of cases) {
      const before = (await windowState()).dragRequests;
      await run(`document.getElementById(arguments[0]).dispatchEvent(
        new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: arguments[1] }))`, [id, button]);
      // The request travels on; the next query is answered after it.
      const after = (await windowState()).dragRequests;
      assert.equal(after - before, more, `press on #${id} with button ${button}`);
    }
    await run("document.getElementById('strip').remove(); document.getElementById('outside').remove();");
  });

  test('the page cannot leave its origin or open windows', async () => {
    await run('window.__stayed = "yes"');
    // WebKit itself stops a file: URL before asking; the foreign https navigation after it is refused
    // by the window, and once that refusal is counted the earlier attempt has been settled too.
    for (const targets of [['file:///etc/passwd', 'https://example.com/'], ['veldrin://other/index.html'],
      ['data:text/html,<p>hi</p>'], ['about:blank']]) {
      const before = (await windowState()).refusedNavigations;
      await run('for (const t of arguments[0]) window.location.href = t', [targets]);
      await eventually(async () => (await windowState()).refusedNavigations > before, { what: `refusal of ${targets}` });
      assert.equal(await url(), pageURL);
      assert.equal(await run('return window.__stayed'), 'yes');
    }
    // Scripted pop-ups are blocked by WebKit already; a clicked link asking for a new window reaches
    // the window, which refuses it, whatever its target.
    assert.equal(await run("return window.open('https://example.com/') === null"), true);
    for (const href of ['https://example.com/', pageURL]) {
      await run(`const a = document.createElement('a'); a.id = 'popup'; a.href = arguments[0]; a.target = '_blank';
        a.textContent = 'open'; a.style = 'position:fixed;top:200px;left:200px;font-size:40px;z-index:1000';
        document.body.appendChild(a);`, [href]);
      const before = (await windowState()).refusedWindows;
      const link = await wd('POST', `/session/${session}/element`, { using: 'css selector', value: '#popup' });
      await wd('POST', `/session/${session}/element/${Object.values(link)[0]}/click`, {});
      await eventually(async () => (await windowState()).refusedWindows > before, { what: `refusal of a window for ${href}` });
      assert.equal(await url(), pageURL);
      assert.equal(await run('return window.__stayed'), 'yes');
      await run("document.getElementById('popup').remove()");
    }
  });

  test('the scheme answers the page with its types, 404 and the content security policy, which holds', async () => {
    const answers = await inPage(`
      const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'),
        r.headers.get('content-security-policy'), r.headers.get('x-content-type-options')]; };
      const other = await fetch('veldrin://other/index.html').then(() => 'fetched', () => 'refused');
      return { index: await get('/index.html'), missing: await get('/assets/missing.js'),
               escape: await get('/assets%2f..%2findex.html'), other };`);
    assert.ok(answers.ok, JSON.stringify(answers));
    const [status, type, csp, nosniff] = answers.ok.index;
    assert.deepEqual([status, type, nosniff], [200, 'text/html; charset=utf-8', 'nosniff']);
    assert.match(csp, /frame-ancestors 'none'/);
    assert.match(csp, /script-src 'self'/);
    assert.equal(answers.ok.missing[0], 404);
    assert.equal(answers.ok.escape[0], 404);
    assert.equal(answers.ok.other, 'refused');

    const blocked = await inPage(`
      const s = document.createElement('script'); s.textContent = 'window.__inline = 1';
      document.head.appendChild(s);
      let evaluated = false; try { eval('evaluated = true'); } catch {}
      return { inline: window.__inline === 1, evaluated };`);
    assert.deepEqual(blocked, { ok: { inline: false, evaluated: false } });
  });

  test('a reply for a page that was reloaded meanwhile is dropped, and the new page works', async () => {
    const server = await holdingServer();
    try {
      await startListing(server.url);
      await eventually(() => server.waiting() > 0, { what: 'the listing to reach the local server' });
      const before = (await windowState()).droppedReplies;
      await run('setTimeout(() => location.reload(), 0)');
      await eventually(async () => (await run('return document.readyState === "complete" && window.__listing === undefined')),
        { what: 'the reloaded page' });
      server.release();
      await eventually(async () => (await windowState()).droppedReplies === before + 1, { what: 'the dropped reply' });
      assert.equal(await run('return window.__listing'), null);
      assert.equal(typeof (await call('Greet', ['again'])).ok, 'string');
      assert.equal((await call('GetSessionStatus', [])).ok.loggedIn, true);
    } finally {
      server.close();
    }
  });

  test('a second start brings the running window to the front and exits', async () => {
    const before = (await windowState()).activations;
    const second = await start(veldrinBin, [], { env: veldrinEnv() });
    const exited = await new Promise((resolve) => {
      if (second.exited) resolve(second.exited);
      second.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    assert.deepEqual(exited, { code: 0, signal: null }, second.output);
    await eventually(async () => (await windowState()).activations === before + 1, { what: 'the activation' });
    assert.equal(await url(), pageURL);
  });

  test('closing the window ends the process promptly, with the relay stopped and a command in flight cut short', async () => {
    await run("localStorage.setItem('veldrin:theme', 'dark')");
    await eventually(async () => (await agentRelayStatus(accessToken)) === 'online', { what: 'relay online' });
    const server = await holdingServer();
    try {
      await startListing(server.url);
      await eventually(() => server.waiting() > 0, { what: 'the listing to reach the local server' });
      const pid = veldrinPid();
      assert.ok(pid, 'veldrin process of the session');
      const started = Date.now();
      await closeSession();
      // Well inside the listing's own 8 s limit: the window's end cancels it.
      await eventually(() => !alive(pid), { timeoutMs: 6000, what: 'veldrin to exit' });
      assert.ok(Date.now() - started < 6000);
      assert.equal(server.waiting(), 0, 'the held listing request was abandoned');
      await eventually(async () => (await agentRelayStatus(accessToken)) === 'offline', { what: 'relay offline' });
      assert.deepEqual(sanitizerReports(), []);
    } finally {
      server.close();
    }
  });

  test('the next start restores the session before the page asks, and the page keeps its storage', async () => {
    await openSession();
    const status = await call('GetSessionStatus', []);
    assert.equal(status.ok.loggedIn, true, JSON.stringify(status));
    assert.equal(status.ok.username, 'demo');
    assert.equal(await run("return localStorage.getItem('veldrin:theme')"), 'dark');
    await eventually(async () => (await agentRelayStatus(accessToken)) === 'online', { what: 'relay online again' });
    await closeSession();
  });

  test('without a display veldrin writes one error line and exits with status 1', async () => {
    const env = { ...process.env, ...veldrinEnv() };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const child = spawn(veldrinBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 1);
    assert.equal(stdout, '');
    assert.match(stderr, /^Error: cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n$/);
    assert.deepEqual(sanitizerReports(), []);
  });
});
