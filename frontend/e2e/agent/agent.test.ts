// The whole loop on one machine: the dev stack and veldrin-headless as real processes, the page's
// commands over the HTTP bridge, and the official OpenAI client on the relay's public endpoint.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { connect } from "node:net";
import OpenAI from "openai";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  type Agent,
  BridgeError,
  eventually,
  headlessBin,
  type Stack,
  start,
  startAgent,
  startStack,
  tempDir,
} from "../harness";

interface RelayStatus {
  relayStatus: string;
  reconnectCount: number;
}

interface ModelRecord {
  id: string;
  listingStatus: string;
  connectivity: string;
}

const errorText = (e: unknown) => (e instanceof BridgeError ? e.message : undefined);

describe("agent on the dev stack", () => {
  let stack: Stack;
  let agent: Agent;

  const openai = () =>
    new OpenAI({
      baseURL: stack.publicURL,
      apiKey: "unused-by-the-dev-relay",
      maxRetries: 0,
      timeout: 30_000,
    });

  async function setMockMode(fail: string) {
    const res = await fetch(`${stack.mockURL}/admin/mode`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ fail }),
    });
    expect(res.status, await res.text()).toBe(200);
  }

  // Streams one completion and returns the pieces and the finish reason.
  async function streamed(model: string) {
    const stream = await openai().chat.completions.create({
      model,
      stream: true,
      messages: [{ role: "user", content: "count for me" }],
    });
    const pieces: string[] = [];
    let finish: string | null = null;
    for await (const chunk of stream) {
      const choice = chunk.choices[0];
      if (!choice) continue;
      if (choice.delta?.content) pieces.push(choice.delta.content);
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    return { pieces, finish };
  }

  // What a failed OpenAI call carries: the service's error body, else its message.
  const failure = (e: unknown) =>
    JSON.stringify((e as { error?: unknown }).error ?? (e as Error | undefined)?.message);

  beforeAll(async () => {
    stack = await startStack({ mock: { models: ["mock-llama", "mock-qwen"], chunks: 12 } });
    agent = await startAgent(stack);
  });

  afterAll(async () => {
    await agent?.stop();
    await stack?.stop();
  });

  test("the bridge refuses calls without the token or from a foreign host", async () => {
    const { origin, token } = agent;
    const body = JSON.stringify([]);
    const none = await fetch(`${origin}/bridge/GetSessionStatus`, { method: "POST", body });
    expect(none.status).toBe(401);
    const wrong = await fetch(`${origin}/bridge/GetSessionStatus`, {
      method: "POST",
      body,
      headers: { Authorization: `Bearer ${token.replace(/./, (c) => (c === "a" ? "b" : "a"))}` },
    });
    expect(wrong.status).toBe(401);
    const unknown = await fetch(`${origin}/bridge/NoSuchMethod`, {
      method: "POST",
      body,
      headers: { Authorization: `Bearer ${token}` },
    });
    expect(unknown.status).toBe(404);
    const malformed = await fetch(`${origin}/bridge/GetModel`, {
      method: "POST",
      body: '{"id":1}',
      headers: { Authorization: `Bearer ${token}` },
    });
    expect(malformed.status).toBe(400);
    // fetch will not forge Host, so speak HTTP by hand.
    const reply = await new Promise<string>((resolve, reject) => {
      const sock = connect(Number(new URL(origin).port), "127.0.0.1", () => {
        sock.write(
          `POST /bridge/GetSessionStatus HTTP/1.1\r\nHost: attacker.example\r\nAuthorization: Bearer ${token}\r\n` +
            "Content-Length: 2\r\nConnection: close\r\n\r\n[]",
        );
      });
      let data = "";
      sock.on("data", (d) => {
        data += d;
      });
      sock.on("end", () => resolve(data));
      sock.on("error", reject);
    });
    expect(reply).toMatch(/^HTTP\/1\.1 421/);
    const page = await fetch(`${origin}/`);
    expect(page.status).toBe(200);
  });

  test("sign in, save, detect and publish a model, then answer through the public endpoint", async () => {
    const { call } = agent;
    const bad = await call("Login", "demo", "not-the-password").then(
      () => null,
      (e: unknown) => e,
    );
    expect(errorText(bad), "a wrong password is refused with a text").toBeTruthy();

    const login = await call<{ user: { username: string } }>("Login", "demo", stack.password);
    expect(login.user.username).toBe("demo");
    const status = await call<{ loggedIn: boolean }>("GetSessionStatus");
    expect(status.loggedIn).toBe(true);

    const found = await call<{ models: string[] }>("DiscoverProviderModels", {
      providerId: "ollama",
      url: stack.mockURL,
      apiKey: "",
    });
    expect(found.models).toEqual(["mock-llama", "mock-qwen"]);

    const saved = await call<ModelRecord>("SaveModelDraft", {
      id: "",
      name: "Mock Llama",
      modelId: "mock-llama",
      providerId: "ollama",
      url: stack.mockURL,
      apiKey: "",
    });
    expect(saved.id).toBeTruthy();
    expect(saved.listingStatus).toBe("draft");

    const detected = await call<{ debugPassed: boolean; message: string; model: ModelRecord }>(
      "DetectModel",
      {
        id: saved.id,
      },
    );
    expect(detected.debugPassed, detected.message).toBe(true);
    expect(detected.model.connectivity).toBe("online");

    const published = await call<ModelRecord>("PublishModel", saved.id);
    expect(published.listingStatus).toBe("published");

    await eventually(async () => (await call<RelayStatus>("RelayStatus")).relayStatus === "online", {
      what: "the relay to be online",
    });

    const models = await openai().models.list();
    expect(
      models.data.some((m) => m.id === "mock-llama"),
      JSON.stringify(models.data),
    ).toBe(true);

    const whole = await openai().chat.completions.create({
      model: "mock-llama",
      messages: [{ role: "user", content: "count for me" }],
    });
    const content = whole.choices[0]?.message.content ?? "";
    expect(content.length).toBeGreaterThan(0);
    expect(whole.choices[0]?.finish_reason).toBe("stop");

    const { pieces, finish } = await streamed("mock-llama");
    expect(pieces.length).toBe(12);
    expect(pieces.join(""), "streamed pieces arrive whole and in order").toBe(content);
    expect(finish).toBe("stop");
  });

  test("a draft of a published model's identifier at a dead address leaves its public traffic alone", async () => {
    const { call } = agent;
    const draft = await call<ModelRecord>("SaveModelDraft", {
      id: "",
      name: "Mock Llama elsewhere",
      modelId: "mock-llama",
      providerId: "ollama",
      url: "http://127.0.0.1:9",
      apiKey: "",
    });
    expect(draft.listingStatus).toBe("draft");
    try {
      // Everything the page does with a draft: detect it (nothing listens there), list, open it.
      const detected = await call<{ debugPassed: boolean }>("DetectModel", { id: draft.id });
      expect(detected.debugPassed).toBe(false);
      await call("ListModels");
      await call("GetModel", draft.id);

      const whole = await openai().chat.completions.create({
        model: "mock-llama",
        messages: [{ role: "user", content: "count for me" }],
      });
      expect(whole.choices[0]?.message.content?.length ?? 0).toBeGreaterThan(0);
      const { pieces } = await streamed("mock-llama");
      expect(pieces.length).toBe(12);
    } finally {
      await call("DeleteModel", draft.id);
    }
  });

  test("a published model without a route on this agent answers MODEL_ROUTE_NOT_FOUND", async () => {
    // Saved and published straight at the control plane, so the agent never learns its route.
    const { models } = await stack.api<{ models: { id: string; modelId: string; agentId: string }[] }>(
      "GET",
      "/api/models",
    );
    const agentId = models.find((m) => m.modelId === "mock-llama")?.agentId;
    expect(agentId).toBeTruthy();
    const created = await stack.api<{ id: string }>("POST", "/api/models", {
      agentId,
      apiKeyRef: "",
      baseURL: stack.mockURL,
      id: "",
      modelId: "ghost-model",
      name: "Ghost",
      providerId: "ollama",
    });
    expect(created.id, JSON.stringify(created)).toBeTruthy();
    const ghost = encodeURIComponent(created.id);
    await stack.api("POST", `/api/models/${ghost}/detect-result`, { message: "", ok: true });
    await stack.api("POST", `/api/models/${ghost}/publish`, {});

    const err = await openai()
      .chat.completions.create({ model: "ghost-model", messages: [{ role: "user", content: "hi" }] })
      .then(
        () => null,
        (e: unknown) => e,
      );
    expect(err, "the request fails").toBeTruthy();
    expect(failure(err)).toMatch(/MODEL_ROUTE_NOT_FOUND/);
  });

  test("the local server dropping the stream mid-way gives STREAM_FAILED", async () => {
    await setMockMode("drop");
    try {
      const got = await streamed("mock-llama").then(
        (r) => JSON.stringify(r),
        (e: unknown) => failure(e),
      );
      expect(got).toMatch(/STREAM_FAILED/);
    } finally {
      await setMockMode("none");
    }
  });

  test("killing and restarting the relay: the agent reconnects and serves again", async () => {
    const { call } = agent;
    const before = (await call<RelayStatus>("RelayStatus")).reconnectCount;
    await stack.restartRelay("SIGKILL");
    await eventually(async () => (await call<RelayStatus>("RelayStatus")).reconnectCount > before, {
      what: "the agent to reconnect",
      timeoutMs: 45_000,
    });
    const { pieces, finish } = await eventually(() => streamed("mock-llama"), {
      what: "an answer after reconnecting",
      timeoutMs: 45_000,
    });
    expect(pieces.length).toBe(12);
    expect(finish).toBe("stop");
  });

  test("signing out keeps serving", async () => {
    const { call } = agent;
    await call("Logout");
    expect((await call<{ loggedIn: boolean }>("GetSessionStatus")).loggedIn).toBe(false);
    const expired = await call("ListModels").then(() => null, errorText);
    expect(expired).toBe("登录已过期，请重新登录");
    const { pieces } = await streamed("mock-llama");
    expect(pieces.length).toBe(12);
  });

  test("SIGTERM stops the agent cleanly while the relay is connected", async () => {
    const exited = await agent.stop("SIGTERM");
    expect(exited, agent.proc.output).toEqual({ code: 0, signal: null });
  });
});

describe("agent start-up", () => {
  const env = (home: string, extra: Record<string, string> = {}) => ({
    ...process.env,
    XDG_CONFIG_HOME: home,
    VELDRIN_CONTROL_PLANE_URL: "http://127.0.0.1:9",
    VELDRIN_RELAY_GRPC_ADDR: "127.0.0.1:9",
    VELDRIN_BRIDGE_TOKEN: "",
    ...extra,
  });

  test("a SIGTERM that arrives before the agent listens still stops it", async () => {
    const home = tempDir();
    try {
      // Spawned by hand: the signal has to go out while the agent is still starting, so nothing here
      // may wait on its output first.
      const child = spawn(headlessBin, ["--listen", "127.0.0.1:0"], {
        env: env(home.dir),
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      child.stdout.on("data", (d) => {
        out += d;
      });
      const exited = new Promise((res) => child.once("exit", (code, signal) => res({ code, signal })));
      const hung = setTimeout(() => child.kill("SIGKILL"), 15_000);
      // The moment the agent blocks SIGTERM to wait for it, well before it listens.
      const blocked = () => {
        try {
          const m = /SigBlk:\s*([0-9a-f]+)/.exec(readFileSync(`/proc/${child.pid}/status`, "utf8"));
          return !!m && (BigInt(`0x${m[1]}`) & (1n << 14n)) !== 0n;
        } catch {
          return false;
        }
      };
      const end = Date.now() + 10_000;
      while (!blocked() && Date.now() < end) {
        // spin: the window is short
      }
      child.kill("SIGTERM");
      expect(await exited, out).toEqual({ code: 0, signal: null });
      clearTimeout(hung);
    } finally {
      home.remove();
    }
  });

  test("a bridge token set shorter than 32 characters is refused at start", async () => {
    const home = tempDir();
    try {
      const err = await start(headlessBin, ["--listen", "127.0.0.1:0"], {
        env: env(home.dir, { VELDRIN_BRIDGE_TOKEN: "short-token" }),
        patterns: [/^never$/],
      }).then(
        () => new Error("it started"),
        (e: Error) => e,
      );
      expect(err.message).toMatch(/exited \(2\)/);
      expect(err.message).toMatch(/Error: VELDRIN_BRIDGE_TOKEN must be at least 32 characters long/);
      expect(err.message).not.toMatch(/short-token/);
    } finally {
      home.remove();
    }
  });
});
