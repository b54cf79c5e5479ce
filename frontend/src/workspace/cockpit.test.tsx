// The workspace as a cockpit: traffic per model, the public address and call, the service out of
// reach, and the agent's warnings about its state files.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { RelayActivityView } from "../bridge/appService";
import { model } from "./test-fixtures";
import { Workspace } from "./workspace";

const service = vi.hoisted(() => ({
  listModels: vi.fn(),
  getModel: vi.fn(),
  relayActivity: vi.fn(),
  stateWarnings: vi.fn(),
}));
vi.mock("../bridge/appService", () => ({ appService: service }));

const published = model({
  id: "p1",
  name: "Qwen Pub",
  modelId: "qwen2.5:7b",
  listingStatus: "published",
  debugPassed: true,
  publicEndpoint: "https://relay.example.com/v1",
});
const draft = model({ id: "d1", name: "Llama Draft", modelId: "llama3.1:8b" });

function traffic(over: Partial<RelayActivityView>): RelayActivityView {
  return { modelId: "qwen2.5:7b", requests: 0, failures: 0, inFlight: 0, lastError: "", chunks: 0, ...over };
}

async function settle() {
  await act(async () => {});
}

function rowOf(name: string) {
  const li = screen.getByRole("button", { name: `删除 ${name}` }).closest("li");
  if (!li) throw new Error(`no row for ${name}`);
  return li;
}

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  for (const fn of Object.values(service)) fn.mockReset();
  service.listModels.mockResolvedValue([published, draft]);
  service.relayActivity.mockResolvedValue([]);
  service.stateWarnings.mockResolvedValue([]);
  setVisibility("visible");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("traffic per model", () => {
  test("rows with traffic count forwards and failures; the editor adds the last request's time", async () => {
    render(<Workspace />);
    await settle();
    expect(within(rowOf("Qwen Pub")).queryByText(/转发/)).toBeNull();
    const at = new Date(2026, 0, 2, 9, 8, 7);
    service.relayActivity.mockResolvedValue([
      traffic({ requests: 4, failures: 1, lastRequestAt: at.toISOString() }),
      traffic({ modelId: "llama3.1:8b", requests: 2 }),
    ]);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(within(rowOf("Qwen Pub")).getByText("转发 4 次")).toBeInTheDocument();
    expect(within(rowOf("Qwen Pub")).getByText("失败 1 次")).toBeInTheDocument();
    expect(within(rowOf("Llama Draft")).getByText("转发 2 次")).toBeInTheDocument();
    expect(within(rowOf("Llama Draft")).queryByText(/失败/)).toBeNull();
    const editor = screen.getByRole("region", { name: "模型发布" });
    expect(within(editor).getByText("转发 4 次")).toBeInTheDocument();
    expect(within(editor).getByText("最近请求 09:08:07")).toBeInTheDocument();
  });

  test("asks every 2 s only while visible, and stops once the workspace is gone", async () => {
    const { unmount } = render(<Workspace />);
    await settle();
    expect(service.relayActivity).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(service.relayActivity).toHaveBeenCalledTimes(3);
    setVisibility("hidden");
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(service.relayActivity).toHaveBeenCalledTimes(3);
    setVisibility("visible");
    await settle();
    expect(service.relayActivity).toHaveBeenCalledTimes(4);
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(service.relayActivity).toHaveBeenCalledTimes(4);
  });
});

describe("a published model's public address", () => {
  test("shows the address and a ready call; a draft shows neither", async () => {
    render(<Workspace />);
    await settle();
    const editor = screen.getByRole("region", { name: "模型发布" });
    expect(within(editor).getByText("公网地址")).toBeInTheDocument();
    expect(within(editor).getByText("https://relay.example.com/v1")).toBeInTheDocument();
    expect(within(editor).getByText("调用示例")).toBeInTheDocument();
    expect(
      within(editor).getByText(/^curl 'https:\/\/relay\.example\.com\/v1\/chat\/completions'/),
    ).toHaveTextContent('"model":"qwen2.5:7b"');
    service.getModel.mockResolvedValue(draft);
    fireEvent.click(within(rowOf("Llama Draft")).getAllByRole("button")[0] as HTMLElement);
    await settle();
    expect(screen.queryByText("公网地址")).toBeNull();
    expect(screen.queryByText("调用示例")).toBeNull();
    expect(screen.queryByRole("button", { name: "复制公网地址" })).toBeNull();
  });

  test("copies through the clipboard, or selects the text and says how when it is refused", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    render(<Workspace />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "复制公网地址" }));
    await settle();
    expect(writeText).toHaveBeenCalledWith("https://relay.example.com/v1");
    expect(screen.getByText("已复制")).toBeInTheDocument();

    writeText.mockRejectedValue(new DOMException("denied", "NotAllowedError"));
    fireEvent.click(screen.getByRole("button", { name: "复制调用示例" }));
    await settle();
    expect(String(writeText.mock.calls[1]?.[0])).toMatch(/^curl /);
    expect(screen.getByText("无法写入剪贴板：已选中文本，请按 Ctrl+C 复制")).toBeInTheDocument();
    expect(window.getSelection()?.toString()).toBe(writeText.mock.calls[1]?.[0]);
  });
});

describe("the service out of reach", () => {
  test("a failed load raises a lasting banner with the last sync time and greys the dots, until a load succeeds", async () => {
    vi.setSystemTime(new Date(2026, 0, 2, 14, 5, 0));
    render(<Workspace />);
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(within(rowOf("Qwen Pub")).getByRole("img", { name: "在线" })).toBeInTheDocument();

    service.listModels.mockRejectedValue("网络或服务异常，请稍后重试");
    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    await settle();
    const banner = screen.getByRole("alert");
    expect(banner).toHaveTextContent("无法连接服务端");
    expect(banner).toHaveTextContent("上次同步 14:05");
    expect(within(rowOf("Qwen Pub")).queryByRole("img", { name: "在线" })).toBeNull();
    expect(within(rowOf("Qwen Pub")).getByRole("img", { name: "状态未同步" })).toBeInTheDocument();

    service.listModels.mockResolvedValue([published, draft]);
    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(within(rowOf("Qwen Pub")).getByRole("img", { name: "在线" })).toBeInTheDocument();
  });

  test("an ended session raises no banner", async () => {
    service.listModels.mockRejectedValue("登录已过期，请重新登录");
    render(<Workspace />);
    await settle();
    expect(screen.queryByText("无法连接服务端")).toBeNull();
  });
});

describe("state file warnings", () => {
  test("each warning stays while the agent reports it, asked again on each load", async () => {
    const warning = {
      file: "/home/u/.config/veldrin/model-routes.json",
      message: "无法读取 model-routes.json",
    };
    service.stateWarnings.mockResolvedValue([warning]);
    render(<Workspace />);
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("无法读取 model-routes.json");
    service.stateWarnings.mockResolvedValue([]);
    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(service.stateWarnings).toHaveBeenCalledTimes(2);
  });
});
