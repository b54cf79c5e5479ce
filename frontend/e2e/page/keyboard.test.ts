// Every control by keyboard, in real Chromium: the focus on arrival, the dropdowns as select-only
// comboboxes, the deletion dialog holding the focus and handing it back, and focus rings drawn whole.
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { countPill, field, notice, type Session, screenPath, startSession } from "./browser";

const MODELS = ["qwen2.5:7b", "llama3.1:8b"];

// What has the focus, as a person would name it.
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    if (!e || e === document.body) return "(nothing)";
    return e.getAttribute("aria-label") ?? e.textContent?.trim() ?? e.tagName;
  });
}

// Switches the theme as the toggle does (without a transition), for a screenshot where the toggle
// cannot be pressed without closing what is open.
function setTheme(page: Page, theme: "light" | "dark") {
  return page.evaluate(
    (t) =>
      new Promise<void>((done) => {
        const root = document.documentElement;
        root.setAttribute("data-theme-switching", "");
        root.setAttribute("data-theme", t);
        root.style.colorScheme = t;
        requestAnimationFrame(() => {
          root.removeAttribute("data-theme-switching");
          done();
        });
      }),
    theme,
  );
}

// The option the combobox points at, or null while it is closed.
function activeOption(combobox: Locator): Promise<string | null> {
  return combobox.evaluate((el) => {
    const id = el.getAttribute("aria-activedescendant");
    return id
      ? (document.getElementById(id)?.querySelector(".provider-select__label")?.textContent ?? "?")
      : null;
  });
}

// How much of the element's focus ring (outline and its offset) the nearest clipping ancestor cuts
// off, in pixels per side; all zero when the ring is whole.
function ringClipped(target: Locator) {
  return target.evaluate((el) => {
    const style = getComputedStyle(el);
    const width = Number.parseFloat(style.outlineWidth) || 0;
    const reach = style.outlineStyle === "none" ? 0 : width + (Number.parseFloat(style.outlineOffset) || 0);
    const r = el.getBoundingClientRect();
    const ring = {
      left: r.left - reach,
      right: r.right + reach,
      top: r.top - reach,
      bottom: r.bottom + reach,
    };
    let clip = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    for (let p = el.parentElement; p; p = p.parentElement) {
      const o = getComputedStyle(p);
      if (o.overflowX === "visible" && o.overflowY === "visible") continue;
      const c = p.getBoundingClientRect();
      clip = {
        left: Math.max(clip.left, c.left),
        top: Math.max(clip.top, c.top),
        right: Math.min(clip.right, c.right),
        bottom: Math.min(clip.bottom, c.bottom),
      };
    }
    return {
      reach,
      cut: {
        left: Math.max(0, clip.left - ring.left),
        right: Math.max(0, ring.right - clip.right),
        top: Math.max(0, clip.top - ring.top),
        bottom: Math.max(0, ring.bottom - clip.bottom),
      },
    };
  });
}

describe("every control by keyboard", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession({ mockModels: MODELS });
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("arrival puts the focus on the user name, or on the password when a name is remembered", async () => {
    const { page } = s;
    await s.open();
    await page.getByRole("textbox", { name: "用户名" }).waitFor();
    await expect.poll(() => focused(page), { timeout: 5000 }).toBe("用户名");
    // Typing goes straight in: the whole sign-in by keyboard.
    await page.keyboard.type(s.username);
    await page.keyboard.press("Tab");
    await page.keyboard.type(s.password);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByRole("textbox", { name: "用户名" }).waitFor();
    await expect.poll(() => focused(page), { timeout: 5000 }).toBe("密码");
    await page.reload();
    await page.getByRole("textbox", { name: "密码" }).waitFor();
    await expect.poll(() => focused(page), { timeout: 5000 }).toBe("密码");
    await page.keyboard.type(s.password);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "退出登录" }).waitFor();
  });

  test("the dropdowns follow the select-only combobox pattern", async () => {
    const { page } = s;
    // Signed in by the test before; on its own, sign in here.
    if ((await page.getByRole("button", { name: "退出登录" }).count()) === 0) await s.signIn();
    await countPill(page, "0 个");
    const provider = page.getByRole("combobox", { name: "部署方式", exact: true });
    await provider.focus();

    // Closed: Down, Up, Enter and Space each open it on the chosen option; Escape closes unchanged.
    for (const key of ["ArrowDown", "ArrowUp", "Enter", " "]) {
      await page.keyboard.press(key === " " ? "Space" : key);
      expect(await provider.getAttribute("aria-expanded"), key).toBe("true");
      expect(await activeOption(provider), key).toBe("Ollama · Ollama 原生");
      await page.keyboard.press("Escape");
      expect(await provider.getAttribute("aria-expanded"), key).toBe("false");
    }
    expect(await field(page, "服务地址").inputValue()).toBe("http://127.0.0.1:11434");

    // Open: Down/Up/Home/End move, Enter chooses.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    expect(await activeOption(provider)).toBe("vLLM · OpenAI 兼容");
    await page.keyboard.press("End");
    expect(await activeOption(provider)).toBe("OpenLLM · OpenAI 兼容");
    await page.keyboard.press("Home");
    expect(await activeOption(provider)).toBe("Ollama · Ollama 原生");
    await page.keyboard.press("ArrowUp");
    expect(await activeOption(provider)).toBe("Ollama · Ollama 原生");
    // A letter jumps to the next option starting with it; the same letter again to the one after.
    await page.keyboard.press("l");
    expect(await activeOption(provider)).toBe("LM Studio · OpenAI 兼容");
    await page.keyboard.press("l");
    expect(await activeOption(provider)).toBe("llama.cpp Server · OpenAI 兼容");
    await page.screenshot({ path: screenPath("keyboard-combobox-light.png") });
    await setTheme(page, "dark");
    await page.screenshot({ path: screenPath("keyboard-combobox-dark.png") });
    await setTheme(page, "light");
    await page.keyboard.press("Enter");
    expect(await provider.textContent()).toBe("llama.cpp Server · OpenAI 兼容");
    expect(await field(page, "服务地址").inputValue()).toBe("http://127.0.0.1:8080/v1");
    expect(await focused(page)).toBe("部署方式");

    // Space chooses too; Tab chooses and moves on to the next field with the menu closed.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Space");
    expect(await provider.textContent()).toBe("LocalAI · OpenAI 兼容");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Home");
    await page.keyboard.press("Tab");
    expect(await provider.textContent()).toBe("Ollama · Ollama 原生");
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await focused(page)).toBe("服务地址");

    // The whole editor by keyboard: address, detect, the identifier by its dropdown, save.
    await page.keyboard.press("Control+A");
    await page.keyboard.type(s.mockURL);
    const detect = page.getByRole("button", { name: "检测", exact: true });
    await detect.focus();
    await page.keyboard.press("Enter");
    await notice(page, "已发现 2 个模型，请选择后保存").waitFor();
    const modelId = page.getByRole("combobox", { name: "模型标识", exact: true });
    await modelId.focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("q");
    await page.keyboard.press("Enter");
    expect(await modelId.textContent()).toBe("qwen2.5:7b");
    expect(await field(page, "展示名称").inputValue()).toBe("Qwen2.5 7B");
    await page.getByRole("button", { name: "保存", exact: true }).focus();
    await page.keyboard.press("Enter");
    await notice(page, "已保存并通过连通性检测").waitFor();
    await countPill(page, "1 个");
  });

  test("the deletion dialog takes the focus, keeps it, and gives it back to its opener", async () => {
    const { page } = s;
    const trash = page.getByRole("button", { name: "删除 Qwen2.5 7B" });
    await trash.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await focused(page)).toBe("取消");
    const seen: string[] = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      seen.push(await focused(page));
    }
    expect(seen).toEqual(["确认删除", "取消", "确认删除", "取消", "确认删除", "取消"]);
    await page.screenshot({ path: screenPath("keyboard-dialog-light.png") });
    // The toggle lies behind the dialog.
    await setTheme(page, "dark");
    await page.screenshot({ path: screenPath("keyboard-dialog-dark.png") });
    await setTheme(page, "light");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await focused(page)).toBe("删除 Qwen2.5 7B");
    await countPill(page, "1 个");
  });

  test("every control shows its whole focus ring", async () => {
    const { page } = s;
    // From the keyboard, so that :focus-visible holds; then each control in turn.
    await page.getByRole("textbox", { name: "搜索模型" }).focus();
    await page.keyboard.press("Shift+Tab");
    const controls = [
      page.getByRole("combobox", { name: "部署方式", exact: true }),
      page.getByRole("textbox", { name: "服务地址", exact: true }),
      page.getByLabel("API Key", { exact: true }),
      page.getByRole("combobox", { name: "模型标识", exact: true }),
      page.getByRole("textbox", { name: "展示名称", exact: true }),
      page.getByRole("button", { name: "检测", exact: true }),
      page.getByRole("button", { name: "保存", exact: true }),
      page.getByRole("textbox", { name: "搜索模型", exact: true }),
      page.getByRole("combobox", { name: "按部署方式筛选", exact: true }),
      page.getByRole("button", { name: "刷新列表", exact: true }),
      page.getByRole("button", { name: "Qwen2.5 7B", exact: false }).first(),
      page.getByRole("button", { name: "删除 Qwen2.5 7B" }),
    ];
    for (const control of controls) {
      await control.focus();
      const { reach, cut } = await ringClipped(control);
      const name = (await control.getAttribute("aria-label")) ?? (await control.textContent());
      expect(reach, `${name} has a ring`).toBeGreaterThan(0);
      expect(cut, `${name}'s ring`).toEqual({ left: 0, right: 0, top: 0, bottom: 0 });
    }
    await page.getByRole("combobox", { name: "部署方式", exact: true }).focus();
    await page.screenshot({ path: screenPath("keyboard-focus-ring-light.png") });
  });
});
