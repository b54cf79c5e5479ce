import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ProviderSelect, typeAheadMatch } from "./provider-select";

const options = [
  { id: "ollama", label: "Ollama" },
  { id: "vllm", label: "vLLM" },
];

function Owner() {
  const [v, setV] = useState("ollama");
  return <ProviderSelect id="p" value={v} options={options} onChange={setV} />;
}

function setup(value = "ollama", ariaLabel?: string) {
  const onChange = vi.fn();
  const view = render(
    <div>
      <ProviderSelect
        id="provider"
        value={value}
        options={options}
        onChange={onChange}
        {...(ariaLabel ? { ariaLabel } : {})}
      />
      <p>outside</p>
    </div>,
  );
  const trigger = screen.getByRole("combobox", { name: ariaLabel ?? "部署方式" });
  return { onChange, view, trigger };
}

function placeTrigger(
  trigger: HTMLElement,
  rect: { top: number; left: number; width: number; height: number },
) {
  const wrapper = trigger.parentElement as HTMLElement;
  wrapper.getBoundingClientRect = () =>
    ({
      ...rect,
      bottom: rect.top + rect.height,
      right: rect.left + rect.width,
      x: rect.left,
      y: rect.top,
    }) as DOMRect;
}

describe("dropdown", () => {
  it("shows the chosen label, announces a list box, and toggles from the trigger", () => {
    const { trigger } = setup();
    expect(trigger).toHaveAttribute("id", "provider");
    expect(trigger).toHaveTextContent("Ollama");
    expect(trigger).toHaveAttribute("aria-haspopup", "listbox");
    expect(trigger).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(trigger);
    expect(trigger).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    // A press on the trigger belongs to the control: it does not count as outside; the click closes.
    fireEvent.mouseDown(trigger);
    fireEvent.click(trigger);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("a value matching no option shows 请选择 and marks no option", () => {
    const { trigger } = setup("nope", "模型");
    expect(trigger).toHaveTextContent("请选择");
    fireEvent.click(trigger);
    for (const o of screen.getAllByRole("option")) expect(o).toHaveAttribute("aria-selected", "false");
    expect(screen.queryByText("✓")).toBeNull();
  });

  it("choosing calls onChange with the id (also for the selected one) and closes", () => {
    const { trigger, onChange } = setup();
    fireEvent.click(trigger);
    const selected = screen.getByRole("option", { name: /Ollama/ });
    expect(selected).toHaveAttribute("aria-selected", "true");
    expect(selected).toHaveTextContent("✓");
    fireEvent.click(selected);
    expect(onChange).toHaveBeenLastCalledWith("ollama");
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("option", { name: "vLLM" }));
    expect(onChange).toHaveBeenLastCalledWith("vllm");
    expect(onChange).toHaveBeenCalledTimes(2);
  });

  it("the owner holds the value: choosing changes nothing until the owner does", () => {
    render(<Owner />);
    const trigger = screen.getByRole("combobox", { name: "部署方式" });
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole("option", { name: "vLLM" }));
    expect(trigger).toHaveTextContent("vLLM");
  });

  it("pressing an option keeps the focus where it was", () => {
    const { trigger } = setup();
    trigger.focus();
    fireEvent.click(trigger);
    const option = screen.getByRole("option", { name: "vLLM" });
    expect(fireEvent.mouseDown(option)).toBe(false); // default prevented
    expect(document.activeElement).toBe(trigger);
  });

  it("an outside press and Escape close it", () => {
    const { trigger, onChange } = setup();
    fireEvent.click(trigger);
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("places the menu 6 px under the trigger, rounded, and follows scrolls and resizes", () => {
    const { trigger } = setup();
    placeTrigger(trigger, { top: 100.4, left: 20.6, width: 300.2, height: 44 });
    fireEvent.click(trigger);
    const menu = screen.getByRole("listbox");
    expect(menu.parentElement).toBe(document.body);
    expect(menu.style.top).toBe("150px");
    expect(menu.style.left).toBe("21px");
    expect(menu.style.width).toBe("300px");

    placeTrigger(trigger, { top: 40, left: 20.6, width: 300.2, height: 44 });
    const panel = document.createElement("div");
    document.body.append(panel);
    fireEvent.scroll(panel);
    expect(menu.style.top).toBe("90px");

    placeTrigger(trigger, { top: 40, left: 10, width: 250, height: 44 });
    fireEvent(window, new Event("resize"));
    expect(menu.style.width).toBe("250px");
    expect(menu.style.left).toBe("10px");
    panel.remove();
  });
});

describe("dropdown by keyboard (select-only combobox)", () => {
  const many = [
    { id: "ollama", label: "Ollama" },
    { id: "vllm", label: "vLLM" },
    { id: "lm-studio", label: "LM Studio" },
    { id: "llama-cpp", label: "llama.cpp Server" },
    { id: "localai", label: "LocalAI" },
  ];

  function keyboard(value = "vllm") {
    const onChange = vi.fn();
    render(<ProviderSelect id="p" value={value} options={many} onChange={onChange} />);
    const trigger = screen.getByRole("combobox", { name: "部署方式" });
    trigger.focus();
    const press = (key: string, init: Partial<KeyboardEventInit> = {}) =>
      fireEvent.keyDown(trigger, { key, ...init });
    // The label of the option the trigger points at, or null while closed.
    const active = () => {
      const id = trigger.getAttribute("aria-activedescendant");
      return id ? (document.getElementById(id)?.textContent?.replace("✓", "") ?? "?") : null;
    };
    return { onChange, trigger, press, active };
  }

  it.each(["ArrowDown", "ArrowUp", "Enter", " "])("%j opens the closed menu on the chosen option", (key) => {
    const { trigger, press, active, onChange } = keyboard();
    expect(press(key)).toBe(false); // handled, so a button's own click does not follow
    expect(trigger).toHaveAttribute("aria-expanded", "true");
    expect(active()).toBe("vLLM");
    expect(document.activeElement).toBe(trigger);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("moves with Down, Up, Home and End without wrapping, and Enter chooses", () => {
    const { press, active, onChange, trigger } = keyboard();
    press("ArrowDown");
    press("ArrowDown");
    expect(active()).toBe("LM Studio");
    press("End");
    expect(active()).toBe("LocalAI");
    press("ArrowDown");
    expect(active()).toBe("LocalAI");
    press("Home");
    press("ArrowUp");
    expect(active()).toBe("Ollama");
    press("ArrowDown");
    press("Enter");
    expect(onChange).toHaveBeenCalledWith("vllm");
    expect(trigger).toHaveAttribute("aria-expanded", "false");
    expect(active()).toBeNull();
  });

  it("a letter jumps to the next option starting with it, the same letter again to the one after", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const { press, active, onChange } = keyboard();
    press("ArrowDown");
    press("l");
    expect(active()).toBe("LM Studio");
    press("l");
    expect(active()).toBe("llama.cpp Server");
    press("l");
    expect(active()).toBe("LocalAI");
    press("l");
    expect(active()).toBe("LM Studio");
    // After a pause a new search starts.
    vi.setSystemTime(Date.now() + 1000);
    press("o");
    expect(active()).toBe("Ollama");
    vi.setSystemTime(Date.now() + 1000);
    press(" ");
    expect(onChange).toHaveBeenCalledWith("ollama");
    vi.useRealTimers();
  });

  it("a key other than a letter ends the search: Space right after it chooses", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const { press, onChange } = keyboard();
    press("l");
    press("Enter");
    expect(onChange).toHaveBeenLastCalledWith("lm-studio");
    // The owner kept vLLM: the menu opens on it.
    press("ArrowDown");
    press("ArrowDown");
    press("ArrowDown");
    press(" "); // within the search's time, but the search has ended
    expect(onChange).toHaveBeenCalledTimes(2);
    expect(onChange).toHaveBeenLastCalledWith("llama-cpp");
    vi.useRealTimers();
  });

  it("Escape closes without a change; Tab chooses and lets the focus move on", () => {
    const { press, onChange, trigger } = keyboard();
    press("ArrowDown");
    press("ArrowDown");
    press("Escape");
    expect(trigger).toHaveAttribute("aria-expanded", "false");
    expect(onChange).not.toHaveBeenCalled();
    press("ArrowDown");
    press("End");
    expect(press("Tab")).toBe(true); // not prevented: the browser moves the focus
    expect(onChange).toHaveBeenCalledWith("localai");
    expect(trigger).toHaveAttribute("aria-expanded", "false");
  });

  it("the options are not tab stops: the focus stays on the trigger", () => {
    const { press } = keyboard();
    press("ArrowDown");
    for (const o of screen.getAllByRole("option")) {
      expect(o.tagName).not.toBe("BUTTON");
      expect(o).not.toHaveAttribute("tabindex");
    }
  });

  it("type-ahead searches after the active option and wraps; a longer text matches from it", () => {
    expect(typeAheadMatch(many, 2, "l")).toBe(3);
    expect(typeAheadMatch(many, 4, "l")).toBe(2);
    // The same letter twice steps on, as a single one does.
    expect(typeAheadMatch(many, 2, "ll")).toBe(3);
    expect(typeAheadMatch(many, 0, "lo")).toBe(4);
    expect(typeAheadMatch(many, -1, "o")).toBe(0);
    expect(typeAheadMatch(many, 1, "x")).toBe(-1);
  });
});
