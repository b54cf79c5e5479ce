// Browser tests against real processes: the dev stack (control plane, relay, mock model server) and
// veldrin-headless on free loopback ports, each waited for by the line it prints, and Debian's
// chromium driven through playwright-core. Run inside tests/keychain/run-with-keyring.sh so the agent
// has a private credential store.
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import axe from "axe-core";
import { type Browser, type BrowserContext, chromium, type Page } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const repo = resolve(here, "../..");

export const buildDir = process.env.VELDRIN_BUILD_DIR ?? join(repo, "build/asan");
export const devstackBin = join(buildDir, "tools/devstack/veldrin-devstack");
export const headlessBin = join(buildDir, "src/headless/veldrin-headless");

// The policy the hosts send: no inline script, same origin only. Added when a host does not send one
// yet, so the page is always held to it.
export const strictPolicy =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; base-uri 'none'; form-action 'none'; object-src 'none'; frame-ancestors 'none'";

export function screenshotPath(name: string): string {
  const dir = join(repo, "build/screenshots");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

export interface Proc {
  child: ChildProcess;
  output: string;
  matches: RegExpExecArray[];
}

// Starts a process and resolves once each pattern has matched a line of its output, in order.
export function start(
  bin: string,
  args: string[],
  patterns: RegExp[],
  env: Record<string, string> = {},
  timeoutMs = 60_000,
): Promise<Proc> {
  if (!existsSync(bin)) throw new Error(`${bin} is not built (set VELDRIN_BUILD_DIR)`);
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const proc: Proc = { child, output: "", matches: [] };
  const pending = [...patterns];
  return new Promise((res, rej) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      rej(new Error(`${bin} not ready in ${timeoutMs} ms:\n${proc.output}`));
    }, timeoutMs);
    const onLine = (line: string) => {
      proc.output += `${line}\n`;
      const next = pending[0];
      const m = next?.exec(line);
      if (m) {
        proc.matches.push(m);
        pending.shift();
        if (pending.length === 0) {
          clearTimeout(timer);
          res(proc);
        }
      }
    };
    for (const stream of [child.stdout, child.stderr]) {
      let buf = "";
      stream?.setEncoding("utf8");
      stream?.on("data", (d: string) => {
        buf += d;
        for (let i = buf.indexOf("\n"); i >= 0; i = buf.indexOf("\n")) {
          onLine(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      });
    }
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      rej(new Error(`${bin} exited (${code ?? signal}) before it was ready:\n${proc.output}`));
    });
  });
}

export async function stopProc(proc: Proc | undefined): Promise<void> {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  const exited = new Promise<void>((res) => proc.child.once("exit", () => res()));
  proc.child.kill("SIGTERM");
  await exited;
}

export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumArgs });
}

// Holds every page of the context to the strict policy and records any violation in
// window.__cspViolations (read it with cspViolations()).
export async function enforcePolicy(context: BrowserContext, origin: string): Promise<void> {
  await context.addInitScript(() => {
    const w = window as unknown as { __cspViolations: string[] };
    w.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      w.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await context.route(`${origin}/**`, async (route) => {
    if (route.request().resourceType() !== "document") return route.fallback();
    const response = await route.fetch();
    const headers = response.headers();
    if (!headers["content-security-policy"]) headers["content-security-policy"] = strictPolicy;
    return route.fulfill({ response, headers });
  });
}

export function cspViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations?: string[] }).__cspViolations ?? []);
}

export interface SessionOptions {
  mockModels?: string[];
  chunks?: number;
  // Control-plane access token lifetime, for tests of an expiring session.
  tokenTtlSec?: number;
  viewport?: { width: number; height: number };
}

export interface Session {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  // The address veldrin-headless printed, token fragment included.
  agentURL: string;
  origin: string;
  token: string;
  controlPlaneURL: string;
  publicURL: string;
  mockURL: string;
  username: string;
  password: string;
  // Opens the printed address and waits until the root view has left its bootstrapping frame.
  open(page?: Page): Promise<void>;
  // Opens the printed address and signs in as the demo user; resolves on the workspace.
  signIn(page?: Page): Promise<void>;
  // Removes a model record at the control plane behind the agent's back.
  deleteAtControlPlane(modelId: string): Promise<void>;
  stop(): Promise<void>;
}

const servingLine = /^Veldrin is serving on (http:\/\/127\.0\.0\.1:\d+)\/#token=(\S+)$/;

export async function startSession(o: SessionOptions = {}): Promise<Session> {
  const home = mkdtempSync(join(tmpdir(), "veldrin-page-e2e-"));
  const procs: Proc[] = [];
  let browser: Browser | undefined;
  const password = "e2e-demo-password";
  const stop = async () => {
    await browser?.close().catch(() => {});
    for (const p of procs.reverse()) await stopProc(p);
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const cpArgs = ["controlplane", "--listen", "127.0.0.1:0", "--demo-password", password];
    if (o.tokenTtlSec !== undefined) cpArgs.push("--token-ttl-sec", String(o.tokenTtlSec));
    const cp = await start(devstackBin, cpArgs, [/^controlplane listening on (http:\/\/\S+)/]);
    procs.push(cp);
    const controlPlaneURL = cp.matches[0]?.[1] as string;
    const relay = await start(
      devstackBin,
      ["relay", "--listen", "127.0.0.1:0", "--public", "127.0.0.1:0", "--heartbeat-ms", "1000"].concat([
        "--control-plane",
        controlPlaneURL,
      ]),
      [/^relay listening on 127\.0\.0\.1:(\d+), public endpoint (http:\/\/\S+)/],
    );
    procs.push(relay);
    const mock = await start(
      devstackBin,
      [
        "mockmodel",
        "--listen",
        "127.0.0.1:0",
        "--models",
        (o.mockModels ?? ["mock-small", "mock-large"]).join(","),
      ].concat(["--chunks", String(o.chunks ?? 5), "--chunk-delay-ms", "5"]),
      [/^mockmodel listening on (http:\/\/\S+)/],
    );
    procs.push(mock);
    const agent = await start(headlessBin, ["--listen", "127.0.0.1:0"], [servingLine], {
      HOME: home,
      XDG_CONFIG_HOME: join(home, "config"),
      VELDRIN_CONTROL_PLANE_URL: controlPlaneURL,
      VELDRIN_RELAY_GRPC_ADDR: `127.0.0.1:${relay.matches[0]?.[1]}`,
      VELDRIN_BRIDGE_TOKEN: "",
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0",
    });
    procs.push(agent);
    const [, origin, token] = agent.matches[0] as unknown as [string, string, string];
    const agentURL = `${origin}/#token=${token}`;

    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: o.viewport ?? { width: 1280, height: 820 } });
    await enforcePolicy(context, origin);
    const page = await context.newPage();

    const open = async (p: Page = page) => {
      await p.goto(agentURL);
      await p.locator(".app-frame:not([aria-busy])").waitFor();
    };
    return {
      browser,
      context,
      page,
      agentURL,
      origin,
      token,
      controlPlaneURL,
      publicURL: relay.matches[0]?.[2] as string,
      mockURL: mock.matches[0]?.[1] as string,
      username: "demo",
      password,
      open,
      async signIn(p: Page = page) {
        await open(p);
        await p.getByRole("textbox", { name: "用户名" }).fill("demo");
        await p.getByLabel("密码", { exact: true }).fill(password);
        await p.getByRole("button", { name: "登录", exact: true }).click();
        await p.getByRole("button", { name: "退出登录" }).waitFor();
      },
      async deleteAtControlPlane(modelId: string) {
        const login = await fetch(`${controlPlaneURL}/api/auth/login`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ username: "demo", password }),
        });
        const { accessToken } = (await login.json()) as { accessToken: string };
        const auth = { Authorization: `Bearer ${accessToken}` };
        const list = (await (await fetch(`${controlPlaneURL}/api/models`, { headers: auth })).json()) as
          | { id: string; modelId: string }[]
          | { models?: { id: string; modelId: string }[] };
        const items = Array.isArray(list) ? list : (list.models ?? []);
        const m = items.find((x) => x.modelId === modelId);
        if (!m) throw new Error(`no model ${modelId} at the control plane`);
        const r = await fetch(`${controlPlaneURL}/api/models/${encodeURIComponent(m.id)}`, {
          method: "DELETE",
          headers: auth,
        });
        if (!r.ok) throw new Error(`deleting ${modelId}: HTTP ${r.status}`);
      },
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Serious and critical axe findings of the page as it stands, as "rule: target" lines.
export async function axeFindings(page: Page): Promise<string[]> {
  await page.evaluate(axe.source);
  const violations = await page.evaluate(async () => {
    const w = window as unknown as { axe: typeof axe };
    const r = await w.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      targets: v.nodes.map((n) => n.target.join(" ")),
    }));
  });
  return violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.targets.map((t) => `${v.id}: ${t}`));
}
