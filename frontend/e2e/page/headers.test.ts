// What veldrin-headless sends the page with, as Chromium takes it: no console error on load (the
// app icon included), gzip where the browser accepts it, a year of caching for the content-hashed
// files and none for the page itself, and the policy headers on all of them.
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { type Session, startSession } from "./browser";

interface Seen {
  status: number;
  headers: Record<string, string>;
}

// A context of its own: the suite's shared one rewrites the document's answer to hold the policy.
async function plainPage(s: Session): Promise<{ context: BrowserContext; page: Page }> {
  const context = await s.browser.newContext();
  return { context, page: await context.newPage() };
}

describe("what veldrin-headless sends the page with", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession();
  });

  afterAll(async () => {
    await s?.stop();
  });

  test("the page loads without a console error, and the app icon is served", async () => {
    const { context, page } = await plainPage(s);
    const errors: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(s.agentURL);
    await page.getByRole("textbox", { name: "用户名" }).waitFor();
    await page.waitForLoadState("networkidle");

    const icon = await context.request.get(`${s.origin}/favicon.ico`);
    expect(icon.status()).toBe(200);
    expect(icon.headers()["content-type"]).toBe("image/svg+xml");
    expect((await icon.text()).includes("<svg")).toBe(true);
    // The browser asks for the icon itself; by then its answer is in.
    const asked = await page.evaluate(async () => (await fetch("/favicon.ico")).status);
    expect(asked).toBe(200);
    expect(errors).toEqual([]);
    await context.close();
  });

  test("files go out gzip-compressed; hashed ones are cached for a year, the page never", async () => {
    const { context, page } = await plainPage(s);
    const seen = new Map<string, Seen>();
    page.on("response", async (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/bridge/")) return;
      seen.set(path, { status: r.status(), headers: await r.allHeaders() });
    });
    await page.goto(s.agentURL);
    await page.getByRole("textbox", { name: "用户名" }).waitFor();
    await page.waitForLoadState("networkidle");

    const hashed = [...seen.keys()].filter((p) => /^\/assets\/[^/]+-[A-Za-z0-9_-]{8}\.(js|css)$/.test(p));
    expect(hashed.some((p) => p.endsWith(".js"))).toBe(true);
    expect(hashed.some((p) => p.endsWith(".css"))).toBe(true);
    const policy = seen.get("/")?.headers["content-security-policy"] ?? "";
    expect(policy).toContain("frame-ancestors 'none'");

    const expected: [string, string][] = [
      ["/", "no-store"],
      ...hashed.map((p): [string, string] => [p, "public, max-age=31536000, immutable"]),
    ];
    for (const [path, cache] of expected) {
      const r = seen.get(path);
      expect(r?.status, path).toBe(200);
      expect(r?.headers["cache-control"], path).toBe(cache);
      expect(r?.headers["content-encoding"], path).toBe("gzip");
      expect(r?.headers.vary, path).toBe("Accept-Encoding");
      expect(r?.headers["content-security-policy"], path).toBe(policy);
      expect(r?.headers["x-frame-options"], path).toBe("DENY");
      expect(r?.headers["x-content-type-options"], path).toBe("nosniff");
      expect(r?.headers["referrer-policy"], path).toBe("no-referrer");
    }

    // On the next load the hashed files come from the browser's cache; the page is asked for again.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const pathOf = new Map<string, string>();
    const asked = new Set<string>();
    const cached = new Set<string>();
    cdp.on("Network.requestWillBeSent", (e) => {
      const path = new URL(e.request.url).pathname;
      pathOf.set(e.requestId, path);
      asked.add(path);
    });
    cdp.on("Network.requestServedFromCache", (e) => cached.add(pathOf.get(e.requestId) ?? ""));
    cdp.on("Network.responseReceived", (e) => {
      if (e.response.fromDiskCache) cached.add(new URL(e.response.url).pathname);
    });
    await page.goto("about:blank");
    await page.goto(`${s.origin}/`);
    await page.getByRole("textbox", { name: "用户名" }).waitFor();
    await page.waitForLoadState("networkidle");
    expect(asked.has("/") && !cached.has("/")).toBe(true);
    for (const path of hashed) expect(cached.has(path), path).toBe(true);
    await context.close();
  });
});
