// Soak: many streams at once through the dev stack and veldrin-headless for minutes, while the local
// model server fails at random (drop, stall, error status) and the relay is killed and restarted
// twice. Prints chunks sent, received, lost and reordered, peak memory and threads of the agent,
// and fails when chunks go missing or out of order outside the requests failed on purpose, or when
// the agent's memory keeps growing.
//
//   node tools/devstack/soak.mjs BUILD_DIR [STREAMS=256] [MINUTES=10]
// (`make soak` runs it inside a private keyring session.)
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

const [buildDir = 'build/release', streamsArg = '256', minutesArg = '10'] = process.argv.slice(2);
const STREAMS = Number(streamsArg);
const DURATION_MS = Number(minutesArg) * 60_000;
const CHUNKS = 16;
const devstack = join(buildDir, 'tools/devstack/veldrin-devstack');
const headless = join(buildDir, 'src/headless/veldrin-headless');
const password = 'soak-demo-password';

function start(bin, args, pattern, env = {}) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const onData = (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) resolve({ child, m });
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code) => reject(new Error(`${bin} exited ${code}:\n${out}`)));
  });
}
const exited = (child) => new Promise((res) => (child.exitCode !== null ? res() : child.once('exit', res)));

async function until(fn, what, ms = 60_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch { /* not yet */ }
    await delay(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const home = mkdtempSync(join(tmpdir(), 'veldrin-soak-'));
const procs = [];
const stats = { started: 0, ok: 0, failedOnPurpose: 0, failedUnexpected: 0, sent: 0, received: 0, lost: 0, reordered: 0 };
const memory = [];
const reasons = new Map();  // why requests failed outside the failures made on purpose
let peakRss = 0;
let peakThreads = 0;
// Windows [from, to] in which failures are expected: chaos modes and relay restarts.
const chaos = [];
let stopping = false;

try {
  const cp = await start(devstack, ['controlplane', '--listen', '127.0.0.1:0', '--demo-password', password],
    /controlplane listening on (http:\/\/\S+)/);
  procs.push(cp.child);
  const cpURL = cp.m[1];
  const relayArgs = (port, pub) => ['relay', '--listen', `127.0.0.1:${port}`, '--public', pub, '--heartbeat-ms', '5000',
    '--control-plane', cpURL];
  let relay = await start(devstack, relayArgs(0, '127.0.0.1:0'), /relay listening on 127\.0\.0\.1:(\d+), public endpoint (http:\/\/\S+)/);
  const relayPort = Number(relay.m[1]);
  const publicURL = relay.m[2];
  const publicAddr = new URL(publicURL).host;
  const mock = await start(devstack, ['mockmodel', '--listen', '127.0.0.1:0', '--models', 'soak-model', '--chunks',
    String(CHUNKS), '--chunk-delay-ms', '30'], /mockmodel listening on (http:\/\/\S+)/);
  procs.push(mock.child);
  const mockURL = mock.m[1];
  const agent = await start(headless, ['--listen', '127.0.0.1:0'],
    /Veldrin is serving on (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)/,
    { XDG_CONFIG_HOME: home, VELDRIN_CONTROL_PLANE_URL: cpURL, VELDRIN_RELAY_GRPC_ADDR: `127.0.0.1:${relayPort}`,
      VELDRIN_BRIDGE_TOKEN: '' });
  procs.push(agent.child);
  const [agentURL, token] = [agent.m[1], agent.m[2]];
  const call = async (method, ...args) => {
    const r = await fetch(`${agentURL}/bridge/${method}`, { method: 'POST', body: JSON.stringify(args),
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } });
    const body = await r.json();
    if ('error' in body) throw new Error(`${method}: ${body.error}`);
    return body.result;
  };
  await call('Login', 'demo', password);
  const saved = await call('SaveModelDraft', { id: '', name: 'Soak', modelId: 'soak-model', providerId: 'ollama',
    url: mockURL, apiKey: '' });
  await call('DetectModel', { id: saved.id });
  await call('PublishModel', saved.id);
  await until(async () => (await call('RelayStatus')).relayStatus === 'online', 'the relay');

  const setMode = (fail) => fetch(`${mockURL}/admin/mode`, { method: 'POST', body: JSON.stringify({ fail }),
    headers: { 'Content-Type': 'application/json' } });
  const inChaos = (from, to) => chaos.some(([a, b]) => a <= to && (b === null || b >= from));

  // One stream: the pieces must be exactly "echo: …", " 2", … " N", in order.
  async function oneStream(i) {
    const from = Date.now();
    stats.started++;
    let got = [];
    let finished = false;
    let why = '';
    try {
      const res = await fetch(`${publicURL}/chat/completions`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ model: 'soak-model', stream: true, messages: [{ role: 'user', content: `s${i}` }] }),
        signal: AbortSignal.timeout(60_000),
      });
      if (res.status === 200) {
        let buf = '';
        for await (const piece of res.body) {
          buf += Buffer.from(piece).toString('utf8');
          let nl;
          while ((nl = buf.indexOf('\n')) >= 0) {
            const line = buf.slice(0, nl).trim();
            buf = buf.slice(nl + 1);
            if (!line.startsWith('data:')) continue;
            const data = line.slice(5).trim();
            if (data === '[DONE]') { finished = true; continue; }
            const ev = JSON.parse(data);
            if (ev.error) {
              why = `error event ${ev.error.code ?? ''} ${ev.error.message ?? ''}`;
              continue;
            }
            const c = ev.choices?.[0]?.delta?.content;
            if (c) got.push(c);
          }
        }
      } else {
        why = `HTTP ${res.status} ${(await res.text()).slice(0, 200)}`;
      }
    } catch (e) {
      why = `${e.name}: ${e.message}${e.cause?.code ? ` (${e.cause.code})` : ''}`;
    }
    const want = [`echo: s${i}`];
    for (let k = 2; k <= CHUNKS; k++) want.push(` ${k}`);
    const ok = finished && got.length === CHUNKS && got.every((p, k) => p === want[k]);
    const onPurpose = inChaos(from, Date.now());
    if (ok) {
      stats.ok++;
      stats.sent += CHUNKS;
      stats.received += CHUNKS;
      return;
    }
    if (onPurpose) {
      stats.failedOnPurpose++;
      return;
    }
    stats.failedUnexpected++;
    if (!why) why = finished ? `${got.length} of ${CHUNKS} pieces` : `ended without [DONE] after ${got.length} pieces`;
    reasons.set(why, (reasons.get(why) ?? 0) + 1);
    stats.sent += CHUNKS;
    stats.received += got.length;
    const inOrder = got.filter((p, k) => p === want[k]).length;
    stats.reordered += got.length - inOrder;
    stats.lost += CHUNKS - got.length;
  }

  async function worker(w) {
    for (let n = 0; !stopping; n++) await oneStream(w * 1_000_000 + n);
  }

  function sample() {
    const s = readFileSync(`/proc/${agent.child.pid}/status`, 'utf8');
    const rss = Number(/VmRSS:\s+(\d+)/.exec(s)[1]);
    const threads = Number(/Threads:\s+(\d+)/.exec(s)[1]);
    peakRss = Math.max(peakRss, rss);
    peakThreads = Math.max(peakThreads, threads);
    memory.push(rss);
  }

  async function chaosMonkey() {
    const modes = ['drop', 'stall', 'status:500', 'status:503'];
    const t0 = Date.now();
    let restarts = 0;
    while (!stopping) {
      await delay(5_000 + Math.random() * 10_000);
      if (stopping) break;
      const elapsed = Date.now() - t0;
      if (restarts < 2 && elapsed > DURATION_MS * (restarts + 1) / 3) {
        const w = [Date.now(), null];
        chaos.push(w);
        relay.child.kill('SIGKILL');
        await exited(relay.child);
        relay = await start(devstack, relayArgs(relayPort, publicAddr), /relay listening/);
        // Serving again once a whole answer comes back through the new relay.
        await until(async () => {
          const r = await fetch(`${publicURL}/chat/completions`, { method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ model: 'soak-model', messages: [{ role: 'user', content: 'probe' }] }) });
          return r.status === 200 && (await r.json()).choices?.[0]?.message?.content;
        }, 'the agent to serve through the restarted relay', 90_000);
        w[1] = Date.now() + 1_000;
        restarts++;
        console.log(`relay restarted (${restarts}/2)`);
        continue;
      }
      const w = [Date.now(), null];
      chaos.push(w);
      await setMode(modes[Math.floor(Math.random() * modes.length)]);
      await delay(500 + Math.random() * 1_500);
      await setMode('none');
      w[1] = Date.now() + 1_000;
    }
    return restarts;
  }

  console.log(`soak: ${STREAMS} streams for ${DURATION_MS / 60_000} min`);
  const sampler = setInterval(sample, 2_000);
  const workers = Array.from({ length: STREAMS }, (_, w) => worker(w));
  const monkey = chaosMonkey();
  const progress = setInterval(() => console.log(JSON.stringify({ ...stats, rssKiB: memory.at(-1) })), 30_000);
  await delay(DURATION_MS);
  stopping = true;
  await setMode('none');
  const restarts = await monkey;
  await Promise.all(workers);
  clearInterval(sampler);
  clearInterval(progress);
  procs.push(relay.child);

  // Memory keeps growing when the last third stands well above the middle third.
  const third = Math.floor(memory.length / 3);
  const avg = (a) => a.reduce((x, y) => x + y, 0) / Math.max(1, a.length);
  const middle = avg(memory.slice(third, 2 * third));
  const last = avg(memory.slice(2 * third));
  const growing = third > 0 && last > middle * 1.15;

  console.log(`streams: ${stats.started} started, ${stats.ok} whole, ${stats.failedOnPurpose} failed on purpose, ` +
    `${stats.failedUnexpected} failed otherwise`);
  for (const [why, n] of [...reasons].sort((a, b) => b[1] - a[1]).slice(0, 10)) console.log(`  ${n} × ${why}`);
  console.log(`chunks: ${stats.sent} sent, ${stats.received} received, ${stats.lost} lost, ${stats.reordered} reordered ` +
    '(outside the requests failed on purpose)');
  console.log(`agent: peak RSS ${(peakRss / 1024).toFixed(1)} MiB, peak threads ${peakThreads}, ` +
    `RSS middle third ${(middle / 1024).toFixed(1)} MiB, last third ${(last / 1024).toFixed(1)} MiB; relay restarts ${restarts}`);
  const failed = stats.lost > 0 || stats.reordered > 0 || growing || restarts < 2 || stats.ok === 0;
  if (failed) {
    console.log('soak FAILED');
    process.exitCode = 1;
  } else {
    console.log('soak passed');
  }
} finally {
  stopping = true;
  for (const p of procs) if (p.exitCode === null) p.kill('SIGTERM');
  await Promise.all(procs.map(exited));
  rmSync(home, { recursive: true, force: true });
}
