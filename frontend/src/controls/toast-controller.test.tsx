import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useToastController } from "./toast-controller";
import { TopToast } from "./top-toast";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function advance(ms: number) {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

describe("notice controller", () => {
  it("runs enter 380 ms, visible until 2980 ms, leave 320 ms, then hidden with no text", () => {
    const { result } = renderHook(() => useToastController());
    expect(result.current).toMatchObject({ message: "", phase: "hidden" });
    act(() => result.current.show("已保存"));
    expect(result.current).toMatchObject({ message: "已保存", phase: "enter" });
    advance(379);
    expect(result.current.phase).toBe("enter");
    advance(1);
    expect(result.current.phase).toBe("visible");
    advance(2599);
    expect(result.current.phase).toBe("visible");
    advance(1);
    expect(result.current).toMatchObject({ message: "已保存", phase: "leave" });
    advance(319);
    expect(result.current.phase).toBe("leave");
    advance(1);
    expect(result.current).toMatchObject({ message: "", phase: "hidden" });
  });

  it("a second show 1 s later replaces the text at once and holds it for its own 2980 ms", () => {
    const { result } = renderHook(() => useToastController());
    act(() => result.current.show("第一条"));
    advance(1000);
    act(() => result.current.show("第二条"));
    expect(result.current).toMatchObject({ message: "第二条", phase: "enter" });
    // The first notice's leave time passes without effect.
    advance(2000);
    expect(result.current).toMatchObject({ message: "第二条", phase: "visible" });
    advance(979);
    expect(result.current.phase).toBe("visible");
    advance(1);
    expect(result.current.phase).toBe("leave");
  });

  it("show while leaving comes back from 'enter' with the new text", () => {
    const { result } = renderHook(() => useToastController());
    act(() => result.current.show("旧"));
    advance(2980 + 100);
    expect(result.current.phase).toBe("leave");
    act(() => result.current.show("新"));
    expect(result.current).toMatchObject({ message: "新", phase: "enter" });
    advance(300); // the old leave would have ended here
    expect(result.current).toMatchObject({ message: "新", phase: "enter" });
  });

  it("dismiss leaves in 320 ms, restarts the leave when repeated, and does nothing while hidden", () => {
    const { result } = renderHook(() => useToastController());
    act(() => result.current.dismiss());
    expect(result.current).toMatchObject({ message: "", phase: "hidden" });
    act(() => result.current.show("提示"));
    advance(100);
    act(() => result.current.dismiss());
    expect(result.current).toMatchObject({ message: "提示", phase: "leave" });
    advance(200);
    act(() => result.current.dismiss());
    advance(300);
    expect(result.current.phase).toBe("leave");
    advance(20);
    expect(result.current).toMatchObject({ message: "", phase: "hidden" });
    // No late timer of the dismissed notice fires afterwards.
    advance(5000);
    expect(result.current.phase).toBe("hidden");
  });

  it("a sticky notice holds until dismissed and carries its detail; the next show replaces it", () => {
    const { result } = renderHook(() => useToastController());
    act(() => result.current.show("无法连接 127.0.0.1:8000", { detail: "Couldn't connect", sticky: true }));
    advance(60_000);
    expect(result.current).toMatchObject({
      message: "无法连接 127.0.0.1:8000",
      detail: "Couldn't connect",
      phase: "visible",
    });
    act(() => result.current.show("已保存"));
    expect(result.current).toMatchObject({ message: "已保存", detail: "", phase: "enter" });
    advance(2980);
    expect(result.current.phase).toBe("leave");
  });

  it("cancels its timers when its owner goes away", () => {
    const { result, unmount } = renderHook(() => useToastController());
    act(() => result.current.show("x"));
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

function Harness() {
  const t = useToastController();
  return (
    <>
      <button type="button" onClick={() => t.show("模型已保存")}>
        show
      </button>
      <button type="button" onClick={() => t.show("")}>
        empty
      </button>
      <TopToast message={t.message} phase={t.phase} serial={t.serial} onDismiss={t.dismiss} />
    </>
  );
}

describe("notice", () => {
  it("is a polite status; its close button ends it in 320 ms", () => {
    render(<Harness />);
    act(() => screen.getByText("show").click());
    expect(screen.getByRole("status")).toHaveAttribute("aria-live", "polite");
    expect(screen.getByRole("status")).toHaveTextContent("模型已保存");
    act(() => screen.getByRole("button", { name: "关闭提示" }).click());
    expect(document.querySelector(".top-toast")).toHaveAttribute("data-phase", "leave");
    advance(320);
    expect(screen.queryByText("模型已保存")).toBeNull();
    expect(screen.queryByRole("button", { name: "关闭提示" })).toBeNull();
  });

  it("a show during the entrance draws a fresh notice that enters anew, also with the same text", () => {
    render(<Harness />);
    act(() => screen.getByText("show").click());
    const first = document.querySelector(".top-toast");
    advance(200);
    act(() => screen.getByText("show").click());
    const second = document.querySelector(".top-toast");
    expect(second).not.toBe(first);
    expect(second).toHaveAttribute("data-phase", "enter");
  });

  it("a notice shown with '' is not drawn", () => {
    render(<Harness />);
    act(() => screen.getByText("empty").click());
    expect(document.querySelector(".top-toast")).toBeNull();
  });
});
