// Helpers for the end-to-end tests: real processes on free loopback ports, waited for by the lines
// they print, never by sleeping.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

export const buildDir = process.env.VELDRIN_BUILD_DIR;
if (!buildDir) throw new Error('VELDRIN_BUILD_DIR is not set');
export const devstackBin = join(buildDir, 'tools/devstack/veldrin-devstack');
export const headlessBin = join(buildDir, 'src/headless/veldrin-headless');

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'veldrin-e2e-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts a process and resolves once each pattern has matched a line of its output, with the
// matches in order. Output is kept for failure messages.
export async function start(bin, args, { env = {}, patterns = [], timeoutMs = 20000 } = {}) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, output: '', matches: [] };
  let pending = [...patterns];
  let resolveReady;
  let rejectReady;
  const ready = new Promise((res, rej) => { resolveReady = res; rejectReady = rej; });
  const onLine = (line) => {
    proc.output += line + '\n';
    while (pending.length > 0) {
      const m = pending[0].exec(line);
      if (!m) break;
      proc.matches.push(m);
      pending.shift();
      line = '';
    }
    if (pending.length === 0) resolveReady(proc);
  };
  for (const stream of [child.stdout, child.stderr]) {
    let buf = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        onLine(buf.slice(0, i));
        buf = buf.slice(i + 1);
      }
    });
  }
  child.on('exit', (code, signal) => {
    proc.exited = { code, signal };
    rejectReady(new Error(`${bin} exited (${code ?? signal}) before it was ready:\n${proc.output}`));
  });
  if (pending.length === 0) resolveReady(proc);
  const timer = setTimeout(() => rejectReady(new Error(`${bin} not ready in ${timeoutMs} ms:\n${proc.output}`)), timeoutMs);
  try {
    await ready;
  } finally {
    clearTimeout(timer);
  }
  return proc;
}

export async function stop(proc, signal = 'SIGTERM') {
  if (!proc || proc.exited) return proc?.exited;
  const exited = new Promise((res) => proc.child.once('exit', (code, sig) => res({ code, signal: sig })));
  proc.child.kill(signal);
  return exited;
}

// Polls `fn` until it returns a truthy value or the deadline passes.
export async function eventually(fn, { timeoutMs = 30000, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await delay(50);
  }
  throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

// A client of the headless host's bridge.
export function bridge(baseURL, token) {
  return async function call(method, ...args) {
    const res = await fetch(`${baseURL}/bridge/${method}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const body = await res.json();
    if (res.status !== 200) throw new Error(`HTTP ${res.status}: ${JSON.stringify(body)}`);
    if ('error' in body) {
      const err = new Error(body.error);
      err.bridgeError = body.error;
      throw err;
    }
    return body.result;
  };
}
