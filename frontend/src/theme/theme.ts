// The colour theme: stored in local storage, carried by the root element's data-theme attribute
// (which the stylesheets key on), and mirrored to the desktop window when the page runs inside it.
import type { WindowRuntime } from "../bridge/call";

export type Theme = "light" | "dark";

export const themeStorageKey = "veldrin:theme";

// Same colours as --app-bg, as red, green, blue, alpha.
export const windowBackground: Record<Theme, [number, number, number, number]> = {
  light: [248, 251, 255, 255],
  dark: [7, 9, 13, 255],
};

export function readTheme(): Theme {
  try {
    const stored = window.localStorage.getItem(themeStorageKey);
    return stored === "dark" || stored === "light" ? stored : "light";
  } catch {
    return "light";
  }
}

export function currentTheme(): Theme {
  return document.documentElement.getAttribute("data-theme") === "dark" ? "dark" : "light";
}

// The shell's page runtime; present only inside the desktop window.
function windowRuntime(): WindowRuntime | null {
  const r = window.veldrin?.runtime;
  return r && typeof r === "object" ? r : null;
}

// Fire and forget: the requests are not waited for and any failure is dropped.
function request(send: () => unknown) {
  try {
    const out = send();
    if (out && typeof (out as Promise<unknown>).catch === "function")
      (out as Promise<unknown>).catch(() => {});
  } catch {
    // A window that refuses still leaves the page in the chosen theme.
  }
}

function bringWindowInLine(theme: Theme) {
  let runtime: WindowRuntime | null;
  try {
    runtime = windowRuntime();
  } catch {
    return;
  }
  if (!runtime) return;
  const rt = runtime;
  request(() => (theme === "dark" ? rt.setDarkAppearance() : rt.setLightAppearance()));
  const [r, g, b, a] = windowBackground[theme];
  request(() => rt.setBackgroundColour(r, g, b, a));
}

// Where the desktop window draws the page on the CPU, the root carries data-rendering="software" and
// the styles take the cheaper look: the same colours and layout, without what the CPU redraws slowly
// (base.css). Everywhere else, the GPU's look.
export function applyRendering() {
  let software = false;
  try {
    software = windowRuntime()?.rendering === "software";
  } catch {
    // A runtime that cannot be read draws as it always did.
  }
  const root = document.documentElement;
  if (software) root.setAttribute("data-rendering", "software");
  else root.removeAttribute("data-rendering");
}

export function applyTheme(theme: Theme) {
  const root = document.documentElement;
  // Hover fades on colours would otherwise drag the switch out; every surface changes at once.
  root.setAttribute("data-theme-switching", "");
  root.setAttribute("data-theme", theme);
  root.style.colorScheme = theme;
  try {
    window.localStorage.setItem(themeStorageKey, theme);
  } catch {
    // Unusable storage: the theme is simply light again at the next start.
  }
  bringWindowInLine(theme);
  requestAnimationFrame(() => root.removeAttribute("data-theme-switching"));
}
