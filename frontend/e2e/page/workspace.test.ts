// The workspace as a user takes it: real Chromium on veldrin-headless, the dev stack behind it, and the
// official OpenAI client on the relay's public endpoint.
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  axeFindings,
  choose,
  countPill,
  field,
  notice,
  row,
  type Session,
  screenshotPath,
  startSession,
} from "./browser";

const MODELS = ["qwen2.5:7b", "llama3.1:8b"];

// One streamed completion through the public endpoint; retried until the relay knows the model.
async function streamedAnswer(publicURL: string, model: string): Promise<string[]> {
  const client = new OpenAI({
    baseURL: publicURL,
    apiKey: "unused-by-the-dev-relay",
    maxRetries: 0,
    timeout: 30_000,
  });
  const deadline = Date.now() + 30_000;
  for (;;) {
    try {
      const stream = await client.chat.completions.create({
        model,
        stream: true,
        messages: [{ role: "user", content: "count for me" }],
      });
      const pieces: string[] = [];
      for await (const chunk of stream) {
        const piece = chunk.choices[0]?.delta?.content;
        if (piece) pieces.push(piece);
      }
      return pieces;
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

describe("the workspace journey", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession({ mockModels: MODELS, chunks: 6 });
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("from an empty list to a published model answering, then delisted and deleted", async () => {
    const { page } = s;
    await s.signIn();

    // An empty list and a new ollama model in the editor.
    await page.getByText("暂无模型，填写配置后点击「保存」。").waitFor();
    await countPill(page, "0 个");
    expect(await field(page, "服务地址").inputValue()).toBe("http://127.0.0.1:11434");
    await expect.poll(() => page.getByRole("button", { name: "发布", exact: true }).isDisabled()).toBe(true);

    // Choosing a provider sets its default address; the mock speaks Ollama's list.
    await choose(page, "部署方式", "vLLM · OpenAI 兼容");
    expect(await field(page, "服务地址").inputValue()).toBe("http://127.0.0.1:8000/v1");
    await page.getByText("vllm serve <model> --port 8000").waitFor();
    await choose(page, "部署方式", "Ollama · Ollama 原生");
    await field(page, "服务地址").fill(s.mockURL);

    // Discovery lists the mock's models (sorted) and picks the first; the name follows the choice.
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await notice(page, "已发现 2 个模型，请选择后保存").waitFor();
    await expect
      .poll(() => page.getByRole("combobox", { name: "模型标识" }).textContent())
      .toBe("llama3.1:8b");
    expect(await field(page, "展示名称").inputValue()).toBe("Llama3.1 8B");
    await page.getByRole("combobox", { name: "模型标识" }).click();
    await page.getByRole("listbox").waitFor();
    await page.screenshot({ path: screenshotPath("workspace-editor-discovery.png") });
    await page.getByRole("listbox").getByRole("option", { name: "qwen2.5:7b", exact: true }).click();
    expect(await field(page, "展示名称").inputValue()).toBe("Qwen2.5 7B");

    // Save runs the backend's detection; the model lands selected at the top.
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await notice(page, "已保存并通过连通性检测").waitFor();
    await page.getByText("✓ 已通过检测 · 草稿").waitFor();
    await countPill(page, "1 个");
    expect(await row(page, "Qwen2.5 7B").getAttribute("aria-current")).toBe("true");

    await page.getByRole("button", { name: "发布", exact: true }).click();
    await notice(page, "已发布「Qwen2.5 7B」").waitFor();
    await page.getByText("✓ 已通过检测 · 已发布").waitFor();
    await expect.poll(() => page.getByRole("button", { name: "下架", exact: true }).isEnabled()).toBe(true);

    const pieces = await streamedAnswer(s.publicURL, "qwen2.5:7b");
    expect(pieces.length).toBe(6);
    expect(pieces.join("")).toContain("echo: count for me");

    // A second model, left as a draft, so the filters have something to tell apart.
    await page.getByRole("button", { name: "新增模型" }).click();
    await field(page, "服务地址").fill(s.mockURL);
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await notice(page, "已发现 2 个模型，请选择后保存").waitFor();
    expect(await field(page, "展示名称").inputValue()).toBe("Llama3.1 8B");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await notice(page, "已保存并通过连通性检测").waitFor();
    await countPill(page, "2 个");

    await page.getByRole("textbox", { name: "搜索模型" }).fill("QWEN");
    await countPill(page, "1/2");
    await row(page, "Qwen2.5 7B").waitFor();
    await page.getByRole("textbox", { name: "搜索模型" }).fill("");
    await choose(page, "按发布状态筛选", "已发布");
    await countPill(page, "1/2");
    await choose(page, "按连通性筛选", "离线");
    await page.getByText("无匹配模型，请调整筛选条件。").waitFor();
    await countPill(page, "0/2");
    await choose(page, "按连通性筛选", "全部连通");
    await choose(page, "按发布状态筛选", "全部状态");
    await choose(page, "按部署方式筛选", "vLLM · OpenAI 兼容");
    await countPill(page, "0/2");
    await choose(page, "按部署方式筛选", "Ollama · Ollama 原生");
    await countPill(page, "2 个");

    // Light and dark, with both models listed.
    await row(page, "Qwen2.5 7B").getByRole("button").first().click();
    await page.getByText("✓ 已通过检测 · 已发布").waitFor();
    await page.screenshot({ path: screenshotPath("workspace-models-light.png") });
    expect(await axeFindings(page)).toEqual([]);
    await page.getByRole("button", { name: "切换到暗色模式" }).click();
    await page.locator('html[data-theme="dark"]').waitFor({ state: "attached" });
    await page.screenshot({ path: screenshotPath("workspace-models-dark.png") });
    await page.getByRole("button", { name: "切换到浅色模式" }).click();

    await page.getByRole("button", { name: "下架", exact: true }).click();
    await notice(page, "已下架「Qwen2.5 7B」").waitFor();
    await page.getByText("✓ 已通过检测 · 已下架").waitFor();

    // Deletion asks first; cancelling keeps the model.
    await page.getByRole("button", { name: "删除 Qwen2.5 7B" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("删除已下架模型").waitFor();
    await dialog.getByText("确定删除「Qwen2.5 7B」？将清除服务端记录及本机路由缓存。").waitFor();
    await page.screenshot({ path: screenshotPath("workspace-delete-dialog.png") });
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    await countPill(page, "2 个");

    await page.getByRole("button", { name: "删除 Qwen2.5 7B" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确认删除" }).click();
    await notice(page, "已删除").waitFor();
    await countPill(page, "1 个");
    expect(await row(page, "Qwen2.5 7B").count()).toBe(0);
    // The deleted model was selected, so the editor starts a new one.
    expect(await field(page, "展示名称").inputValue()).toBe("");
  });

  test("a control-plane failure shows its user text and leaves the list as it was", async () => {
    const { page } = s;
    // The remaining model disappears behind the page's back; opening it fails at the control plane.
    await s.deleteAtControlPlane("llama3.1:8b");
    await row(page, "Llama3.1 8B").getByRole("button").first().click();
    await notice(page, "请求的资源不存在").waitFor();
    expect(await field(page, "展示名称").inputValue()).toBe("Llama3.1 8B");
    await countPill(page, "1 个");
  });

  test("a narrow window stacks the editor above a short list panel", async () => {
    const { page } = s;
    await page.setViewportSize({ width: 720, height: 900 });
    const editor = await page.getByRole("region", { name: "模型发布" }).boundingBox();
    const list = await page.getByRole("region", { name: "模型列表" }).boundingBox();
    if (!editor || !list) throw new Error("panels not laid out");
    expect(list.y).toBeGreaterThanOrEqual(editor.y + editor.height);
    expect(Math.abs(list.x - editor.x)).toBeLessThan(1);
    expect(list.height).toBeLessThanOrEqual(340);
    await page.screenshot({ path: screenshotPath("workspace-narrow.png") });
    // Narrower still, the editor's buttons share the width.
    await page.setViewportSize({ width: 500, height: 900 });
    const widths = await Promise.all(
      ["检测", "发布", "下架", "保存"].map(async (name) => {
        const box = await page.getByRole("button", { name, exact: true }).boundingBox();
        return Math.round(box?.width ?? 0);
      }),
    );
    expect(Math.max(...widths) - Math.min(...widths)).toBeLessThanOrEqual(1);
    await page.screenshot({ path: screenshotPath("workspace-narrow-buttons.png") });
    await page.setViewportSize({ width: 1280, height: 820 });
    const wide = await page.getByRole("region", { name: "模型列表" }).boundingBox();
    expect(wide && wide.x > editor.x + 100).toBe(true);
  });
});

describe("an expiring session", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession({ mockModels: MODELS, tokenTtlSec: 3 });
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("shows notices and keeps the workspace", async () => {
    const { page } = s;
    await s.signIn();
    await page.getByRole("region", { name: "模型列表" }).waitFor();
    // Refresh until the session has run out: each failure is a notice, never a sign-in page.
    const expired = notice(page, "登录已过期，请重新登录");
    const refresh = page.getByRole("button", { name: "刷新列表" });
    await expect
      .poll(
        async () => {
          if (await refresh.isEnabled()) await refresh.click();
          return expired.isVisible();
        },
        { timeout: 30_000, interval: 200 },
      )
      .toBe(true);
    await page.getByRole("button", { name: "关闭提示" }).click();
    await expired.waitFor({ state: "detached" });
    // Every later action reports the same way, and the workspace stays.
    await field(page, "服务地址").fill(s.mockURL);
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await expired.waitFor();
    await page.getByRole("region", { name: "模型发布" }).waitFor();
    await page.getByRole("button", { name: "退出登录" }).waitFor();
    expect(await page.getByRole("textbox", { name: "用户名" }).count()).toBe(0);
  });
});
