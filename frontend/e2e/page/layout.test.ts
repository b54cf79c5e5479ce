// How the page reads and fits: Chinese in a Simplified Chinese face (asked of Chromium itself), a
// 480 px window where every field can be reached and is seen, a name of 20,000 characters, and the
// states to look at in both themes.
import type { CDPSession, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { choose, countPill, field, notice, row, type Session, screenPath, startSession } from "./browser";

const MODELS = ["qwen2.5:7b", "llama3.1:8b"];

// The faces Chromium drew a node's text with (CSS.getPlatformFontsForNode), by family name.
async function facesOf(cdp: CDPSession, selector: string): Promise<string[]> {
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  if (!nodeId) throw new Error(`nothing matches ${selector}`);
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  return [...new Set(fonts.map((f) => f.familyName))];
}

// True when the element lies inside the window and is what a person sees at its centre.
function inSight(target: Locator): Promise<boolean> {
  return target.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && (el === hit || el.contains(hit));
  });
}

async function bothThemes(page: Page, name: string) {
  await page.screenshot({ path: screenPath(`${name}-light.png`) });
  await page.getByRole("button", { name: "切换到暗色模式" }).click();
  await page.locator('html[data-theme="dark"]').waitFor({ state: "attached" });
  await page.screenshot({ path: screenPath(`${name}-dark.png`) });
  await page.getByRole("button", { name: "切换到浅色模式" }).click();
  await page.locator('html[data-theme="light"]').waitFor({ state: "attached" });
}

describe("how the page reads and fits", () => {
  let s: Session;
  let cdp: CDPSession;

  beforeAll(async () => {
    s = await startSession({ mockModels: MODELS, viewport: { width: 480, height: 800 } });
    cdp = await s.context.newCDPSession(s.page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("Chinese renders in a Simplified Chinese face, Latin beside it in the matching one", async () => {
    const { page } = s;
    await s.open();
    await page.getByRole("heading", { name: "连接你的本地模型宇宙" }).waitFor();
    expect(await facesOf(cdp, ".sign-in__title")).toEqual(["Noto Sans CJK SC"]);
    expect(await facesOf(cdp, ".sign-in__note")).toEqual(["Noto Sans CJK SC"]);
    // Latin in the same line's family: no second, unmatched face.
    expect(await facesOf(cdp, ".sign-in__eyebrow")).toEqual(["Noto Sans CJK SC"]);
    expect(await facesOf(cdp, ".sign-in__subtitle")).toEqual(["Noto Sans CJK SC"]);
    await bothThemes(page, "signin-480");
  });

  test("a 480 px journey: every field reached and in sight, the column scrolls with a cue", async () => {
    const { page } = s;
    await page.getByRole("textbox", { name: "用户名" }).fill(s.username);
    await page.getByLabel("密码", { exact: true }).fill(s.password);
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await countPill(page, "0 个");
    await bothThemes(page, "workspace-480-top");

    // Stacked, the editor first at its full height: no short box scrolling its fields out of sight
    // inside the page; the column scrolls as a whole and says so at its edge.
    const form = field(page, "服务地址").locator("..");
    expect(await form.evaluate((el) => el.scrollHeight - el.clientHeight)).toBeLessThanOrEqual(1);
    const column = page.locator(".workspace__panels");
    expect(await column.getAttribute("data-more-below")).not.toBeNull();

    // Each control, reached from the keyboard, comes into sight by itself.
    await page.getByRole("combobox", { name: "部署方式", exact: true }).focus();
    const path: Locator[] = [
      field(page, "服务地址"),
      page.getByLabel("API Key", { exact: true }),
      page.getByRole("combobox", { name: "模型标识", exact: true }),
      field(page, "展示名称"),
      page.getByRole("button", { name: "检测", exact: true }),
    ];
    for (const control of path) {
      await page.keyboard.press("Tab");
      await expect.poll(() => control.evaluate((el) => el === document.activeElement)).toBe(true);
      await expect.poll(() => inSight(control)).toBe(true);
    }
    await page.screenshot({ path: screenPath("workspace-480-editor-light.png") });

    // The journey itself, narrow: discover, choose, name, save, publish.
    await field(page, "服务地址").fill(s.mockURL);
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await notice(page, "已发现 2 个模型，请选择后保存").waitFor();
    await choose(page, "模型标识", "qwen2.5:7b");
    await field(page, "展示名称").fill("Qwen 窄窗口");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await notice(page, "已保存并通过连通性检测").waitFor();
    await page.getByRole("button", { name: "发布", exact: true }).click();
    await notice(page, "已发布「Qwen 窄窗口」").waitFor();
    await page.getByRole("button", { name: "关闭提示" }).click();
    await page.getByText("✓ 已通过检测 · 已发布").scrollIntoViewIfNeeded();
    await bothThemes(page, "workspace-480-editor-saved");

    // Down to the list: scrolled to its end, the cue below is gone and one above shows.
    await page.getByRole("textbox", { name: "搜索模型" }).focus();
    await expect.poll(() => inSight(page.getByRole("textbox", { name: "搜索模型" }))).toBe(true);
    await column.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await expect.poll(() => column.getAttribute("data-more-below")).toBeNull();
    expect(await column.getAttribute("data-more-above")).not.toBeNull();
    await expect.poll(() => inSight(row(page, "Qwen 窄窗口"))).toBe(true);
    await bothThemes(page, "workspace-480-list");
    expect(await facesOf(cdp, 'section[aria-label="模型发布"] h2')).toEqual(["Noto Sans CJK SC"]);
  });

  test("the editor warns when another record publishes the identifier, naming it", async () => {
    const { page } = s;
    await page.getByRole("button", { name: "新增模型" }).click();
    await field(page, "服务地址").fill(s.mockURL);
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await notice(page, "已发现 2 个模型，请选择后保存").waitFor();
    await choose(page, "模型标识", "qwen2.5:7b");
    const warning = page.getByRole("note");
    await warning.waitFor();
    expect(await warning.textContent()).toBe(
      "模型标识 qwen2.5:7b 已由「Qwen 窄窗口」发布，公网对它的请求仍由「Qwen 窄窗口」处理；保存本条不会改变这一点。",
    );
    await warning.scrollIntoViewIfNeeded();
    await bothThemes(page, "workspace-480-warning");
    await choose(page, "模型标识", "llama3.1:8b");
    await warning.waitFor({ state: "detached" });
  });

  test("a name of 20,000 characters: two lines in its card, whole in the hover text", async () => {
    const { page } = s;
    await page.setViewportSize({ width: 1280, height: 820 });
    const name = `超长名称${"x".repeat(19_996)}`;
    await field(page, "展示名称").fill(name);
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await notice(page, "已保存并通过连通性检测").waitFor();
    const card = row(page, name);
    // The whole name is the hover text of the name itself.
    const title = card.getByTitle(name, { exact: true });
    expect(await title.textContent()).toBe(name);
    const box = await title.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const main = (el.closest("li") as HTMLElement).getBoundingClientRect();
      const dot = (el.closest("li") as HTMLElement)
        .querySelector(".model-status-icons")
        ?.getBoundingClientRect();
      return {
        lines: Math.round(r.height / Number.parseFloat(getComputedStyle(el).lineHeight)),
        insideCard: r.left >= main.left && r.right <= main.right,
        clearOfMarks: dot ? r.right <= dot.left : false,
        width: r.width,
      };
    });
    expect(box).toMatchObject({ lines: 2, insideCard: true, clearOfMarks: true });
    expect(box.width).toBeLessThan(1280);
    // The editor field keeps its size and scrolls its text.
    const input = await field(page, "展示名称").evaluate((el) => ({
      scrolls: el.scrollWidth > el.clientWidth,
      fits: el.getBoundingClientRect().width <= (el.parentElement?.getBoundingClientRect().width ?? 0),
    }));
    expect(input).toEqual({ scrolls: true, fits: true });
    await bothThemes(page, "long-name");
    await page.setViewportSize({ width: 480, height: 800 });
    await page.screenshot({ path: screenPath("long-name-480-light.png"), fullPage: false });
  });
});
