// The whole loop on one machine: the dev stack and veldrin-headless as real processes, the page's
// commands over the HTTP bridge, and the official OpenAI client on the relay's public endpoint.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

import { bridge, devstackBin, eventually, headlessBin, start, stop, tempDir } from './lib.js';

const demoPassword = 'e2e-demo-password';
const relayLine = /^relay listening on 127\.0\.0\.1:(\d+), public endpoint (http:\/\/\S+)/;

let home;
let controlPlane;
let controlPlaneURL;
let relay;
let relayPort;
let publicURL;
let mock;
let mockURL;
let agent;
let agentURL;
let token;
let call;

async function startRelay(port = 0, publicAddr = '127.0.0.1:0') {
  const p = await start(devstackBin, ['relay', '--listen', `127.0.0.1:${port}`, '--public', publicAddr,
    '--heartbeat-ms', '1000', '--control-plane', controlPlaneURL], { patterns: [relayLine] });
  return p;
}

function openai() {
  return new OpenAI({ baseURL: publicURL, apiKey: 'unused-by-the-dev-relay', maxRetries: 0, timeout: 30000 });
}

async function setMockMode(fail) {
  const res = await fetch(`${mockURL}/admin/mode`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ fail }),
  });
  assert.equal(res.status, 200, await res.text());
}

async function relayOnline() {
  const s = await call('RelayStatus');
  return s.relayStatus === 'online' ? s : null;
}

// Streams one completion and returns the pieces and the finish reason.
async function streamed(model) {
  const stream = await openai().chat.completions.create({
    model, stream: true, messages: [{ role: 'user', content: 'count for me' }],
  });
  const pieces = [];
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.delta?.content) pieces.push(choice.delta.content);
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  return { pieces, finish };
}

describe('agent on the dev stack', () => {
  before(async () => {
    home = tempDir();
    controlPlane = await start(devstackBin, ['controlplane', '--listen', '127.0.0.1:0', '--demo-password', demoPassword],
      { patterns: [/^controlplane listening on (http:\/\/\S+)/] });
    controlPlaneURL = controlPlane.matches[0][1];
    relay = await startRelay();
    relayPort = Number(relay.matches[0][1]);
    publicURL = relay.matches[0][2];
    mock = await start(devstackBin, ['mockmodel', '--listen', '127.0.0.1:0', '--models', 'mock-llama,mock-qwen',
      '--chunks', '12', '--chunk-delay-ms', '5'], { patterns: [/^mockmodel listening on (http:\/\/\S+)/] });
    mockURL = mock.matches[0][1];
    agent = await start(headlessBin, ['--listen', '127.0.0.1:0'], {
      env: {
        XDG_CONFIG_HOME: home.dir,
        VELDRIN_CONTROL_PLANE_URL: controlPlaneURL,
        VELDRIN_RELAY_GRPC_ADDR: `127.0.0.1:${relayPort}`,
        VELDRIN_BRIDGE_TOKEN: '',
      },
      patterns: [/^Veldrin is serving on (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)$/],
    });
    agentURL = agent.matches[0][1];
    token = agent.matches[0][2];
    call = bridge(agentURL, token);
  });

  after(async () => {
    await stop(agent);
    await stop(mock);
    await stop(relay);
    await stop(controlPlane);
    home?.remove();
  });

  test('the bridge refuses calls without the token or from a foreign host', async () => {
    const body = JSON.stringify([]);
    const none = await fetch(`${agentURL}/bridge/GetSessionStatus`, { method: 'POST', body });
    assert.equal(none.status, 401);
    const wrong = await fetch(`${agentURL}/bridge/GetSessionStatus`, {
      method: 'POST', body, headers: { Authorization: `Bearer ${token.replace(/./, (c) => (c === 'a' ? 'b' : 'a'))}` },
    });
    assert.equal(wrong.status, 401);
    const unknown = await fetch(`${agentURL}/bridge/NoSuchMethod`, {
      method: 'POST', body, headers: { Authorization: `Bearer ${token}` },
    });
    assert.equal(unknown.status, 404);
    const malformed = await fetch(`${agentURL}/bridge/GetModel`, {
      method: 'POST', body: '{"id":1}', headers: { Authorization: `Bearer ${token}` },
    });
    assert.equal(malformed.status, 400);
    // fetch will not forge Host, so speak HTTP by hand.
    const net = await import('node:net');
    const port = new URL(agentURL).port;
    const reply = await new Promise((resolve, reject) => {
      const sock = net.connect(Number(port), '127.0.0.1', () => {
        sock.write(`POST /bridge/GetSessionStatus HTTP/1.1\r\nHost: attacker.example\r\nAuthorization: Bearer ${token}\r\n` +
          'Content-Length: 2\r\nConnection: close\r\n\r\n[]');
      });
      let data = '';
      sock.on('data', (d) => { data += d; });
      sock.on('end', () => resolve(data));
      sock.on('error', reject);
    });
    assert.match(reply, /^HTTP\/1\.1 421/);
    const page = await fetch(`${agentURL}/`);
    assert.equal(page.status, 200);
  });

  test('sign in, save, detect and publish a model, then answer through the public endpoint', async () => {
    const bad = await call('Login', 'demo', 'not-the-password').then(() => null, (e) => e);
    assert.ok(bad instanceof Error && bad.bridgeError, 'a wrong password is refused with a text');

    const login = await call('Login', 'demo', demoPassword);
    assert.equal(login.user.username, 'demo');
    const status = await call('GetSessionStatus');
    assert.equal(status.loggedIn, true);

    const found = await call('DiscoverProviderModels', { providerId: 'ollama', url: mockURL, apiKey: '' });
    assert.deepEqual(found.models, ['mock-llama', 'mock-qwen']);

    const saved = await call('SaveModelDraft', {
      id: '', name: 'Mock Llama', modelId: 'mock-llama', providerId: 'ollama', url: mockURL, apiKey: '',
    });
    assert.ok(saved.id);
    assert.equal(saved.listingStatus, 'draft');

    const detected = await call('DetectModel', { id: saved.id });
    assert.equal(detected.debugPassed, true, detected.message);
    assert.equal(detected.model.connectivity, 'online');

    const published = await call('PublishModel', saved.id);
    assert.equal(published.listingStatus, 'published');

    await eventually(relayOnline, { what: 'the relay to be online' });

    const models = await openai().models.list();
    assert.ok(models.data.some((m) => m.id === 'mock-llama'), JSON.stringify(models.data));

    const whole = await openai().chat.completions.create({
      model: 'mock-llama', messages: [{ role: 'user', content: 'count for me' }],
    });
    assert.ok(whole.choices[0].message.content.length > 0);
    assert.equal(whole.choices[0].finish_reason, 'stop');

    const { pieces, finish } = await streamed('mock-llama');
    assert.equal(pieces.length, 12);
    assert.equal(pieces.join(''), whole.choices[0].message.content, 'streamed pieces arrive whole and in order');
    assert.equal(finish, 'stop');
  });

  test('a published model without a route on this agent answers MODEL_ROUTE_NOT_FOUND', async () => {
    // Saved and published straight at the control plane, so the agent never learns its route.
    const login = await (await fetch(`${controlPlaneURL}/api/auth/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'demo', password: demoPassword }),
    })).json();
    const accessToken = login.accessToken ?? login.access_token ?? login.token;
    assert.ok(accessToken, JSON.stringify(Object.keys(login)));
    const auth = { Authorization: `Bearer ${accessToken}`, 'Content-Type': 'application/json' };
    const list = await (await fetch(`${controlPlaneURL}/api/models`, { headers: auth })).json();
    const items = Array.isArray(list) ? list : (list.items ?? list.models ?? list.data);
    const agentID = items.find((m) => m.modelId === 'mock-llama').agentId;
    const created = await (await fetch(`${controlPlaneURL}/api/models`, {
      method: 'POST', headers: auth,
      body: JSON.stringify({ agentId: agentID, apiKeyRef: '', baseURL: mockURL, id: '', modelId: 'ghost-model',
        name: 'Ghost', providerId: 'ollama' }),
    })).json();
    const ghostID = created.id ?? created.model?.id;
    assert.ok(ghostID, JSON.stringify(created));
    const detected = await fetch(`${controlPlaneURL}/api/models/${encodeURIComponent(ghostID)}/detect-result`, {
      method: 'POST', headers: auth, body: JSON.stringify({ message: '', ok: true }),
    });
    assert.ok(detected.ok, await detected.text());
    const pub = await fetch(`${controlPlaneURL}/api/models/${encodeURIComponent(ghostID)}/publish`, {
      method: 'POST', headers: auth, body: '{}',
    });
    assert.ok(pub.ok, await pub.text());

    const err = await openai().chat.completions.create({
      model: 'ghost-model', messages: [{ role: 'user', content: 'hi' }],
    }).then(() => null, (e) => e);
    assert.ok(err, 'the request fails');
    assert.match(JSON.stringify(err.error ?? err.message), /MODEL_ROUTE_NOT_FOUND/);
  });

  test('the local server dropping the stream mid-way gives STREAM_FAILED', async () => {
    await setMockMode('drop');
    try {
      const got = await streamed('mock-llama').then((r) => ({ r }), (e) => ({ e }));
      const text = JSON.stringify(got.e?.error ?? got.e?.message ?? got.r);
      assert.match(text, /STREAM_FAILED/);
    } finally {
      await setMockMode('none');
    }
  });

  test('killing and restarting the relay: the agent reconnects and serves again', async () => {
    const publicAddr = new URL(publicURL).host;
    const before = (await call('RelayStatus')).reconnectCount;
    await stop(relay, 'SIGKILL');
    relay = await startRelay(relayPort, publicAddr);
    await eventually(async () => (await call('RelayStatus')).reconnectCount > before,
      { what: 'the agent to reconnect', timeoutMs: 45000 });
    const { pieces, finish } = await eventually(() => streamed('mock-llama'),
      { what: 'an answer after reconnecting', timeoutMs: 45000 });
    assert.equal(pieces.length, 12);
    assert.equal(finish, 'stop');
  });

  test('signing out keeps serving', async () => {
    await call('Logout');
    assert.equal((await call('GetSessionStatus')).loggedIn, false);
    const expired = await call('ListModels').then(() => null, (e) => e.bridgeError);
    assert.equal(expired, '登录已过期，请重新登录');
    const { pieces } = await streamed('mock-llama');
    assert.equal(pieces.length, 12);
  });

  test('SIGTERM stops the agent cleanly while the relay is connected', async () => {
    const exited = await stop(agent, 'SIGTERM');
    assert.deepEqual(exited, { code: 0, signal: null }, agent.output);
  });
});

describe('agent start-up', () => {
  const env = (home, extra = {}) => ({
    ...process.env,
    XDG_CONFIG_HOME: home.dir,
    VELDRIN_CONTROL_PLANE_URL: 'http://127.0.0.1:9',
    VELDRIN_RELAY_GRPC_ADDR: '127.0.0.1:9',
    VELDRIN_BRIDGE_TOKEN: '',
    ...extra,
  });
  const exitOf = (child, ms = 15000) => Promise.race([
    new Promise((res) => child.once('exit', (code, signal) => res({ code, signal }))),
    new Promise((res) => setTimeout(() => { child.kill('SIGKILL'); res('hung'); }, ms).unref()),
  ]);

  test('a SIGTERM that arrives before the agent listens still stops it', async () => {
    const { spawn } = await import('node:child_process');
    const { readFileSync } = await import('node:fs');
    const home = tempDir();
    const child = spawn(headlessBin, ['--listen', '127.0.0.1:0'], { env: env(home), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const exited = exitOf(child);
    // The moment the agent blocks SIGTERM to wait for it, well before it listens.
    const blocked = () => {
      try {
        const m = /SigBlk:\s*([0-9a-f]+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'));
        return m && (BigInt(`0x${m[1]}`) & (1n << 14n)) !== 0n;
      } catch {
        return false;
      }
    };
    const end = Date.now() + 10000;
    while (!blocked() && Date.now() < end) { /* spin: the window is short */ }
    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, out);
    home.remove();
  });

  test('a bridge token set shorter than 32 characters is refused at start', async () => {
    const home = tempDir();
    const p = start(headlessBin, ['--listen', '127.0.0.1:0'], { env: env(home, { VELDRIN_BRIDGE_TOKEN: 'short-token' }),
      patterns: [/^never$/] });
    await assert.rejects(p, (e) => /exited \(2\)/.test(e.message) &&
      /Error: VELDRIN_BRIDGE_TOKEN must be at least 32 characters long/.test(e.message) && !/short-token/.test(e.message));
    home.remove();
  });
});
