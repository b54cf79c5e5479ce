// Failures a person can act on: each common transport failure of a local server, and the control
// plane's time-out, proxy error page and cut connection, told in one Chinese line that names the address
// and says what to do, with the backend's own text one click away under "详情" and no English
// transport phrase anywhere else on the page. Real servers stand in for the broken local ones.
import { createServer as createHttpServer, type Server } from "node:http";
import { createServer as createNetServer, type Server as NetServer, type Socket } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { choose, countPill, field, notice, type Session, screenPath, startSession } from "./browser";

const ENGLISH =
  /couldn't connect|failed to connect|connection refused|timed out|timeout|could not resolve|resolve host|ssl|tls routines|wrong version|reset by peer|transfer closed|empty reply|bad gateway|nginx|control plane error/i;

// The page's text as a person reads it, less the open "详情" boxes.
function visibleText(page: Page): Promise<string> {
  return page.evaluate(() => {
    let text = document.body.textContent ?? "";
    for (const d of document.querySelectorAll(".top-toast__detail"))
      text = text.replace(d.textContent ?? "", "");
    return text;
  });
}

function listen(server: Server | NetServer): Promise<number> {
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve((server.address() as { port: number }).port)),
  );
}

// A plain HTTP server answering every request with `status`.
async function answering(status: number): Promise<{ server: Server; port: number }> {
  const server = createHttpServer((_req, res) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end('{"error":"no"}');
  });
  return { server, port: await listen(server) };
}

describe("failures told so a person can act", () => {
  let s: Session;
  const servers: (Server | NetServer)[] = [];
  const held: Socket[] = [];
  let closedPort = 0;
  let silentPort = 0;
  const status = new Map<number, number>();

  beforeAll(async () => {
    s = await startSession({ mockModels: ["qwen2.5:7b"] });
    // A port nothing listens on.
    const gone = createNetServer();
    closedPort = await listen(gone);
    await new Promise((r) => gone.close(r));
    // Accepts and never answers.
    const silent = createNetServer((socket) => {
      held.push(socket);
    });
    silentPort = await listen(silent);
    servers.push(silent);
    for (const code of [401, 403, 404, 503]) {
      const { server, port } = await answering(code);
      servers.push(server);
      status.set(code, port);
    }
  }, 120_000);

  afterAll(async () => {
    for (const socket of held) socket.destroy();
    for (const server of servers) server.close();
    await s?.stop();
  });

  test("discovery against broken local servers: one line each, the original under 详情", async () => {
    const { page } = s;
    await s.signIn();
    await countPill(page, "0 个");
    await choose(page, "部署方式", "vLLM · OpenAI 兼容");
    const cases: [string, string, string][] = [
      [
        "refused",
        `http://127.0.0.1:${closedPort}/v1`,
        `无法连接 127.0.0.1:${closedPort}：vLLM 没有在运行？启动示例：vllm serve <model> --port 8000`,
      ],
      [
        "name not resolved",
        "http://veldrin-test.invalid:8000/v1",
        "找不到主机 veldrin-test.invalid：请检查服务地址的拼写；本机上的服务可写 127.0.0.1",
      ],
      [
        "TLS",
        `https://127.0.0.1:${status.get(404)}/v1`,
        `与 127.0.0.1:${status.get(404)} 的 TLS 握手失败：服务未启用 HTTPS 时请把地址改为 http://，使用自签名证书时请换成受信任的证书`,
      ],
      [
        "HTTP 401",
        `http://127.0.0.1:${status.get(401)}/v1`,
        `127.0.0.1:${status.get(401)} 拒绝了请求（HTTP 401）：API Key 无效或缺失，请在「API Key」中填写该服务要求的密钥`,
      ],
      [
        "HTTP 403",
        `http://127.0.0.1:${status.get(403)}/v1`,
        `127.0.0.1:${status.get(403)} 拒绝了请求（HTTP 403）：API Key 无效或缺失，请在「API Key」中填写该服务要求的密钥`,
      ],
      [
        "404 on the models path",
        `http://127.0.0.1:${status.get(404)}/v1`,
        `127.0.0.1:${status.get(404)} 上没有模型列表接口（HTTP 404）：请检查服务地址与部署方式，OpenAI 兼容服务的地址通常以 /v1 结尾`,
      ],
      [
        "5xx",
        `http://127.0.0.1:${status.get(503)}/v1`,
        `127.0.0.1:${status.get(503)} 内部出错（HTTP 503）：请查看该服务的日志，修复后重试`,
      ],
      // Last: it waits out the backend's 8 s listing limit.
      [
        "time-out",
        `http://127.0.0.1:${silentPort}/v1`,
        `连接 127.0.0.1:${silentPort} 超时：服务没有及时应答，请确认它已启动完毕、没有卡住，且地址和端口无误`,
      ],
    ];
    for (const [name, address, line] of cases) {
      await field(page, "服务地址").fill(address);
      await page.getByRole("button", { name: "检测", exact: true }).click();
      const shown = notice(page, line);
      await shown.waitFor({ timeout: 20_000 }).catch(async (err) => {
        throw new Error(`${name}: ${err}\npage reads:\n${await visibleText(page)}`);
      });
      expect(await visibleText(page), name).not.toMatch(ENGLISH);
      const more = page.getByRole("status").getByRole("button", { name: "详情" });
      await more.click();
      const detail = await page.locator(".top-toast__detail").textContent();
      expect(detail, name).toMatch(/^连接失败: .*"https?:\/\/|^本地服务返回 HTTP \d{3}$/);
      if (name === "refused") {
        await page.screenshot({ path: screenPath("problem-refused-details-light.png") });
        await page.getByRole("button", { name: "切换到暗色模式" }).click();
        await page.screenshot({ path: screenPath("problem-refused-details-dark.png") });
        await page.getByRole("button", { name: "切换到浅色模式" }).click();
        expect(detail).toMatch(/Couldn't connect|Failed to connect/);
      }
      await page.getByRole("button", { name: "关闭提示" }).click();
      await shown.waitFor({ state: "detached" });
    }
  });

  test("a detection that fails in this view says so, out of the success colour", async () => {
    const { page } = s;
    await choose(page, "部署方式", "Ollama · Ollama 原生");
    await field(page, "服务地址").fill(s.mockURL);
    await page.getByRole("button", { name: "检测", exact: true }).click();
    await notice(page, "已发现 1 个模型，请选择后保存").waitFor();
    // The server moves away: the chosen identifier stays, the saved model's detection fails.
    await field(page, "服务地址").fill(`http://127.0.0.1:${closedPort}`);
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await notice(
      page,
      `无法连接 127.0.0.1:${closedPort}：Ollama 没有在运行？启动示例：ollama run <model>`,
    ).waitFor();
    const line = page.getByText("✕ 检测未通过 · 草稿", { exact: true });
    await line.waitFor();
    const colours = await line.evaluate((el) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--app-success)";
      el.append(probe);
      const success = getComputedStyle(probe).color;
      probe.remove();
      return { line: getComputedStyle(el).color, success };
    });
    expect(colours.line).not.toBe(colours.success);
    expect(colours.line).not.toBe("rgb(4, 120, 87)"); // the deeper green the light theme uses for text
    await page.screenshot({ path: screenPath("detection-failed-light.png") });
    await page.getByRole("button", { name: "切换到暗色模式" }).click();
    await page.screenshot({ path: screenPath("detection-failed-dark.png") });
    await page.getByRole("button", { name: "切换到浅色模式" }).click();
  });

  test("the control plane's time-out, proxy error page and cut connection: a line that stays", async () => {
    const { page } = s;
    await page.clock.install();
    const refresh = page.getByRole("button", { name: "刷新列表" });
    const cases: [Record<string, unknown>, RegExp][] = [
      // Every request on the path fails until cleared: the relay chip's polling asks the same path, and a
      // fault for one request only could go to it instead of the refresh.
      [{ fail: "status:502", path: "/api/models" }, /^与服务端的连接中断/],
      [{ fail: "drop", path: "/api/models" }, /^与服务端的连接中断/],
      // The backend gives up after its 15 s.
      [{ fail: "hang", path: "/api/models" }, /^服务端 15 秒内没有应答/],
    ];
    for (const [faults, line] of cases) {
      await s.stack.faults(faults);
      await refresh.click();
      const shown = page.getByRole("status").getByText(line);
      await shown.waitFor({ timeout: 30_000 });
      expect(await visibleText(page)).not.toMatch(ENGLISH);
      // Far past the 3 s of a passing notice, it is still there.
      await page.clock.fastForward(60_000);
      expect(await shown.isVisible()).toBe(true);
      await page.getByRole("status").getByRole("button", { name: "详情" }).click();
      expect(await page.locator(".top-toast__detail").textContent()).toBe("网络或服务异常，请稍后重试");
      if (faults.fail === "status:502") {
        await page.screenshot({ path: screenPath("problem-control-plane-light.png") });
        await page.getByRole("button", { name: "切换到暗色模式" }).click();
        await page.screenshot({ path: screenPath("problem-control-plane-dark.png") });
        await page.getByRole("button", { name: "切换到浅色模式" }).click();
      }
      await page.getByRole("button", { name: "关闭提示" }).click();
      await page.clock.fastForward(1_000);
      await shown.waitFor({ state: "detached" });
      await s.stack.faults({});
    }
  });
});
