import { useSyncExternalStore } from "react";
import { applyTheme, currentTheme } from "../theme/theme";
import "./theme-toggle.css";

// Follows the root element's data-theme, whoever changes it, so every toggle redraws at once.
function subscribe(onChange: () => void) {
  const observer = new MutationObserver(onChange);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  return () => observer.disconnect();
}

export function ThemeToggle() {
  const theme = useSyncExternalStore(subscribe, currentTheme);
  const dark = theme === "dark";
  return (
    <button
      type="button"
      className="theme-toggle"
      aria-label={dark ? "切换到浅色模式" : "切换到暗色模式"}
      title={dark ? "浅色模式" : "暗色模式"}
      onClick={() => applyTheme(dark ? "light" : "dark")}
    >
      <span className="theme-toggle__icon" aria-hidden="true">
        {dark ? "◑" : "◐"}
      </span>
    </button>
  );
}
