import { describe, expect, it } from "vitest";
import type { RelayView } from "../bridge/appService";
import { foldRelayState } from "../bridge/appService";
import { chipText, connectedFor, heartbeatText, relayButtons, relayProblem } from "./relay-view";

function view(over: Partial<RelayView> = {}): RelayView {
  return {
    relayStatus: "online",
    reconnectCount: 0,
    publishedModelCount: 0,
    activeInferenceCount: 0,
    lastError: "",
    ...over,
  };
}

describe("relay chip", () => {
  it.each([
    ["online", "中继在线"],
    ["connecting", "中继连接中"],
    ["degraded", "中继异常"],
    ["offline", "中继离线"],
    ["", "中继离线"],
    ["ONLINE", "中继离线"],
    [undefined, "中继离线"],
  ])("the relay state %j reads %s", (raw, text) => {
    expect(chipText(foldRelayState(raw))).toBe(text);
  });

  it("tells the time since the connection started, and nothing while offline or without a start", () => {
    const now = new Date("2026-03-01T10:00:00Z");
    const cases: [Partial<RelayView>, string][] = [
      [{ connectedAt: "2026-03-01T09:59:53.123456789Z" }, "6 秒"],
      [{ connectedAt: "2026-03-01T09:57:55Z" }, "2 分 5 秒"],
      [{ connectedAt: "2026-03-01T07:30:00+00:00" }, "2 小时 30 分"],
      // A clock ahead of ours: not a negative time.
      [{ connectedAt: "2026-03-01T10:00:09Z" }, "0 秒"],
      [{ connectedAt: "2026-03-01T09:00:00Z", relayStatus: "offline" }, "—"],
      [{}, "—"],
      [{ connectedAt: "yesterday" }, "—"],
    ];
    for (const [over, text] of cases) expect(connectedFor(view(over), now), JSON.stringify(over)).toBe(text);
  });

  it("shows the last heartbeat as a local clock time", () => {
    const at = new Date(2026, 2, 1, 8, 5, 9);
    expect(heartbeatText(view({ lastHeartbeatAt: at.toISOString() }))).toBe("08:05:09");
    expect(heartbeatText(view())).toBe("—");
  });

  it("offers connect unless online, and disconnect unless offline", () => {
    expect(relayButtons(view({ relayStatus: "online" }))).toEqual({ connect: false, disconnect: true });
    expect(relayButtons(view({ relayStatus: "offline" }))).toEqual({ connect: true, disconnect: false });
    expect(relayButtons(view({ relayStatus: "connecting" }))).toEqual({ connect: true, disconnect: true });
    expect(relayButtons(view({ relayStatus: "degraded" }))).toEqual({ connect: true, disconnect: true });
    expect(relayButtons(null)).toEqual({ connect: true, disconnect: false });
  });

  it("words the relay's failures, keeping the original for 详情", () => {
    const cases: [string, string | null][] = [
      [
        "relay 握手失败: SERVICE_UNAVAILABLE: relay 暂停服务",
        "中继服务拒绝了本机的连接（服务暂不可用），将自动重试",
      ],
      [
        "读取 hello_ack 失败: failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:9: Connection refused",
        "无法连接中继服务：请确认网络畅通、服务端在运行；将按 1、2、5、10、30 秒的间隔自动重连",
      ],
      ["relay 流已关闭", "与中继服务的连接中断，将自动重连"],
    ];
    for (const [raw, text] of cases) expect(relayProblem(raw)).toEqual({ text, detail: raw });
    // Words it has no better line for stay as they are, with nothing under 详情.
    expect(relayProblem("relay 消息过大")).toEqual({ text: "relay 消息过大", detail: "" });
    expect(relayProblem("")).toBeNull();
  });
});
