import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyRendering, applyTheme, readTheme, themeStorageKey } from "./theme";

const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root.removeAttribute("data-theme");
  root.removeAttribute("data-rendering");
  root.style.colorScheme = "";
  delete window.veldrin;
});

afterEach(() => vi.restoreAllMocks());

const storedCases: [string | null, string][] = [
  ["dark", "dark"],
  ["light", "light"],
  ["Dark", "light"],
  ["", "light"],
  ["blue", "light"],
  [" dark", "light"],
  [null, "light"],
];

describe("reading the theme", () => {
  it.each(storedCases)("stored %j reads %s", (stored, want) => {
    if (stored !== null) localStorage.setItem(themeStorageKey, stored);
    expect(readTheme()).toBe(want);
  });

  it("unusable storage reads light", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readTheme()).toBe("light");
  });
});

describe("the head step", () => {
  const boot = readFileSync(join(__dirname, "../../public/theme-boot.js"), "utf8");

  it.each(storedCases)("stored %j sets data-theme and colour scheme %s", (stored, want) => {
    if (stored !== null) localStorage.setItem(themeStorageKey, stored);
    new Function(boot)();
    expect(root.getAttribute("data-theme")).toBe(want);
    expect(root.style.colorScheme).toBe(want);
    // It only reads; storing back is the page code's start step.
    expect(localStorage.getItem(themeStorageKey)).toBe(stored);
  });

  it("survives storage that throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    new Function(boot)();
    expect(root.getAttribute("data-theme")).toBe("light");
  });
});

describe("applying the theme", () => {
  it("the start step overwrites an unknown stored value with light, and stores light on empty storage", () => {
    localStorage.setItem(themeStorageKey, "Dark");
    applyTheme(readTheme());
    expect(localStorage.getItem(themeStorageKey)).toBe("light");
    localStorage.clear();
    applyTheme(readTheme());
    expect(localStorage.getItem(themeStorageKey)).toBe("light");
  });

  it("sets the root attribute and colour scheme and stores the choice", () => {
    applyTheme("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
    expect(root.style.colorScheme).toBe("dark");
    expect(localStorage.getItem(themeStorageKey)).toBe("dark");
  });

  it("holds transitions off for one frame while the theme switches", async () => {
    applyTheme("dark");
    expect(root.hasAttribute("data-theme-switching")).toBe(true);
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    expect(root.hasAttribute("data-theme-switching")).toBe(false);
  });

  it("a storage failure still switches the page", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    applyTheme("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
  });

  it("inside the desktop window sets the appearance and the window background", () => {
    const runtime = {
      setDarkAppearance: vi.fn(),
      setLightAppearance: vi.fn(),
      setBackgroundColour: vi.fn(),
    };
    window.veldrin = { call: vi.fn(), runtime };
    applyTheme("dark");
    expect(runtime.setDarkAppearance).toHaveBeenCalledTimes(1);
    expect(runtime.setBackgroundColour).toHaveBeenLastCalledWith(7, 9, 13, 255);
    applyTheme("light");
    expect(runtime.setLightAppearance).toHaveBeenCalledTimes(1);
    expect(runtime.setBackgroundColour).toHaveBeenLastCalledWith(248, 251, 255, 255);
    expect(runtime.setDarkAppearance).toHaveBeenCalledTimes(1);
  });

  it("window requests that throw or reject are ignored", async () => {
    const rejected = Promise.reject(new Error("no window"));
    window.veldrin = {
      call: vi.fn(),
      runtime: {
        setDarkAppearance: () => {
          throw new Error("gone");
        },
        setLightAppearance: () => rejected,
        setBackgroundColour: () => rejected,
      },
    };
    expect(() => applyTheme("dark")).not.toThrow();
    expect(() => applyTheme("light")).not.toThrow();
    expect(root.getAttribute("data-theme")).toBe("light");
    // An unhandled rejection would fail the run.
    await new Promise((r) => setTimeout(r, 0));
  });

  it("a desktop bridge without the runtime (or a browser) sends no window request", () => {
    window.veldrin = { call: vi.fn() };
    expect(() => applyTheme("dark")).not.toThrow();
  });
});

describe("the look for the window's rendering", () => {
  const runtimeWith = (rendering: PropertyDescriptor) => {
    const runtime = { setDarkAppearance: vi.fn(), setLightAppearance: vi.fn(), setBackgroundColour: vi.fn() };
    Object.defineProperty(runtime, "rendering", { ...rendering, enumerable: false });
    return runtime;
  };

  it.each([
    ["a window drawing on the CPU", { value: "software" }, "software"],
    ["a window drawing on the GPU", { value: "hardware" }, null],
    ["a runtime that does not say", { value: undefined }, null],
    [
      "a runtime that throws",
      {
        get() {
          throw new Error("gone");
        },
      },
      null,
    ],
  ])("%s gives data-rendering %j", (_, rendering, want) => {
    root.setAttribute("data-rendering", "software");
    window.veldrin = { call: vi.fn(), runtime: runtimeWith(rendering) };
    applyRendering();
    expect(root.getAttribute("data-rendering")).toBe(want);
  });

  it("a browser without the desktop runtime keeps the full look", () => {
    applyRendering();
    expect(root.hasAttribute("data-rendering")).toBe(false);
  });

  it("the cheaper look keeps the palette: no colour token but the shadow is overridden for it", () => {
    const css =
      readFileSync(join(__dirname, "base.css"), "utf8") +
      readFileSync(join(__dirname, "palette.css"), "utf8");
    const softwareBlocks = css.split("}").filter((block) => block.includes('data-rendering="software"'));
    expect(softwareBlocks.length).toBeGreaterThan(0);
    for (const block of softwareBlocks) {
      const tokens = [...block.matchAll(/(--app-[\w-]+)\s*:/g)].map((m) => m[1]);
      expect(tokens.filter((t) => t !== "--app-shadow")).toEqual([]);
    }
  });
});
