// What the window bench and the screenshot tool share: processes waited for by their output, the
// Xvfb display, the dev stack with the demo user's models, fresh homes, and the PSS of a process tree.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

export const password = 'bench-window-password';

export const children = new Set();
export function launch(bin, argv, env = {}) {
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
export function waitLine(child, pattern, timeoutMs = 60000) {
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

export function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    child.once('exit', res);
    child.kill(signal);
  });
}

export async function eventually(fn, what, timeoutMs = 60000) {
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

export function freePort() {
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

export function processTable() {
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

export function descendants(root, table = processTable()) {
  const out = [root];
  for (let i = 0; i < out.length; ++i) {
    for (const [pid, p] of table) if (p.ppid === out[i]) out.push(pid);
  }
  return out;
}

// kB of PSS per process of the tree under root, by process name.
export function pss(root) {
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
export async function waitGone(pids) {
  await eventually(() => pids.every((pid) => !existsSync(`/proc/${pid}`)), 'the window processes to end', 20000).catch(() => {});
}

export const mb = (kb) => (kb / 1024).toFixed(0);
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const describe = (p) =>
  Object.entries(p.byName)
    .sort((a, b) => b[1] - a[1])
    .map(([n, kb]) => `${n} ${mb(kb)}`)
    .join(', ');

// --- the environment ---

export function startXvfb() {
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

export async function json(method, url, token, body) {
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
export async function seedModels(controlPlaneURL, count) {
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

export function freshHome() {
  const dir = mkdtempSync(join(tmpdir(), 'veldrin-bench-'));
  for (const d of ['config', 'data', 'cache']) mkdirSync(join(dir, d));
  return dir;
}

export function veldrinEnv(home, display, controlPlaneURL, relayPort, extra = {}) {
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

// A desktop session runs its accessibility bus before any program starts; GTK and WebKit ask for it
// at start. Started here once (by asking for its address), so that no run pays for starting it.
export async function startAccessibilityBus() {
  const ask = launch('dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress']);
  await new Promise((res) => (ask.exitCode !== null ? res() : ask.once('exit', res)));
}


// The dev stack's control plane and relay, with `models` models for the demo user.
export async function startDevstack(devstackBin, models) {
  const controlPlane = launch(devstackBin, ['controlplane', '--listen', '127.0.0.1:0', '--demo-password', password]);
  const [, controlPlaneURL] = await waitLine(controlPlane, /^controlplane listening on (http:\/\/\S+)/);
  const relay = launch(devstackBin, ['relay', '--listen', '127.0.0.1:0', '--public', '127.0.0.1:0', '--control-plane', controlPlaneURL]);
  const [, relayPort] = await waitLine(relay, /^relay listening on 127\.0\.0\.1:(\d+)/);
  await seedModels(controlPlaneURL, models);
  return { controlPlaneURL, relayPort, stop: async () => { await stop(relay); await stop(controlPlane); } };
}

// A WebDriver session on veldrin: WebKitWebDriver starts it with automation allowed.
export async function webDriverSession(veldrinBin, env) {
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
  let id;
  try {
    await eventually(async () => (await fetch(`${driverURL}/status`, { signal: AbortSignal.timeout(2000) })).ok, 'WebKitWebDriver');
    id = (await wd('POST', '/session', {
      capabilities: { alwaysMatch: { browserName: 'veldrin', 'webkitgtk:browserOptions': { binary: veldrinBin, args: [] } } },
    })).sessionId;
    await wd('POST', `/session/${id}/timeouts`, { script: 30000, pageLoad: 30000, implicit: 0 });
  } catch (e) {
    await stop(driver);
    throw e;
  }
  const s = `/session/${id}`;
  const find = async (css) => Object.values(await wd('POST', `${s}/element`, { using: 'css selector', value: css }))[0];
  const session = {
    driver,
    exec: (script, args = []) => wd('POST', `${s}/execute/sync`, { script, args }),
    execAsync: (script, args = []) => wd('POST', `${s}/execute/async`, { script, args }),
    find,
    type: async (css, text) => wd('POST', `${s}/element/${await find(css)}/value`, { text }),
    click: async (css) => wd('POST', `${s}/element/${await find(css)}/click`, {}),
    screenshot: async () => Buffer.from(await wd('GET', `${s}/screenshot`), 'base64'),
    setSize: (width, height) => wd('POST', `${s}/window/rect`, { width, height }),
    signIn: async () => {
      await eventually(() => find('#username'), 'the sign-in form');
      await session.type('#username', 'demo');
      await session.type('#password', password);
      await session.click('.sign-in__submit');
    },
    close: async () => {
      const tree = descendants(driver.pid);
      await wd('DELETE', s).catch(() => {});
      await stop(driver);
      await waitGone(tree);
    },
  };
  return session;
}

// Takes `name VALUE` out of `args` and returns VALUE, or `fallback` when the option is absent.
export function takeOption(args, name, fallback) {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
}
