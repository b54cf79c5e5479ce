// The page as the relay's cockpit, on the dev stack: the relay chip following the real relay as it
// refuses, goes down and comes back; its details and buttons; a published model's address and ready
// call, copied; traffic through the public endpoint with the official OpenAI client; the service out of
// reach; and a damaged state file.
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import OpenAI from "openai";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { stop } from "../harness";
import {
  axeFindings,
  countPill,
  field,
  notice,
  row,
  type Session,
  screenPath,
  startSession,
} from "./browser";

const MODEL = "qwen2.5:7b";

function chip(page: Page) {
  return page.getByRole("status", { name: "中继状态" });
}

// Waits, with a deadline, until the chip's text is (or, with `not`, is no longer) `text`; resolves with
// the milliseconds it took.
async function chipReads(page: Page, text: string, timeoutMs: number, not = false): Promise<number> {
  const started = Date.now();
  await page.waitForFunction(
    ([want, negate]) => {
      const el = [...document.querySelectorAll('[role="status"]')].find(
        (e) => e.getAttribute("aria-label") === "中继状态",
      );
      const is = el?.textContent?.trim() === want;
      return negate ? el !== undefined && !is : is;
    },
    [text, not] as const,
    { timeout: timeoutMs, polling: 50 },
  );
  return Date.now() - started;
}

// Light, dark and 480 px wide. The theme is set on the document directly, so a screen with an open
// modal panel can be taken too.
async function screens(page: Page, name: string) {
  const theme = (t: string) =>
    page.evaluate(async (value) => {
      // As the theme's own switch does: no transition fades the colours for that frame.
      const root = document.documentElement;
      root.setAttribute("data-theme-switching", "");
      root.dataset.theme = value;
      root.style.colorScheme = value;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      root.removeAttribute("data-theme-switching");
    }, t);
  // The theme's colours fade in; the picture waits for the fade (not for endless pulses).
  const settled = () =>
    page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getTiming().iterations !== Number.POSITIVE_INFINITY)
          .map((a) => a.finished.catch(() => {})),
      ).then(() => undefined),
    );
  await page.screenshot({ path: screenPath(`cockpit-${name}-light.png`) });
  await theme("dark");
  await settled();
  await page.screenshot({ path: screenPath(`cockpit-${name}-dark.png`) });
  await theme("light");
  await settled();
  const size = page.viewportSize();
  await page.setViewportSize({ width: 480, height: 820 });
  await page.screenshot({ path: screenPath(`cockpit-${name}-narrow.png`) });
  if (size) await page.setViewportSize(size);
}

describe("the relay cockpit", () => {
  let s: Session;
  let relayAdmin: (mode: "refuse" | "down" | "serve") => Promise<void>;

  beforeAll(async () => {
    s = await startSession({ mockModels: [MODEL], chunks: 3 });
    const admin = new URL("/admin/relay", s.publicURL).toString();
    relayAdmin = async (mode) => {
      const r = await fetch(admin, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ mode }),
      });
      if (!r.ok) throw new Error(`relay ${mode}: HTTP ${r.status}`);
    };
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("the chip shows the relay online after sign-in, leaves within 3 s when it refuses or goes down, and comes back", async () => {
    const { page } = s;
    await s.signIn();
    await chipReads(page, "中继在线", 15_000);
    for (const mode of ["refuse", "down"] as const) {
      await relayAdmin(mode);
      const ms = await chipReads(page, "中继在线", 3_000, true);
      expect(ms, `left 中继在线 after the relay was set to ${mode}`).toBeLessThan(3_000);
      await relayAdmin("serve");
      // Back at the agent's next attempt: 1, 2, 5, 10, then 30 s apart.
      await chipReads(page, "中继在线", 40_000);
    }
  }, 180_000);

  test("the details panel: its figures, its buttons, and Escape back to the chip", async () => {
    const { page } = s;
    await chipReads(page, "中继在线", 40_000);
    const face = chip(page).getByRole("button");
    await face.click();
    const dialog = page.getByRole("dialog", { name: "中继详情" });
    await dialog.waitFor();
    for (const label of ["已连接", "最近心跳", "重连次数", "处理中", "最近错误"])
      await dialog.getByText(label, { exact: true }).waitFor();
    // The reconnects of the test before are counted.
    expect(Number(await dialog.locator("dt:text-is('重连次数') + dd").textContent())).toBeGreaterThan(0);
    const connect = dialog.getByRole("button", { name: "连接中继" });
    const disconnect = dialog.getByRole("button", { name: "断开中继" });
    expect(await connect.isDisabled()).toBe(true);
    await screens(page, "relay-panel");

    // Focus stays in the panel.
    for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);

    await disconnect.click();
    await chipReads(page, "中继离线", 3_000);
    await expect.poll(() => connect.isEnabled(), { timeout: 3_000 }).toBe(true);
    expect(await disconnect.isDisabled()).toBe(true);
    await connect.click();
    await chipReads(page, "中继在线", 10_000);
    expect(await axeFindings(page)).toEqual([]);

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await face.evaluate((b) => b === document.activeElement)).toBe(true);
  }, 120_000);

  test("a published model shows its public address and a ready call, and both copy", async () => {
    const { page, context, origin } = s;
    await field(page, "服务地址").fill(s.mockURL);
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await notice(page, "已发现 1 个模型，请选择后保存").waitFor();
    // Nothing public for a draft.
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await notice(page, "已保存并通过连通性检测").waitFor();
    expect(await page.getByText("公网地址", { exact: true }).count()).toBe(0);
    await page.getByRole("button", { name: "发布", exact: true }).click();
    await page.getByText("✓ 已通过检测 · 已发布").waitFor();

    const editor = page.getByRole("region", { name: "模型发布" });
    await editor.getByText("公网地址", { exact: true }).waitFor();
    await editor.getByText("调用示例", { exact: true }).waitFor();
    const endpoint = (await editor.locator(".public-access__text").first().textContent()) ?? "";
    expect(endpoint).toMatch(/^https?:\/\/\S+\/v1$/);
    const call = (await editor.locator(".public-access__text--call").textContent()) ?? "";
    expect(call).toContain(`curl '${endpoint}/chat/completions'`);
    expect(call).toContain(`"model":"${MODEL}"`);

    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    await editor.getByRole("button", { name: "复制公网地址" }).click();
    await notice(page, "已复制").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(endpoint);
    await editor.getByRole("button", { name: "复制调用示例" }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(call);

    // Refused: the text is selected and the page says how to copy it. Chromium lets a focused page
    // write from a click whatever the permission says, so the refusal comes from the clipboard itself,
    // as an engine that refuses would answer.
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: {
          writeText: () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError")),
        },
      });
    });
    await editor.getByRole("button", { name: "复制调用示例" }).click();
    await notice(page, "无法写入剪贴板：已选中文本，请按 Ctrl+C 复制").waitFor();
    expect(await page.evaluate(() => window.getSelection()?.toString())).toBe(call);
    await page.getByRole("button", { name: "关闭提示" }).click();
  }, 120_000);

  test("requests through the public endpoint count on the row within 3 s, failures beside them", async () => {
    const { page } = s;
    const client = new OpenAI({ baseURL: s.publicURL, apiKey: "unused-by-the-dev-relay", maxRetries: 0 });
    const answer = await client.chat.completions.create({
      model: MODEL,
      messages: [{ role: "user", content: "hello" }],
    });
    expect(answer.choices[0]?.message.content).toContain("echo: hello");
    let started = Date.now();
    await row(page, "Qwen2.5 7B").getByText("转发 1 次", { exact: true }).waitFor({ timeout: 3_000 });
    expect(Date.now() - started).toBeLessThan(3_000);
    const editor = page.getByRole("region", { name: "模型发布" });
    await editor.getByText("转发 1 次", { exact: true }).waitFor();
    await editor.getByText(/^最近请求 \d{2}:\d{2}:\d{2}$/).waitFor();

    // The local server gone: the next request fails at the agent, and counts as such.
    await stop(s.stack.mock);
    await expect(
      client.chat.completions.create({ model: MODEL, messages: [{ role: "user", content: "again" }] }),
    ).rejects.toThrow();
    started = Date.now();
    await row(page, "Qwen2.5 7B").getByText("失败 1 次", { exact: true }).waitFor({ timeout: 3_000 });
    expect(Date.now() - started).toBeLessThan(3_000);
    await row(page, "Qwen2.5 7B").getByText("转发 2 次", { exact: true }).waitFor();
    await editor.getByText("失败 1 次", { exact: true }).scrollIntoViewIfNeeded();
    await screens(page, "traffic");
  }, 120_000);

  test("the service out of reach: a lasting banner with the last sync, stale dots, gone once a load succeeds", async () => {
    const { page } = s;
    const refresh = page.getByRole("button", { name: "刷新列表" });
    await s.stack.faults({ fail: "status:502", path: "/api/models" });
    await refresh.click();
    const banner = page.getByRole("alert").filter({ hasText: "无法连接服务端" });
    await banner.waitFor();
    expect(await banner.textContent()).toMatch(/上次同步 \d{2}:\d{2}/);
    await row(page, "Qwen2.5 7B").getByRole("img", { name: "状态未同步" }).waitFor();
    expect(await row(page, "Qwen2.5 7B").getByRole("img", { name: "在线" }).count()).toBe(0);
    // It stays through the next failed load.
    await refresh.click();
    await countPill(page, "1 个");
    expect(await banner.isVisible()).toBe(true);
    // The failure's notice goes when dismissed; the banner stays.
    await page.getByRole("button", { name: "关闭提示" }).click();
    await page.locator(".top-toast").waitFor({ state: "detached" });
    expect(await banner.isVisible()).toBe(true);
    await screens(page, "unreachable");

    await s.stack.faults({});
    await refresh.click();
    await banner.waitFor({ state: "detached" });
    expect(await row(page, "Qwen2.5 7B").getByRole("img", { name: "状态未同步" }).count()).toBe(0);
  }, 120_000);

  test("a damaged model-routes.json raises a lasting warning naming it, until it is mended", async () => {
    const { page } = s;
    const routes = join(s.agentHome, "config/veldrin/model-routes.json");
    writeFileSync(routes, '{"routes": [');
    const refresh = page.getByRole("button", { name: "刷新列表" });
    await refresh.click();
    const warning = page.getByRole("alert").filter({ hasText: "model-routes.json" });
    await warning.waitFor();
    // Still there after another load: the file is never overwritten while it cannot be read.
    await refresh.click();
    await countPill(page, "1 个");
    expect(await warning.isVisible()).toBe(true);
    await screens(page, "state-warning");

    rmSync(routes);
    await refresh.click();
    await warning.waitFor({ state: "detached" });
  }, 120_000);
});
