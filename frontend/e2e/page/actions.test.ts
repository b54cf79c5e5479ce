// One click is one action, against a control plane that answers slowly: every action's button is busy
// while its call runs, a second click sends nothing, and an action on a model another one is changing
// is refused at once. Counted at the control plane and on the bridge, as a person's double click
// would leave its traces there.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { countPill, field, notice, row, type Session, screenPath, startSession } from "./browser";

const MODELS = ["qwen2.5:7b", "llama3.1:8b"];
// Long enough for a second click to land while the first call runs, short enough for a quick suite.
const SLOW_MS = 1500;

function button(page: Page, name: string): Locator {
  return page.getByRole("button", { name, exact: true });
}

// The bridge calls the page makes, by method, from now on.
function countCalls(page: Page): Map<string, number> {
  const calls = new Map<string, number>();
  page.on("request", (r) => {
    const m = /\/bridge\/(\w+)$/.exec(new URL(r.url()).pathname);
    if (m?.[1]) calls.set(m[1], (calls.get(m[1]) ?? 0) + 1);
  });
  return calls;
}

async function busy(b: Locator) {
  await expect.poll(() => b.getAttribute("aria-busy"), { timeout: 10_000 }).toBe("true");
  expect(await b.getAttribute("aria-disabled")).toBe("true");
  expect(await b.locator(".busy-button__spinner").count()).toBe(1);
}

async function idle(b: Locator) {
  await expect.poll(() => b.getAttribute("aria-busy"), { timeout: 30_000 }).toBeNull();
}

describe("one click is one action", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession({ mockModels: MODELS });
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("double clicks on 保存, 发布, 下架, deletion and refresh against a slow control plane", async () => {
    const { page } = s;
    await s.signIn();
    await countPill(page, "0 个");
    const calls = countCalls(page);

    await field(page, "服务地址").fill(s.mockURL);
    await button(page, "检测").dblclick();
    await notice(page, "已发现 2 个模型，请选择后保存").waitFor();
    expect(calls.get("DiscoverProviderModels")).toBe(1);

    // 保存: draft, then detection, each slow. One record at the control plane.
    await s.stack.faults({ delayMs: SLOW_MS, path: "/api/models" });
    const save = button(page, "保存");
    await save.dblclick();
    await busy(save);
    await page.screenshot({ path: screenPath("busy-save-light.png") });
    // A third click while it runs: a busy button takes clicks and does nothing with them.
    await save.click({ force: true });
    await notice(page, "已保存并通过连通性检测").waitFor({ timeout: 20_000 });
    await idle(save);
    expect(calls.get("SaveModelDraft")).toBe(1);
    expect(calls.get("DetectModel")).toBe(1);
    await s.stack.faults({});
    const { models } = await s.stack.api<{ models: unknown[] }>("GET", "/api/models");
    expect(models).toHaveLength(1);

    // 发布 twice, then 保存 on the model being published: refused at once with a notice.
    await s.stack.faults({ delayMs: SLOW_MS, path: "/api/models" });
    const publish = button(page, "发布");
    await publish.dblclick();
    await busy(publish);
    await save.click();
    await notice(page, "「Llama3.1 8B」正在发布，请等它完成后再试").waitFor();
    await notice(page, "已发布「Llama3.1 8B」").waitFor({ timeout: 20_000 });
    expect(calls.get("PublishModel")).toBe(1);
    expect(calls.get("SaveModelDraft")).toBe(1);

    const delist = button(page, "下架");
    await page.getByRole("button", { name: "切换到暗色模式" }).click();
    await delist.dblclick();
    await busy(delist);
    await page.screenshot({ path: screenPath("busy-delist-dark.png") });
    await page.getByRole("button", { name: "切换到浅色模式" }).click();
    await notice(page, "已下架「Llama3.1 8B」").waitFor({ timeout: 20_000 });
    expect(calls.get("DelistModel")).toBe(1);

    // Refresh: the arrow turns, the button says it is busy, a second click sends nothing.
    const refresh = page.getByRole("button", { name: "刷新列表" });
    const before = calls.get("ListModels") ?? 0;
    await refresh.dblclick();
    await expect.poll(() => refresh.getAttribute("aria-busy"), { timeout: 10_000 }).toBe("true");
    await refresh.click({ force: true });
    await idle(refresh);
    expect(calls.get("ListModels")).toBe(before + 1);

    // Deletion: confirmed once, the row's button busy meanwhile; clicking it again opens nothing.
    const trash = page.getByRole("button", { name: "删除 Llama3.1 8B" });
    await trash.click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    await expect.poll(() => trash.getAttribute("aria-busy"), { timeout: 10_000 }).toBe("true");
    await trash.click({ force: true });
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    await page.screenshot({ path: screenPath("busy-delete-light.png") });
    await notice(page, "已删除").waitFor({ timeout: 20_000 });
    expect(calls.get("DeleteModel")).toBe(1);
    await s.stack.faults({});
    expect(await row(page, "Llama3.1 8B").count()).toBe(0);
    await countPill(page, "0 个");
  });
});
