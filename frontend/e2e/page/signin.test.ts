// The frame and the sign-in page in real Chromium against veldrin-headless on the dev stack.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { axeFindings, cspViolations, type Session, screenshotPath, startSession } from "./browser";

const username = (p: Page) => p.getByRole("textbox", { name: "用户名" });
const password = (p: Page) => p.getByLabel("密码", { exact: true });
const logout = (p: Page) => p.getByRole("button", { name: "退出登录" });

function storage(p: Page) {
  return p.evaluate(() => ({ local: { ...localStorage }, session: { ...sessionStorage } }));
}

async function useTheme(p: Page, theme: "light" | "dark") {
  await p.evaluate((t) => localStorage.setItem("veldrin:theme", t), theme);
  await p.reload();
  await p.locator(".app-frame:not([aria-busy])").waitFor();
}

describe("frame and sign-in on veldrin-headless", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession();
  });

  afterAll(async () => {
    await s?.stop();
  });

  test("opens from the printed address: busy frame, then sign-in; the token leaves the address", async () => {
    const { page } = s;
    const calls: string[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/bridge/")) calls.push(new URL(r.url()).pathname);
    });
    // Hold the session check to see the bootstrapping frame.
    let release = () => {};
    const held = new Promise<void>((r) => {
      release = r;
    });
    await page.route("**/bridge/GetSessionStatus", async (route) => {
      await held;
      await route.fallback();
    });
    await page.goto(s.agentURL);
    await page.locator('.app-frame[aria-busy="true"]').waitFor();
    expect(await page.getByRole("toolbar").count()).toBe(0);
    expect(await username(page).count()).toBe(0);
    release();
    await username(page).waitFor();
    await page.unroute("**/bridge/GetSessionStatus");

    expect(page.url()).toBe(`${s.origin}/`);
    expect(await page.title()).toBe("veldrin");
    expect(await page.locator("html").getAttribute("lang")).toBe("en");
    expect(calls).toEqual(["/bridge/GetSessionStatus"]);
    const { local, session } = await storage(page);
    expect(session["veldrin:bridge-token"]).toBe(s.token);
    expect(local["veldrin:theme"]).toBe("light");
    // The strip is the drag region; its actions are not.
    const marks = await page.evaluate(() => {
      const mark = (e: Element | null) =>
        e?.closest("[data-window-drag], [data-window-no-drag]")?.hasAttribute("data-window-drag") ?? null;
      const strip = document.querySelector('[role="toolbar"]');
      return { strip: mark(strip), toggle: mark(document.querySelector(".theme-toggle")) };
    });
    expect(marks).toEqual({ strip: true, toggle: false });
    expect(await logout(page).count()).toBe(0);
    // The theme step runs from <head> before the stylesheet and the page code.
    const order = await page.evaluate(() =>
      [...document.head.querySelectorAll("script, link[rel=stylesheet]")].map(
        (e) => (e.getAttribute("src") ?? e.getAttribute("href") ?? "").split("/").pop() ?? "",
      ),
    );
    expect(order[0]).toBe("theme-boot.js");
    expect(order).toHaveLength(3);
    expect(await cspViolations(page)).toEqual([]);
  });

  test("a wrong password shows the control plane's user text and keeps the fields", async () => {
    const { page } = s;
    await s.open();
    await username(page).fill("demo");
    await password(page).fill("not-the-password");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("用户名或密码错误，或登录已过期");
    expect(await username(page).inputValue()).toBe("demo");
    expect(await password(page).inputValue()).toBe("not-the-password");
    expect((await storage(page)).local["veldrin.login"]).toBeUndefined();
  });

  test("signing in reaches the workspace; signing out returns with the user name remembered", async () => {
    const { page } = s;
    await s.open();
    await username(page).fill("  demo ");
    await password(page).fill(s.password);
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await logout(page).waitFor();
    await expect.poll(() => username(page).count()).toBe(0);
    const { local, session } = await storage(page);
    expect(local["veldrin.login"]).toBe('{"username":"demo"}');
    expect(JSON.stringify({ local, session })).not.toContain(s.password);

    await logout(page).click();
    await username(page).waitFor();
    await expect.poll(() => logout(page).count()).toBe(0);
    expect(await username(page).inputValue()).toBe("demo");
    expect(await password(page).inputValue()).toBe("");
    expect(await cspViolations(page)).toEqual([]);
  });

  test("a reload keeps the session and the theme; the toggle repaints at once", async () => {
    const { page } = s;
    await s.signIn();
    const toggle = page.getByRole("button", { name: "切换到暗色模式" });
    await toggle.click();
    // No transition on colours: right after the click every themed surface has its dark value.
    const after = await page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      bg: getComputedStyle(document.documentElement).backgroundColor,
      colourFades: document
        .getAnimations()
        .filter(
          (a) =>
            a instanceof CSSTransition && /color|background|border|fill|shadow/.test(a.transitionProperty),
        )
        .map((a) => (a as CSSTransition).transitionProperty),
    }));
    expect(after).toEqual({ theme: "dark", bg: "rgb(7, 9, 13)", colourFades: [] });
    await page.getByRole("button", { name: "切换到浅色模式" }).waitFor();

    await page.reload();
    await page.locator(".app-frame:not([aria-busy])").waitFor();
    await logout(page).waitFor();
    expect(await username(page).count()).toBe(0);
    expect(await page.locator("html").getAttribute("data-theme")).toBe("dark");
    expect(page.url()).toBe(`${s.origin}/`);
    await page.screenshot({ path: screenshotPath("frame-workspace-dark.png") });

    // Back to light for the tests that follow; signing out leaves the agent's session empty.
    await page.getByRole("button", { name: "切换到浅色模式" }).click();
    await logout(page).click();
    await username(page).waitFor();
  });

  test("without a token, or with a refused one, a clear text stands in place of the page", async () => {
    const p = await s.context.newPage();
    await p.goto(`${s.origin}/`);
    await expect.poll(() => p.getByRole("alert").textContent()).toContain("页面地址中没有访问令牌");
    expect(await username(p).count()).toBe(0);

    const refused = await s.context.newPage();
    await refused.goto(`${s.origin}/#token=not-the-token`);
    await expect.poll(() => refused.getByRole("alert").textContent()).toContain("访问令牌无效或已失效");
    expect(refused.url()).toBe(`${s.origin}/`);
    expect(await username(refused).count()).toBe(0);

    // The printed address opened in the same tab only changes the fragment; the page starts afresh.
    await p.goto(s.agentURL);
    await username(p).waitFor();
    expect(p.url()).toBe(`${s.origin}/`);
    await refused.goto(s.agentURL);
    await username(refused).waitFor();
    await p.close();
    await refused.close();
  });

  test("sign-in page: no serious or critical accessibility findings in either theme; screenshots", async () => {
    const page = await s.context.newPage();
    await s.open(page);
    await useTheme(page, "light");
    await username(page).waitFor();
    expect(await axeFindings(page)).toEqual([]);
    await page.screenshot({ path: screenshotPath("signin-light.png") });

    await useTheme(page, "dark");
    await username(page).waitFor();
    expect(await axeFindings(page)).toEqual([]);
    await page.screenshot({ path: screenshotPath("signin-dark.png") });

    await page.setViewportSize({ width: 420, height: 820 });
    await username(page).fill("demo");
    await password(page).fill("wrong");
    await page.getByRole("button", { name: "登录", exact: true }).click();
    await page.getByRole("alert").waitFor();
    expect(await axeFindings(page)).toEqual([]);
    await page.screenshot({ path: screenshotPath("signin-narrow-dark.png") });

    await useTheme(page, "light");
    await username(page).waitFor();
    await page.screenshot({ path: screenshotPath("signin-narrow-light.png") });
    expect(await cspViolations(page)).toEqual([]);
    await page.close();
  });
});
