import { beforeEach, describe, expect, it, vi } from "vitest";

const call = vi.fn();
vi.mock("./call", () => ({ call: (method: string, args: unknown[]) => call(method, args) }));

const { appService } = await import("./appService");

const fullModel = {
  id: "m1",
  name: "Qwen",
  modelId: "qwen2.5:7b",
  providerId: "ollama",
  provider: "Ollama",
  url: "http://127.0.0.1:11434",
  apiKeyMasked: "sk-****",
  connectivity: "online",
  listingStatus: "published",
  debugPassed: true,
  relayStatus: "online",
  ownerUserId: "u1",
  agentId: "a1",
  publicEndpoint: "http://relay/v1",
  updatedAt: "2026-01-02T03:04:05.123456789+08:00",
};

beforeEach(() => call.mockReset());

describe("model view folding", () => {
  it.each([
    ["offline", "offline"],
    ["online", "online"],
    ["", "online"],
    ["unknown", "online"],
    ["Offline", "online"],
    [undefined, "online"],
  ])("connectivity %j reads %s", async (value, want) => {
    call.mockResolvedValue({ ...fullModel, connectivity: value });
    expect((await appService.getModel("m1")).connectivity).toBe(want);
  });

  it.each([
    ["published", "published"],
    ["delisted", "delisted"],
    ["draft", "draft"],
    ["", "draft"],
    ["PUBLISHED", "draft"],
    ["archived", "draft"],
    [undefined, "draft"],
  ])("listingStatus %j reads %s", async (value, want) => {
    call.mockResolvedValue({ ...fullModel, listingStatus: value });
    expect((await appService.getModel("m1")).listingStatus).toBe(want);
  });

  it.each([
    ["connecting", "connecting"],
    ["online", "online"],
    ["degraded", "degraded"],
    ["offline", "offline"],
    ["", "offline"],
    ["reconnecting", "offline"],
    [undefined, "offline"],
  ])("relayStatus %j reads %s", async (value, want) => {
    call.mockResolvedValue({ ...fullModel, relayStatus: value });
    expect((await appService.getModel("m1")).relayStatus).toBe(want);
  });

  it("copies the other fields as sent and keeps times as text", async () => {
    call.mockResolvedValue(fullModel);
    const view = await appService.getModel("m1");
    expect(call).toHaveBeenCalledWith("GetModel", ["m1"]);
    expect(view).toEqual(fullModel);
    expect("lastRelayHeartbeatAt" in view).toBe(false);
  });

  it("a missing updatedAt becomes '' and a present heartbeat stays; non-text times become text", async () => {
    const { updatedAt: _, ...noTime } = fullModel;
    call.mockResolvedValue([
      noTime,
      { ...fullModel, lastRelayHeartbeatAt: "2026-01-01T00:00:00Z" },
      { ...fullModel, updatedAt: 1700000000, lastRelayHeartbeatAt: null },
    ]);
    const [a, b, c] = await appService.listModels();
    expect(a?.updatedAt).toBe("");
    expect(a && "lastRelayHeartbeatAt" in a).toBe(false);
    expect(b?.lastRelayHeartbeatAt).toBe("2026-01-01T00:00:00Z");
    expect(c?.updatedAt).toBe("1700000000");
    expect(c && "lastRelayHeartbeatAt" in c).toBe(false);
  });

  it("listModels keeps the backend's order", async () => {
    call.mockResolvedValue([
      { ...fullModel, id: "b" },
      { ...fullModel, id: "a" },
    ]);
    expect((await appService.listModels()).map((m) => m.id)).toEqual(["b", "a"]);
    expect(call).toHaveBeenCalledWith("ListModels", []);
  });
});

describe("records sent", () => {
  it("a draft without id or apiKey is sent with '' in those fields", async () => {
    call.mockResolvedValue(fullModel);
    await appService.saveModelDraft({ name: " n ", modelId: "m", providerId: "ollama", url: "u" });
    expect(call).toHaveBeenCalledWith("SaveModelDraft", [
      { id: "", name: " n ", modelId: "m", providerId: "ollama", url: "u", apiKey: "" },
    ]);
  });

  it("detectModel with only an id leaves out the payload key", async () => {
    call.mockResolvedValue({ debugPassed: false, connectivity: "offline", message: "x" });
    await appService.detectModel("m1");
    const input = (call.mock.calls[0]?.[1] as unknown[] | undefined)?.[0];
    expect(input).toEqual({ id: "m1" });
    expect(Object.keys(input as object)).toEqual(["id"]);
  });

  it("detectModel with a draft sends it as payload, and with neither sends id ''", async () => {
    call.mockResolvedValue({ debugPassed: true, connectivity: "online", message: "" });
    await appService.detectModel(undefined, {
      id: "m1",
      name: "n",
      modelId: "m",
      providerId: "vllm",
      url: "u",
      apiKey: "k",
    });
    await appService.detectModel();
    expect(call.mock.calls[0]?.[1]).toEqual([
      { id: "", payload: { id: "m1", name: "n", modelId: "m", providerId: "vllm", url: "u", apiKey: "k" } },
    ]);
    expect(call.mock.calls[1]?.[1]).toEqual([{ id: "" }]);
  });

  it("login sends both texts as given; discovery defaults apiKey to ''", async () => {
    call.mockResolvedValue({});
    await appService.login("  demo ", " pw ");
    await appService.discoverProviderModels("ollama", "http://x");
    expect(call.mock.calls[0]).toEqual(["Login", ["  demo ", " pw "]]);
    expect(call.mock.calls[1]).toEqual([
      "DiscoverProviderModels",
      [{ providerId: "ollama", url: "http://x", apiKey: "" }],
    ]);
  });

  it.each([
    ["logout", "Logout"],
    ["connectRelay", "ConnectRelay"],
    ["disconnectRelay", "DisconnectRelay"],
  ] as const)("%s calls %s with no arguments and yields nothing", async (op, method) => {
    call.mockResolvedValue(null);
    await expect(appService[op]()).resolves.toBeUndefined();
    expect(call).toHaveBeenCalledWith(method, []);
  });

  it.each([
    ["publishModel", "PublishModel"],
    ["delistModel", "DelistModel"],
  ] as const)("%s sends the id and folds the model", async (op, method) => {
    call.mockResolvedValue({ ...fullModel, listingStatus: "weird" });
    expect((await appService[op]("m9")).listingStatus).toBe("draft");
    expect(call).toHaveBeenCalledWith(method, ["m9"]);
  });

  it("deleteModel sends the id", async () => {
    call.mockResolvedValue(null);
    await appService.deleteModel("m9");
    expect(call).toHaveBeenCalledWith("DeleteModel", ["m9"]);
  });
});

describe("results", () => {
  it("discovery with missing or null models yields [] and keeps the message", async () => {
    call.mockResolvedValueOnce({ message: "没有模型" }).mockResolvedValueOnce({ models: null, message: "" });
    call.mockResolvedValueOnce({ models: ["b", "a"], message: "" });
    expect(await appService.discoverProviderModels("x", "u", "k")).toEqual({
      models: [],
      message: "没有模型",
    });
    expect((await appService.discoverProviderModels("x", "u")).models).toEqual([]);
    expect((await appService.discoverProviderModels("x", "u")).models).toEqual(["b", "a"]);
  });

  it("detection without model yields no model view; with one, a folded view", async () => {
    call.mockResolvedValueOnce({ debugPassed: false, connectivity: "", message: "连接失败" });
    const bare = await appService.detectModel("m1");
    expect(bare).toEqual({ debugPassed: false, connectivity: "online", message: "连接失败" });
    expect("model" in bare).toBe(false);

    call.mockResolvedValueOnce({
      debugPassed: false,
      connectivity: "offline",
      message: "",
      model: { ...fullModel, relayStatus: "?" },
    });
    const withModel = await appService.detectModel("m1");
    expect(withModel.connectivity).toBe("offline");
    expect(withModel.model?.relayStatus).toBe("offline");
  });

  it("session status and login result turn missing times into ''", async () => {
    call.mockResolvedValueOnce({ loggedIn: false, username: "" });
    expect(await appService.getSessionStatus()).toEqual({ loggedIn: false, username: "", expiresAt: "" });
    call.mockResolvedValueOnce({
      accessToken: "tok",
      user: { id: "u1", username: "demo", displayName: "Demo" },
      expiresAt: "2026-01-01T00:00:00Z",
    });
    expect(await appService.login("demo", "pw")).toEqual({
      accessToken: "tok",
      user: { id: "u1", username: "demo", displayName: "Demo" },
      expiresAt: "2026-01-01T00:00:00Z",
    });
    call.mockResolvedValueOnce({ accessToken: "t", user: { id: "u", username: "d", displayName: "" } });
    expect((await appService.login("d", "p")).expiresAt).toBe("");
  });

  it("relay view folds the state and leaves absent times absent", async () => {
    call.mockResolvedValue({
      relayStatus: "weird",
      reconnectCount: 2,
      connectedAt: "2026-01-01T00:00:00Z",
      publishedModelCount: 1,
      activeInferenceCount: 0,
      lastError: "",
    });
    const view = await appService.relayStatus();
    expect(view).toEqual({
      relayStatus: "offline",
      connectedAt: "2026-01-01T00:00:00Z",
      reconnectCount: 2,
      publishedModelCount: 1,
      activeInferenceCount: 0,
      lastError: "",
    });
    expect("lastHeartbeatAt" in view).toBe(false);
    expect(call).toHaveBeenCalledWith("RelayStatus", []);
  });

  it("relayActivity reads one entry per model and leaves an absent time absent", async () => {
    const entry = {
      modelId: "llama3",
      requests: 3,
      failures: 1,
      inFlight: 0,
      lastRequestAt: "2026-06-01T12:00:02Z",
      lastError: "PROVIDER_ERROR: 本地模型返回 HTTP 503",
      chunks: 2,
    };
    const { lastRequestAt: _, ...fresh } = { ...entry, modelId: "qwen2", requests: 0, inFlight: 1 };
    call.mockResolvedValueOnce([entry, fresh]).mockResolvedValueOnce(null);
    const list = await appService.relayActivity();
    expect(call).toHaveBeenCalledWith("RelayActivity", []);
    expect(list).toEqual([entry, fresh]);
    expect(list[1] && "lastRequestAt" in list[1]).toBe(false);
    expect(await appService.relayActivity()).toEqual([]);
  });

  // Every member is checked against the record's generated shape: a value of the wrong type reads
  // as its kind's empty value instead of travelling on as something the type does not say.
  it.each([
    ["a number for a text", { id: 7 }, "id", ""],
    ["null for a text", { name: null }, "name", ""],
    ["a text for a flag", { debugPassed: "yes" }, "debugPassed", false],
    ["an object for a text", { publicEndpoint: { url: "x" } }, "publicEndpoint", ""],
  ])("model view: %s", async (_, patch, key, want) => {
    call.mockResolvedValue({ ...fullModel, ...patch });
    const view = (await appService.getModel("m1")) as unknown as Record<string, unknown>;
    expect(view[key]).toStrictEqual(want);
  });

  it("checked reads elsewhere: counts, lists, nested records and non-objects", async () => {
    call.mockResolvedValueOnce({
      relayStatus: "online",
      reconnectCount: "2",
      activeInferenceCount: Number.NaN,
    });
    const relay = await appService.relayStatus();
    expect(relay.reconnectCount).toBe(0);
    expect(relay.activeInferenceCount).toBe(0);
    expect(relay.lastError).toBe("");

    call.mockResolvedValueOnce({ models: ["a", 1, null, "b"], message: 5 });
    expect(await appService.discoverProviderModels("x", "u")).toEqual({ models: ["a", "b"], message: "" });

    call.mockResolvedValueOnce({ accessToken: "t", user: "not a record" });
    expect(await appService.login("d", "p")).toEqual({
      accessToken: "t",
      user: { id: "", username: "", displayName: "" },
      expiresAt: "",
    });

    call.mockResolvedValueOnce("not a record");
    expect(await appService.getSessionStatus()).toEqual({ loggedIn: false, username: "", expiresAt: "" });
    call.mockResolvedValueOnce([fullModel]);
    const [listed] = await appService.listModels();
    expect(listed).toEqual(fullModel);
  });

  it("failures pass through unchanged", async () => {
    const err = new Error("boom");
    call.mockRejectedValueOnce("登录已过期，请重新登录").mockRejectedValueOnce(err);
    await expect(appService.listModels()).rejects.toBe("登录已过期，请重新登录");
    await expect(appService.getSessionStatus()).rejects.toBe(err);
  });
});
