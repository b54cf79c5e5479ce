import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const service = vi.hoisted(() => ({
  getSessionStatus: vi.fn(),
  login: vi.fn(),
  logout: vi.fn(),
}));
vi.mock("../bridge/appService", () => ({ appService: service }));

const { AppFrame } = await import("./app-frame");
const bridge = await import("../bridge/call");

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  bridge.resetBridgeForTests();
  window.veldrin = { call: vi.fn() };
});

describe("root view", () => {
  it("shows an empty busy frame while the session check runs, then the workspace directly", async () => {
    const check = deferred<{ loggedIn: boolean }>();
    service.getSessionStatus.mockReturnValue(check.promise);
    const { container } = render(<AppFrame />);
    expect(container.querySelector('[aria-busy="true"]')).toBeInTheDocument();
    expect(screen.queryByRole("toolbar")).toBeNull();
    expect(screen.queryByRole("textbox")).toBeNull();

    await act(async () => check.resolve({ loggedIn: true }));
    expect(screen.getByRole("main", { name: "模型工作区" })).toBeInTheDocument();
    expect(screen.queryByRole("textbox", { name: "用户名" })).toBeNull();
    expect(container.querySelectorAll(".page-dissolve__layer")).toHaveLength(1);
    expect(container.querySelector(".page-dissolve__layer--entering")).toBeNull();
    expect(screen.getByRole("toolbar", { name: "窗口工具栏" }).closest("[data-window-drag]")).not.toBeNull();
    expect(screen.getByRole("button", { name: "退出登录" }).closest("[data-window-no-drag]")).not.toBeNull();
    expect(service.getSessionStatus).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["not signed in", () => Promise.resolve({ loggedIn: false, username: "demo", expiresAt: "" })],
    ["a failed check", () => Promise.reject("网络错误")],
  ])("%s leads to the sign-in page without a message", async (_name, answer) => {
    service.getSessionStatus.mockImplementation(answer);
    render(<AppFrame />);
    expect(await screen.findByRole("textbox", { name: "用户名" })).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "退出登录" })).toBeNull();
    expect(screen.getByRole("button", { name: "切换到暗色模式" })).toBeInTheDocument();
  });

  it("signing in cross-fades to the workspace; signing out waits for the call, then returns", async () => {
    service.getSessionStatus.mockResolvedValue({ loggedIn: false, username: "", expiresAt: "" });
    service.login.mockResolvedValue({});
    const out = deferred<void>();
    service.logout.mockReturnValue(out.promise);
    const { container } = render(<AppFrame />);

    fireEvent.change(await screen.findByRole("textbox", { name: "用户名" }), { target: { value: "demo" } });
    fireEvent.change(screen.getByLabelText("密码"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    expect(await screen.findByRole("main", { name: "模型工作区" })).toBeInTheDocument();
    expect(container.querySelector(".page-dissolve__layer--entering")).toHaveAttribute(
      "data-page",
      "publish",
    );

    fireEvent.click(screen.getByRole("button", { name: "退出登录" }));
    expect(service.logout).toHaveBeenCalledTimes(1);
    // Still on the workspace while the call hangs.
    expect(container.querySelector('.page-dissolve__layer:not([inert])[data-page="publish"]')).not.toBeNull();
    await act(async () => out.reject("失败也回到登录页"));
    await waitFor(() =>
      expect(container.querySelector('.page-dissolve__layer:not([inert])[data-page="login"]')).not.toBeNull(),
    );
    expect(screen.getAllByRole("textbox", { name: "用户名" }).at(-1)).toHaveValue("demo");
  });

  it("in a browser without a token it explains instead of showing an empty page", async () => {
    delete window.veldrin;
    window.history.replaceState(null, "", "/");
    sessionStorage.clear();
    bridge.initBridge();
    service.getSessionStatus.mockReturnValue(new Promise(() => {}));
    render(<AppFrame />);
    expect(screen.getByRole("alert")).toHaveTextContent(bridge.tokenMissingText);
  });

  it("a token refused later replaces the page with the explanation", async () => {
    delete window.veldrin;
    window.history.replaceState(null, "", "/#token=old");
    bridge.initBridge();
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response('{"error":"unauthorized"}', { status: 401 })),
    );
    service.getSessionStatus.mockImplementation(() => bridge.call("GetSessionStatus", []));
    render(<AppFrame />);
    expect(await screen.findByRole("alert")).toHaveTextContent(bridge.tokenRefusedText);
    vi.unstubAllGlobals();
  });
});
