import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RelayView } from "../bridge/appService";
import { RelayChip } from "./relay-chip";

const service = vi.hoisted(() => ({
  relayStatus: vi.fn(),
  connectRelay: vi.fn(),
  disconnectRelay: vi.fn(),
}));
vi.mock("../bridge/appService", () => ({ appService: service }));

function view(over: Partial<RelayView> = {}): RelayView {
  return {
    relayStatus: "online",
    reconnectCount: 2,
    publishedModelCount: 1,
    activeInferenceCount: 1,
    lastError: "",
    ...over,
  };
}

async function flush() {
  await act(async () => {});
}

describe("relay chip", () => {
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.resetAllMocks();
  });

  it("is a status named 中继状态 that follows the polled state", async () => {
    service.relayStatus.mockResolvedValue(view());
    render(<RelayChip />);
    await flush();
    const chip = screen.getByRole("status", { name: "中继状态" });
    expect(chip).toHaveTextContent("中继在线");
    service.relayStatus.mockResolvedValue(view({ relayStatus: "degraded" }));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(chip).toHaveTextContent("中继异常");
    expect(service.relayStatus).toHaveBeenCalledTimes(2);
  });

  it("opens the details, keeps the focus inside, and gives it back to the chip on Escape", async () => {
    service.relayStatus.mockResolvedValue(
      view({ lastError: "relay 握手失败: SERVICE_UNAVAILABLE: relay 暂停服务", relayStatus: "connecting" }),
    );
    render(<RelayChip />);
    await flush();
    const face = within(screen.getByRole("status", { name: "中继状态" })).getByRole("button");
    face.focus();
    fireEvent.click(face);
    const dialog = screen.getByRole("dialog", { name: "中继详情" });
    expect(dialog).toHaveTextContent("重连次数2");
    expect(dialog).toHaveTextContent("处理中1");
    expect(dialog).toHaveTextContent("中继服务拒绝了本机的连接（服务暂不可用），将自动重试");
    // The agent's own words only under 详情.
    expect(dialog).not.toHaveTextContent("SERVICE_UNAVAILABLE");
    fireEvent.click(within(dialog).getByRole("button", { name: "详情" }));
    expect(dialog).toHaveTextContent("SERVICE_UNAVAILABLE: relay 暂停服务");
    expect(dialog.contains(document.activeElement)).toBe(true);
    face.focus();
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement as Element, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(face);
  });

  it("disconnect is busy while its call runs, then the state is asked at once", async () => {
    service.relayStatus.mockResolvedValue(view());
    let release!: () => void;
    service.disconnectRelay.mockReturnValue(new Promise<void>((r) => (release = r)));
    render(<RelayChip />);
    await flush();
    fireEvent.click(within(screen.getByRole("status")).getByRole("button"));
    const dialog = screen.getByRole("dialog");
    const connect = within(dialog).getByRole("button", { name: "连接中继" });
    const disconnect = within(dialog).getByRole("button", { name: "断开中继" });
    expect(connect).toBeDisabled();
    expect(disconnect).toBeEnabled();
    fireEvent.click(disconnect);
    expect(disconnect).toHaveAttribute("aria-busy", "true");
    fireEvent.click(disconnect);
    expect(service.disconnectRelay).toHaveBeenCalledTimes(1);
    service.relayStatus.mockResolvedValue(view({ relayStatus: "offline" }));
    const asked = service.relayStatus.mock.calls.length;
    release();
    await flush();
    expect(service.relayStatus.mock.calls.length).toBe(asked + 1);
    expect(screen.getByRole("status")).toHaveTextContent("中继离线");
    expect(connect).toBeEnabled();
    expect(disconnect).toBeDisabled();
  });

  it("a refused connect shows its reason as the last error", async () => {
    service.relayStatus.mockResolvedValue(view({ relayStatus: "offline" }));
    service.connectRelay.mockRejectedValue("relay 消息过大");
    render(<RelayChip />);
    await flush();
    fireEvent.click(within(screen.getByRole("status")).getByRole("button"));
    fireEvent.click(screen.getByRole("button", { name: "连接中继" }));
    await flush();
    expect(screen.getByRole("dialog")).toHaveTextContent("最近错误relay 消息过大");
  });
});
