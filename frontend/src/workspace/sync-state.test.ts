import { describe, expect, it } from "vitest";
import type { RelayActivityView } from "../bridge/appService";
import { activityOf, initialState, setActivity, syncFailed, syncSucceeded } from "./workspace-state";

function entry(over: Partial<RelayActivityView>): RelayActivityView {
  return { modelId: "m", requests: 0, failures: 0, inFlight: 0, lastError: "", chunks: 0, ...over };
}

describe("the list's hold on the service", () => {
  it("a failed load marks the list out of date, except for an ended session; a good load clears it", () => {
    const synced = syncSucceeded(initialState(), 1_000);
    expect(synced).toMatchObject({ syncFailed: false, lastSyncAt: 1_000 });
    const cases: [string, boolean][] = [
      ["网络或服务异常，请稍后重试", true],
      ["请求失败（HTTP 502）", true],
      ["无法连接到 Veldrin 后台服务，请确认它仍在运行。", true],
      ["登录已过期，请重新登录", false],
      ["用户名或密码错误，或登录已过期", false],
    ];
    for (const [text, failed] of cases) {
      const after = syncFailed(synced, text);
      expect(after.syncFailed, text).toBe(failed);
      // The time of the last good load stays for the banner.
      expect(after.lastSyncAt).toBe(1_000);
    }
    expect(syncSucceeded(syncFailed(synced, "x"), 2_000)).toMatchObject({
      syncFailed: false,
      lastSyncAt: 2_000,
    });
  });

  it("finds a model's traffic by exact identifier, and none before its first finished request", () => {
    const s = setActivity(initialState(), [
      entry({ modelId: "qwen2.5:7b", requests: 3, failures: 1 }),
      entry({ modelId: "llama3", requests: 0, inFlight: 1 }),
    ]);
    expect(activityOf(s, "qwen2.5:7b")?.requests).toBe(3);
    expect(activityOf(s, "QWEN2.5:7b")).toBeNull();
    expect(activityOf(s, "llama3")).toBeNull();
    expect(activityOf(s, "other")).toBeNull();
  });
});
