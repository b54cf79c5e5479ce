// The window bench: the real `veldrin` on its own Xvfb against the dev stack.
//
//   node bench/window/run.mjs [BUILD_DIR] [--runs N] [--models N] [--load N] [--shots DIR]
//
// Run it inside a private session bus with a keyring (tests/keychain/run-with-keyring.sh), as
// `make bench-window` does. For each of N runs (default 3), with a fresh home each time:
//   1. first page: window_probe starts veldrin and reports the time from exec to the first frame
//      showing the sign-in card's text, and the CPU time spent until then;
//   2. the PSS (from /proc/<pid>/smaps_rollup) of veldrin and every process below it, once the
//      sign-in screen has settled;
//   3. after sign-in: veldrin started by WebKitWebDriver signs in through the page as the demo
//      user, who owns --models models (default 20); once the list shows them all and the page has
//      settled, the PSS of the same process tree.
// It prints every run and the medians. --load N runs N busy processes beside phase 1, for the
// figure "with a compile running beside it". --shots DIR keeps the first frame of each run (PPM).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};
const runs = Number(option('--runs', 3));
const modelCount = Number(option('--models', 20));
const load = Number(option('--load', 0));
const shots = option('--shots', '');
const firstOnly = args.includes('--first-only');
if (firstOnly) args.splice(args.indexOf('--first-only'), 1);
const buildDir = resolve(args[0] ?? 'build/release');
const veldrinBin = join(buildDir, 'src/shell/veldrin');
const probeBin = join(buildDir, 'bench/window/window_probe');
const devstackBin = join(buildDir, 'tools/devstack/veldrin-devstack');
const password = 'bench-window-password';
// The sign-in screen is measured this long after its first frame, the workspace this long after the
// list shows every model: the page's own start-up work (fonts, images, the first timers) is done.
const settleMs = 4000;

const children = new Set();
function launch(bin, argv, env = {}) {
  const child = spawn(bin, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.once('exit', () => children.delete(child));
  child.output = '';
  child.lines = [];
  child.waiters = [];
  for (const stream of [child.stdout, child.stderr]) {
    let buf = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      child.output += d;
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        child.lines.push(line);
        for (const w of [...child.waiters]) w(line);
      }
    });
  }
  return child;
}

// Resolves with the first line's match, or rejects when the process exits or the time is up.
function waitLine(child, pattern, timeoutMs = 60000) {
  return new Promise((resolveMatch, reject) => {
    for (const line of child.lines) {
      const m = pattern.exec(line);
      if (m) return resolveMatch(m);
    }
    const timer = setTimeout(() => done(new Error(`no line ${pattern} in ${timeoutMs} ms:\n${child.output}`)), timeoutMs);
    const onExit = () => done(new Error(`exited before ${pattern}:\n${child.output}`));
    const waiter = (line) => {
      const m = pattern.exec(line);
      if (m) done(null, m);
    };
    function done(err, m) {
      clearTimeout(timer);
      child.off('exit', onExit);
      child.waiters = child.waiters.filter((w) => w !== waiter);
      if (err) reject(err);
      else resolveMatch(m);
    }
    child.waiters.push(waiter);
    child.once('exit', onExit);
  });
}

function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    child.once('exit', res);
    child.kill(signal);
  });
}

async function eventually(fn, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await delay(100);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}

function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

// --- /proc ---

function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const fields = stat.slice(close + 2).split(' ');
      table.set(Number(name), { ppid: Number(fields[1]), comm: stat.slice(stat.indexOf('(') + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

function descendants(root, table = processTable()) {
  const out = [root];
  for (let i = 0; i < out.length; ++i) {
    for (const [pid, p] of table) if (p.ppid === out[i]) out.push(pid);
  }
  return out;
}

// kB of PSS per process of the tree under root, by process name.
function pss(root) {
  const table = processTable();
  const byName = {};
  let total = 0;
  for (const pid of descendants(root, table)) {
    let kb = 0;
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      kb = m ? Number(m[1]) : 0;
    } catch {
      continue;
    }
    const name = table.get(pid)?.comm ?? String(pid);
    byName[name] = (byName[name] ?? 0) + kb;
    total += kb;
  }
  return { total, byName };
}

// WebKit's helpers may outlive veldrin by a moment; their home is removed only once they are gone.
async function waitGone(pids) {
  await eventually(() => pids.every((pid) => !existsSync(`/proc/${pid}`)), 'the window processes to end', 20000).catch(() => {});
}

const mb = (kb) => (kb / 1024).toFixed(0);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const describe = (p) =>
  Object.entries(p.byName)
    .sort((a, b) => b[1] - a[1])
    .map(([n, kb]) => `${n} ${mb(kb)}`)
    .join(', ');

// --- the environment ---

function startXvfb() {
  return new Promise((res, rej) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    children.add(child);
    let out = '';
    const timer = setTimeout(() => rej(new Error('Xvfb did not start')), 20000);
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        res({ child, display: `:${out.trim()}` });
      }
    });
    child.once('exit', (code) => rej(new Error(`Xvfb exited (${code})`)));
  });
}

async function json(method, url, token, body) {
  const res = await fetch(url, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(15000),
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${JSON.stringify(answer)}`);
  return answer;
}

// The demo user's models, made through the control plane directly under an agent of their own.
async function seedModels(controlPlaneURL, count) {
  const { accessToken } = await json('POST', `${controlPlaneURL}/api/auth/login`, null, { username: 'demo', password });
  const agent = await json('POST', `${controlPlaneURL}/api/agents/register`, accessToken, {
    agentId: '', deviceName: 'bench seed', deviceFingerprint: 'bench-seed', version: 'bench',
  });
  for (let i = 1; i <= count; ++i) {
    await json('POST', `${controlPlaneURL}/api/models`, accessToken, {
      id: '', agentId: agent.agentId ?? agent.id, name: `Bench model ${i}`, modelId: `bench-model-${i}:7b`,
      providerId: 'ollama', baseURL: 'http://127.0.0.1:11434', apiKeyRef: '',
    });
  }
}

function freshHome() {
  const dir = mkdtempSync(join(tmpdir(), 'veldrin-bench-'));
  for (const d of ['config', 'data', 'cache']) mkdirSync(join(dir, d));
  return dir;
}

function veldrinEnv(home, display, controlPlaneURL, relayPort, extra = {}) {
  return {
    DISPLAY: display,
    WAYLAND_DISPLAY: '',
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    // Mesa's shader cache is written by WebKit's helpers after the window is gone; the bench keeps none.
    MESA_SHADER_CACHE_DISABLE: 'true',
    VELDRIN_CONTROL_PLANE_URL: controlPlaneURL,
    VELDRIN_RELAY_GRPC_ADDR: `127.0.0.1:${relayPort}`,
    ...extra,
  };
}

// Processes that keep the CPUs busy, as a compile beside the window would.
function startLoad(n) {
  const burners = [];
  for (let i = 0; i < n; ++i) burners.push(launch(process.execPath, ['-e', 'for(;;){}']));
  return burners;
}

// --- phase 1: first page and PSS at the sign-in screen ---

async function signInScreen(env, run) {
  const save = shots ? ['--save', join(shots, `first-frame-${run}.ppm`)] : [];
  const probe = launch(probeBin, ['--timeout', '60', ...save, '--', veldrinBin], env);
  let tree = [];
  try {
    const [, ms] = await waitLine(probe, /^first-frame-ms (\S+)/, 90000);
    if (ms === 'timeout') throw new Error(`no text frame within 60 s:\n${probe.output}`);
    const [, cpu] = await waitLine(probe, /^first-frame-cpu-ms (\d+)/);
    await delay(settleMs);
    tree = descendants(probe.pid);
    const veldrin = tree.find((pid) => pid !== probe.pid && processTable().get(pid)?.comm === 'veldrin');
    return { ms: Number(ms), cpu: Number(cpu), pss: pss(veldrin ?? probe.pid) };
  } finally {
    await stop(probe);
    await waitGone(tree);
  }
}

// --- phase 2: PSS after sign-in with the models listed ---

async function afterSignIn(env) {
  const port = await freePort();
  const driverURL = `http://127.0.0.1:${port}`;
  const driver = launch('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { ...env, VELDRIN_TEST_AUTOMATION: '1' });
  const wd = async (method, path, body) => {
    const res = await fetch(`${driverURL}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const answer = await res.json();
    if (res.status !== 200) throw new Error(`${method} ${path}: HTTP ${res.status} ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  let session;
  let tree = [];
  try {
    await eventually(async () => (await fetch(`${driverURL}/status`, { signal: AbortSignal.timeout(2000) })).ok, 'WebKitWebDriver');
    session = (await wd('POST', '/session', {
      capabilities: { alwaysMatch: { browserName: 'veldrin', 'webkitgtk:browserOptions': { binary: veldrinBin, args: [] } } },
    })).sessionId;
    await wd('POST', `/session/${session}/timeouts`, { script: 30000, pageLoad: 30000, implicit: 0 });
    const find = async (css) => Object.values(await wd('POST', `/session/${session}/element`, { using: 'css selector', value: css }))[0];
    const user = await eventually(() => find('#username'), 'the sign-in form');
    await wd('POST', `/session/${session}/element/${user}/value`, { text: 'demo' });
    await wd('POST', `/session/${session}/element/${await find('#password')}/value`, { text: password });
    await wd('POST', `/session/${session}/element/${await find('.sign-in__submit')}/click`, {});
    const exec = (script) => wd('POST', `/session/${session}/execute/sync`, { script, args: [] });
    await eventually(async () => (await exec("return document.querySelectorAll('.list-row').length")) === modelCount,
      `${modelCount} models in the list`);
    await delay(settleMs);
    tree = descendants(driver.pid);
    const veldrin = tree.find((pid) => processTable().get(pid)?.comm === 'veldrin');
    if (!veldrin) throw new Error('no veldrin process under the driver');
    return { pss: pss(veldrin) };
  } finally {
    if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
    await stop(driver);
    await waitGone(tree);
  }
}

// A desktop session runs its accessibility bus before any program starts; GTK and WebKit ask for it
// at start. Started here once (by asking for its address), so that no run pays for starting it.
async function startAccessibilityBus() {
  const ask = launch('dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress']);
  await new Promise((res) => (ask.exitCode !== null ? res() : ask.once('exit', res)));
}

async function main() {
  if (shots) mkdirSync(shots, { recursive: true });
  await startAccessibilityBus();
  const { child: xvfb, display } = await startXvfb();
  const controlPlane = launch(devstackBin, ['controlplane', '--listen', '127.0.0.1:0', '--demo-password', password]);
  const [, controlPlaneURL] = await waitLine(controlPlane, /^controlplane listening on (http:\/\/\S+)/);
  const relay = launch(devstackBin, ['relay', '--listen', '127.0.0.1:0', '--public', '127.0.0.1:0', '--control-plane', controlPlaneURL]);
  const [, relayPort] = await waitLine(relay, /^relay listening on 127\.0\.0\.1:(\d+)/);
  await seedModels(controlPlaneURL, modelCount);

  const first = [];
  const signedIn = [];
  try {
    const burners = startLoad(load);
    try {
      for (let i = 1; i <= runs; ++i) {
        const home = freshHome();
        try {
          const r = await signInScreen(veldrinEnv(home, display, controlPlaneURL, relayPort), i);
          first.push(r);
          console.log(`run ${i}: first page ${r.ms} ms (CPU ${r.cpu} ms), sign-in screen PSS ${mb(r.pss.total)} MB (${describe(r.pss)})`);
        } finally {
          rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
        }
      }
    } finally {
      await Promise.all(burners.map((b) => stop(b, 'SIGKILL')));
    }
    for (let i = 1; i <= (firstOnly ? 0 : runs); ++i) {
      const home = freshHome();
      try {
        const r = await afterSignIn(veldrinEnv(home, display, controlPlaneURL, relayPort));
        signedIn.push(r);
        console.log(`run ${i}: after sign-in with ${modelCount} models PSS ${mb(r.pss.total)} MB (${describe(r.pss)})`);
      } finally {
        rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
      }
    }
  } finally {
    await stop(relay);
    await stop(controlPlane);
    await stop(xvfb);
  }
  const loadNote = load ? ` with ${load} busy process(es) beside it` : '';
  console.log(`median of ${runs}: first page ${median(first.map((r) => r.ms))} ms${loadNote} ` +
    `(CPU ${median(first.map((r) => r.cpu))} ms); PSS at sign-in ${mb(median(first.map((r) => r.pss.total)))} MB; ` +
    (firstOnly ? '' : `after sign-in with ${modelCount} models ${mb(median(signedIn.map((r) => r.pss.total)))} MB`));
}

main().catch(async (e) => {
  console.error(`bench-window: ${e.stack ?? e}`);
  await Promise.all([...children].map((c) => stop(c, 'SIGKILL')));
  process.exit(1);
});
