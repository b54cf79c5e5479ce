// Real processes for the end-to-end suites (page, agent, window): the dev stack (control plane, relay,
// mock model server), veldrin-headless, and the window's Xvfb and WebKitWebDriver. Everything listens on
// a port the system picks and is waited for by the line it prints (or the port it opens), never by
// sleeping; every wait has a deadline. Each run gets its own temporary folders, so suites can run at the
// same time. The suites run inside tests/keychain/run-with-keyring.sh, which gives the agents a private
// session bus and a throw-away keyring.
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Readable } from "node:stream";
import { setTimeout as delay } from "node:timers/promises";
import { fileURLToPath } from "node:url";

export const repo = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
export const buildDir = process.env.VELDRIN_BUILD_DIR ?? join(repo, "build/asan");
export const devstackBin = join(buildDir, "tools/devstack/veldrin-devstack");
export const headlessBin = join(buildDir, "src/headless/veldrin-headless");
export const windowBin = join(buildDir, "src/shell/veldrin");

// The agents keep tokens in the credential store: never let a test reach the developer's own keyring.
if (process.env.VELDRIN_KEYRING !== "1" && !process.env.VELDRIN_KEYRING_UNAVAILABLE) {
  throw new Error("the end-to-end suites run inside tests/keychain/run-with-keyring.sh (npm run e2e does)");
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export interface Proc {
  child: ChildProcess;
  // Every line so far, stdout and stderr interleaved, for failure messages.
  output: string;
  // What the ready patterns matched, in order.
  matches: RegExpExecArray[];
  exited?: Exit;
  exit: Promise<Exit>;
  onLine: Set<(line: string) => void>;
}

// Children still running when the test process ends (a crash, a timed-out hook) go with it.
const running = new Set<ChildProcess>();
process.once("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function linesOf(stream: Readable | null | undefined, onLine: (line: string) => void): Promise<void> {
  if (!stream) return Promise.resolve();
  let buf = "";
  stream.setEncoding("utf8");
  stream.on("data", (d: string) => {
    buf += d;
    for (let i = buf.indexOf("\n"); i >= 0; i = buf.indexOf("\n")) {
      onLine(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  return new Promise((res) => stream.once("close", () => res()));
}

function watch(child: ChildProcess): Proc {
  running.add(child);
  const proc = { child, output: "", matches: [], onLine: new Set() } as unknown as Proc;
  const line = (l: string) => {
    proc.output += `${l}\n`;
    for (const f of proc.onLine) f(l);
  };
  const streamsClosed = Promise.all([linesOf(child.stdout, line), linesOf(child.stderr, line)]);
  proc.exit = new Promise((res) => {
    const done = async (e: Exit) => {
      running.delete(child);
      // The last lines may still be in the pipes; a grandchild holding them open must not stall us.
      await Promise.race([streamsClosed, delay(1000)]);
      proc.exited = e;
      res(e);
    };
    child.once("exit", (code, signal) => done({ code, signal }));
    child.once("error", (err) => {
      proc.output += `${err.message}\n`;
      done({ code: null, signal: null });
    });
  });
  return proc;
}

export interface StartOptions {
  env?: Record<string, string | undefined>;
  // Each must match a line of output, in this order, before the process counts as ready.
  patterns?: RegExp[];
  timeoutMs?: number;
}

// Starts a process and resolves once its ready patterns have matched; rejects, with its output, if it
// exits first or the deadline passes (then it is killed).
export function start(bin: string, args: string[], o: StartOptions = {}): Promise<Proc> {
  if (bin.includes("/") && !existsSync(bin)) throw new Error(`${bin} is not built (set VELDRIN_BUILD_DIR)`);
  const child = spawn(bin, args, { env: { ...process.env, ...o.env }, stdio: ["ignore", "pipe", "pipe"] });
  return ready(watch(child), bin, o.patterns ?? [], o.timeoutMs ?? 60_000);
}

function ready(proc: Proc, what: string, patterns: RegExp[], timeoutMs: number): Promise<Proc> {
  const pending = [...patterns];
  if (pending.length === 0) return Promise.resolve(proc);
  return new Promise((res, rej) => {
    const timer = setTimeout(() => {
      proc.child.kill("SIGKILL");
      rej(new Error(`${what} not ready in ${timeoutMs} ms:\n${proc.output}`));
    }, timeoutMs);
    const onLine = (line: string) => {
      const m = pending[0]?.exec(line);
      if (!m) return;
      proc.matches.push(m);
      pending.shift();
      if (pending.length === 0) {
        clearTimeout(timer);
        proc.onLine.delete(onLine);
        res(proc);
      }
    };
    proc.onLine.add(onLine);
    proc.exit.then((e) => {
      clearTimeout(timer);
      rej(new Error(`${what} exited (${e.code ?? e.signal}) before it was ready:\n${proc.output}`));
    });
  });
}

// Sends the signal and waits for the exit; a process still there after the deadline is killed.
export async function stop(proc: Proc | undefined, signal: NodeJS.Signals = "SIGTERM", timeoutMs = 30_000) {
  if (!proc) return undefined;
  if (proc.exited) return proc.exited;
  proc.child.kill(signal);
  const timer = setTimeout(() => proc.child.kill("SIGKILL"), timeoutMs);
  const e = await proc.exit;
  clearTimeout(timer);
  return e;
}

// Polls fn until it returns a truthy value or the deadline passes; the last value or error goes into
// the failure.
export async function eventually<T>(
  fn: () => T | Promise<T>,
  { timeoutMs = 30_000, what = "condition" }: { timeoutMs?: number; what?: string } = {},
): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last as NonNullable<T>;
    } catch (e) {
      last = e;
    }
    await delay(50);
  }
  throw new Error(
    `timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`,
  );
}

export interface TempDir {
  dir: string;
  remove(): void;
}

export function tempDir(prefix = "veldrin-e2e-"): TempDir {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  // Helper processes (WebKit's) may still be writing in there for a moment.
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }) };
}

// ---- The dev stack ----

export interface StackOptions {
  password?: string;
  // Control-plane access token lifetime, for tests of an expiring session.
  tokenTtlSec?: number;
  // The mock model server's models and pieces per answer; false for none.
  mock?: { models: string[]; chunks: number } | false;
}

export interface Stack {
  controlPlane: Proc;
  relay: Proc;
  mock: Proc | undefined;
  controlPlaneURL: string;
  // The relay's gRPC address (127.0.0.1:port) and its public OpenAI-compatible endpoint.
  relayAddr: string;
  publicURL: string;
  mockURL: string;
  username: string;
  password: string;
  // Kills the relay and starts it again on the same ports.
  restartRelay(signal?: NodeJS.Signals): Promise<void>;
  // A control-plane call as the demo user, freshly signed in; throws on a failure status.
  api<T>(method: string, path: string, body?: unknown): Promise<T>;
  // A fresh access token of the demo user.
  signIn(): Promise<string>;
  // Puts faults on the control plane's API (tools/devstack/README.md: delayMs, fail, path, times);
  // {} clears them. Resolves with the faults now in force, "held" included.
  faults(set: Record<string, unknown>): Promise<Record<string, unknown>>;
  stop(): Promise<void>;
}

const relayLine = /^relay listening on 127\.0\.0\.1:(\d+), public endpoint (http:\/\/\S+)/;

export async function startStack(o: StackOptions = {}): Promise<Stack> {
  const password = o.password ?? "e2e-demo-password";
  const procs: Proc[] = [];
  const stopAll = async () => {
    for (const p of [...procs].reverse()) await stop(p);
  };
  try {
    const cpArgs = ["controlplane", "--listen", "127.0.0.1:0", "--demo-password", password];
    if (o.tokenTtlSec !== undefined) cpArgs.push("--token-ttl-sec", String(o.tokenTtlSec));
    const controlPlane = await start(devstackBin, cpArgs, {
      patterns: [/^controlplane listening on (http:\/\/\S+)/],
    });
    procs.push(controlPlane);
    const controlPlaneURL = controlPlane.matches[0]?.[1] as string;

    const startRelay = (listen: string, pub: string) =>
      start(
        devstackBin,
        [
          ...["relay", "--listen", listen, "--public", pub, "--heartbeat-ms", "1000"],
          ...["--control-plane", controlPlaneURL],
        ],
        { patterns: [relayLine] },
      );
    let relay = await startRelay("127.0.0.1:0", "127.0.0.1:0");
    const relaySlot = procs.push(relay) - 1;
    const relayAddr = `127.0.0.1:${relay.matches[0]?.[1]}`;
    const publicURL = relay.matches[0]?.[2] as string;

    let mock: Proc | undefined;
    if (o.mock !== false) {
      const { models, chunks } = o.mock ?? { models: ["mock-small", "mock-large"], chunks: 5 };
      mock = await start(
        devstackBin,
        [
          ...["mockmodel", "--listen", "127.0.0.1:0", "--models", models.join(",")],
          ...["--chunks", String(chunks), "--chunk-delay-ms", "5"],
        ],
        { patterns: [/^mockmodel listening on (http:\/\/\S+)/] },
      );
      procs.push(mock);
    }

    const signIn = async () => {
      const r = await fetch(`${controlPlaneURL}/api/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: "demo", password }),
      });
      const { accessToken } = (await r.json()) as { accessToken?: string };
      if (!r.ok || !accessToken) throw new Error(`signing in at the control plane: HTTP ${r.status}`);
      return accessToken;
    };

    return {
      controlPlane,
      get relay() {
        return relay;
      },
      mock,
      controlPlaneURL,
      relayAddr,
      publicURL,
      mockURL: mock?.matches[0]?.[1] ?? "",
      username: "demo",
      password,
      async restartRelay(signal: NodeJS.Signals = "SIGKILL") {
        await stop(relay, signal);
        relay = await startRelay(relayAddr, new URL(publicURL).host);
        procs[relaySlot] = relay;
      },
      async api<T>(method: string, path: string, body?: unknown): Promise<T> {
        const token = await signIn();
        const r = await fetch(`${controlPlaneURL}${path}`, {
          method,
          headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await r.text();
        if (!r.ok) throw new Error(`${method} ${path}: HTTP ${r.status} ${text}`);
        return (text ? JSON.parse(text) : null) as T;
      },
      signIn,
      async faults(set: Record<string, unknown>) {
        const r = await fetch(`${controlPlaneURL}/admin/faults`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(set),
        });
        if (!r.ok)
          throw new Error(`setting faults ${JSON.stringify(set)}: HTTP ${r.status} ${await r.text()}`);
        return (await r.json()) as Record<string, unknown>;
      },
      stop: stopAll,
    };
  } catch (err) {
    await stopAll();
    throw err;
  }
}

// ---- veldrin-headless ----

export class BridgeError extends Error {}

export type Bridge = <T = unknown>(method: string, ...args: unknown[]) => Promise<T>;

// A client of the headless host's bridge; a command's error text comes back as a BridgeError.
export function bridge(baseURL: string, token: string): Bridge {
  return async <T>(method: string, ...args: unknown[]) => {
    const res = await fetch(`${baseURL}/bridge/${method}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const body = (await res.json()) as { result?: T; error?: string };
    if (res.status !== 200) throw new Error(`HTTP ${res.status}: ${JSON.stringify(body)}`);
    if (body.error !== undefined) throw new BridgeError(body.error);
    return body.result as T;
  };
}

// What an agent (headless or window) on this stack needs: its own folders and the stack's addresses.
export function agentEnv(stack: Stack, home: string): Record<string, string> {
  return {
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    VELDRIN_CONTROL_PLANE_URL: stack.controlPlaneURL,
    VELDRIN_RELAY_GRPC_ADDR: stack.relayAddr,
    VELDRIN_BRIDGE_TOKEN: "",
  };
}

export interface Agent {
  proc: Proc;
  home: TempDir;
  // http://127.0.0.1:port, the token, and the address printed with both.
  origin: string;
  token: string;
  url: string;
  call: Bridge;
  // SIGTERM (or the signal given); resolves with the exit and removes the agent's folders.
  stop(signal?: NodeJS.Signals): Promise<Exit | undefined>;
}

// The token is percent-encoded where it needs it ("+" as %2B).
export const servingLine = /^Veldrin is serving on (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9A-Za-z%._~-]+)$/;

export async function startAgent(stack: Stack, env: Record<string, string> = {}): Promise<Agent> {
  const home = tempDir("veldrin-agent-");
  try {
    const proc = await start(headlessBin, ["--listen", "127.0.0.1:0"], {
      env: {
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0",
        HOME: home.dir,
        ...agentEnv(stack, home.dir),
        ...env,
      },
      patterns: [servingLine],
    });
    const [, origin, printed] = proc.matches[0] as unknown as [string, string, string];
    const token = decodeURIComponent(printed);
    return {
      proc,
      home,
      origin,
      token,
      url: `${origin}/#token=${printed}`,
      call: bridge(origin, token),
      async stop(signal: NodeJS.Signals = "SIGTERM") {
        const e = await stop(proc, signal);
        home.remove();
        return e;
      },
    };
  } catch (err) {
    home.remove();
    throw err;
  }
}

// ---- The window: Xvfb and WebKitWebDriver, which starts veldrin for each session ----

// The window's environment on this stack and display. Its sanitizer reports go to files under
// asanLogs, since the driver hides its exit status; the leak suppressions are the project's own (the
// uninstrumented GTK and WebKit libraries keep caches for the life of the process), also when ctest
// runs the suite without `make test`.
export function windowEnv(
  stack: Stack,
  home: string,
  display: string,
  asanLogs: string,
): Record<string, string> {
  return {
    ...agentEnv(stack, home),
    DISPLAY: display,
    WAYLAND_DISPLAY: "",
    // Mesa's shader cache is written by WebKit's helpers after the window is gone; nothing here needs it.
    MESA_SHADER_CACHE_DISABLE: "true",
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:log_path=${join(asanLogs, "veldrin")}`,
    LSAN_OPTIONS: `${process.env.LSAN_OPTIONS ?? ""}:suppressions=${join(repo, "tests/lsan.supp")}`,
  };
}

// Xvfb picks a free display itself and writes its number to the descriptor it is given.
export function startXvfb(timeoutMs = 20_000): Promise<{ proc: Proc; display: string }> {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const proc = watch(child);
  const fd3 = child.stdio[3] as Readable;
  return new Promise((res, rej) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      rej(new Error(`Xvfb did not start in ${timeoutMs} ms:\n${proc.output}`));
    }, timeoutMs);
    let out = "";
    fd3.setEncoding("utf8");
    fd3.on("data", (d: string) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        res({ proc, display: `:${out.trim()}` });
      }
    });
    proc.exit.then((e) => {
      clearTimeout(timer);
      rej(new Error(`Xvfb exited (${e.code ?? e.signal}):\n${proc.output}`));
    });
  });
}

// The TCP ports a process listens on, from its sockets in /proc: for programs that take port 0 but
// do not print what they got.
export function listeningPorts(pid: number): number[] {
  const inodes = new Set<string>();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m?.[1]) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  const ports: number[] = [];
  for (const table of ["tcp", "tcp6"]) {
    for (const line of readFileSync(`/proc/${pid}/net/${table}`, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f[3] === "0A" && f[9] && inodes.has(f[9]))
        ports.push(Number.parseInt(f[1]?.split(":")[1] ?? "", 16));
    }
  }
  return ports;
}

export interface WebDriver {
  proc: Proc;
  url: string;
  // One WebDriver call with a time limit: a stuck session fails, never hangs. Resolves with the value.
  call<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
}

export async function startWebDriver(env: Record<string, string>, callMs = 60_000): Promise<WebDriver> {
  const proc = await start("WebKitWebDriver", ["--port=0", "--host=127.0.0.1"], { env });
  try {
    const port = await eventually(
      () => {
        if (proc.exited) throw new Error(`WebKitWebDriver exited:\n${proc.output}`);
        return listeningPorts(proc.child.pid as number)[0];
      },
      { what: "WebKitWebDriver to listen" },
    );
    const url = `http://127.0.0.1:${port}`;
    await eventually(async () => (await fetch(`${url}/status`, { signal: AbortSignal.timeout(2000) })).ok, {
      what: "WebKitWebDriver",
    });
    return {
      proc,
      url,
      async call<T>(method: string, path: string, body?: unknown): Promise<T> {
        const res = await fetch(`${url}${path}`, {
          method,
          headers: { "Content-Type": "application/json" },
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: AbortSignal.timeout(callMs),
        });
        const answer = (await res.json()) as { value: T };
        if (res.status !== 200)
          throw new Error(`${method} ${path}: HTTP ${res.status} ${JSON.stringify(answer.value)}`);
        return answer.value;
      },
    };
  } catch (err) {
    await stop(proc);
    throw err;
  }
}

// The process whose parent is `parent` and whose command line starts with `bin`.
export function childOf(parent: number, bin: string): number | undefined {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === parent && readFileSync(`/proc/${name}/cmdline`, "utf8").startsWith(bin)) {
        return Number(name);
      }
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

// Running and not a zombie.
export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}
