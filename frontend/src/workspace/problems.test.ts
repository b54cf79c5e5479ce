import { describe, expect, test } from "vitest";
import { explainProblem } from "./problems";

// The backend's texts as they reach the page (discovery and detection messages, control-plane failures).
const refusedRaw =
  'Get "http://127.0.0.1:8000/v1/models": Failed to connect to 127.0.0.1 port 8000 after 0 ms: Couldn\'t connect to server';

describe("transport failures in one line that names the address and what to do", () => {
  test.each<[string, string, { address?: string; providerId?: string }, string]>([
    [
      "refused, with the provider's start example",
      `连接失败: ${refusedRaw}`,
      { providerId: "vllm" },
      "无法连接 127.0.0.1:8000：vLLM 没有在运行？启动示例：vllm serve <model> --port 8000",
    ],
    [
      "time-out",
      '连接失败: Get "http://10.0.0.9:11434/api/tags": Operation timed out after 8001 milliseconds with 0 bytes received',
      {},
      "连接 10.0.0.9:11434 超时：服务没有及时应答，请确认它已启动完毕、没有卡住，且地址和端口无误",
    ],
    [
      "name not resolved",
      '连接失败: Get "http://gpu-box.invalid:8000/v1/models": Could not resolve host: gpu-box.invalid',
      {},
      "找不到主机 gpu-box.invalid：请检查服务地址的拼写；本机上的服务可写 127.0.0.1",
    ],
    [
      "TLS",
      '连接失败: Get "https://127.0.0.1:8443/v1/models": error:0A00010B:SSL routines::wrong version number',
      {},
      "与 127.0.0.1:8443 的 TLS 握手失败：服务未启用 HTTPS 时请把地址改为 http://，使用自签名证书时请换成受信任的证书",
    ],
    [
      "a cut connection",
      '连接失败: Get "http://127.0.0.1:1234/v1/models": Recv failure: Connection reset by peer',
      {},
      "127.0.0.1:1234 中断了连接：请确认该地址上运行的是模型服务，稍后重试",
    ],
    [
      "HTTP 401, with the address from the form",
      "本地服务返回 HTTP 401",
      { address: " http://127.0.0.1:8000/v1 " },
      "127.0.0.1:8000 拒绝了请求（HTTP 401）：API Key 无效或缺失，请在「API Key」中填写该服务要求的密钥",
    ],
    [
      "HTTP 403",
      "本地服务返回 HTTP 403",
      { address: "https://models.example.com/v1" },
      "models.example.com 拒绝了请求（HTTP 403）：API Key 无效或缺失，请在「API Key」中填写该服务要求的密钥",
    ],
    [
      "404 on the models path",
      "本地服务返回 HTTP 404",
      { address: "http://127.0.0.1:8080" },
      "127.0.0.1:8080 上没有模型列表接口（HTTP 404）：请检查服务地址与部署方式，OpenAI 兼容服务的地址通常以 /v1 结尾",
    ],
    [
      "5xx",
      "本地服务返回 HTTP 502",
      { address: "http://127.0.0.1:8080/v1" },
      "127.0.0.1:8080 内部出错（HTTP 502）：请查看该服务的日志，修复后重试",
    ],
  ])("%s", (_name, raw, ctx, text) => {
    const problem = explainProblem(raw, ctx);
    expect(problem).toEqual({ text, detail: raw });
    // Nothing of curl's English survives outside the detail.
    expect(problem?.text).not.toMatch(/connect|timed out|resolve|SSL|reset/i);
  });

  test("the control plane's catch-all failure tells a time-out from a broken answer by its duration", () => {
    const raw = "网络或服务异常，请稍后重试";
    expect(explainProblem(raw, { elapsedMs: 15_020 })?.text).toMatch(/^服务端 15 秒内没有应答/);
    expect(explainProblem(raw, { elapsedMs: 40 })?.text).toMatch(/^与服务端的连接中断/);
    expect(explainProblem(raw)?.detail).toBe(raw);
  });

  test.each([
    "未发现可用模型",
    "未在本地服务中找到模型 qwen2.5:7b",
    "资源冲突，请刷新后重试",
    "登录已过期，请重新登录",
    "本地服务返回 HTTP 418",
  ])("a text a person can already act on stays as it is: %s", (raw) => {
    expect(explainProblem(raw, { address: "http://127.0.0.1:1" })).toBeNull();
  });
});
