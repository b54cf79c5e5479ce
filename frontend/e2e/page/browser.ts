// The page suite's side of the harness: Debian's chromium driven through playwright-core against
// veldrin-headless on the dev stack, with the hosts' content security policy held and axe at hand.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import axe from "axe-core";
import { type Browser, type BrowserContext, chromium, type Locator, type Page } from "playwright-core";
import { type Agent, repo, type Stack, startAgent, startStack } from "../harness";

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

// Screenshots of each state in both themes and narrow, to be looked at by a person.
export function screenPath(name: string): string {
  const dir = join(repo, "build/screens");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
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
  // More environment for veldrin-headless (VELDRIN_BRIDGE_TOKEN, ...).
  agentEnv?: Record<string, string>;
}

export interface Session {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  // The address veldrin-headless printed, token fragment included.
  agentURL: string;
  // The agent's home; its state files are under config/veldrin.
  agentHome: string;
  origin: string;
  token: string;
  controlPlaneURL: string;
  stack: Stack;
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

export async function startSession(o: SessionOptions = {}): Promise<Session> {
  let stack: Stack | undefined;
  let agent: Agent | undefined;
  let browser: Browser | undefined;
  const stop = async () => {
    await browser?.close().catch(() => {});
    await agent?.stop();
    await stack?.stop();
  };
  try {
    stack = await startStack({
      tokenTtlSec: o.tokenTtlSec,
      mock: { models: o.mockModels ?? ["mock-small", "mock-large"], chunks: o.chunks ?? 5 },
    });
    const s = stack;
    agent = await startAgent(s, o.agentEnv);
    const { origin, token, url: agentURL } = agent;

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
      agentHome: agent.home.dir,
      origin,
      token,
      controlPlaneURL: s.controlPlaneURL,
      stack: s,
      publicURL: s.publicURL,
      mockURL: s.mockURL,
      username: s.username,
      password: s.password,
      open,
      async signIn(p: Page = page) {
        await open(p);
        await p.getByRole("textbox", { name: "用户名" }).fill(s.username);
        await p.getByLabel("密码", { exact: true }).fill(s.password);
        await p.getByRole("button", { name: "登录", exact: true }).click();
        await p.getByRole("button", { name: "退出登录" }).waitFor();
      },
      async deleteAtControlPlane(modelId: string) {
        const { models } = await s.api<{ models: { id: string; modelId: string }[] }>("GET", "/api/models");
        const m = models.find((x) => x.modelId === modelId);
        if (!m) throw new Error(`no model ${modelId} at the control plane`);
        await s.api("DELETE", `/api/models/${encodeURIComponent(m.id)}`);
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

// The workspace as a person finds things in it.

export function notice(page: Page, text: string): Locator {
  return page.getByRole("status").getByText(text, { exact: true });
}

export async function choose(page: Page, dropdown: string, option: string) {
  await page.getByRole("combobox", { name: dropdown, exact: true }).click();
  await page.getByRole("listbox").getByRole("option", { name: option, exact: true }).click();
}

export function row(page: Page, name: string): Locator {
  return page
    .getByRole("listitem")
    .filter({ has: page.getByRole("button", { name: `删除 ${name}`, exact: true }) });
}

export function field(page: Page, name: string): Locator {
  return page.getByRole("textbox", { name, exact: true });
}

export async function countPill(page: Page, text: string) {
  await page.getByRole("region", { name: "模型列表" }).getByText(text, { exact: true }).waitFor();
}
