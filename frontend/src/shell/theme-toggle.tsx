import { useSyncExternalStore } from "react";
import { shellTexts } from "../texts";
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
  const label = dark ? shellTexts.toLight : shellTexts.toDark;
  return (
    <button
      type="button"
      className="theme-toggle"
      aria-label={label.name}
      title={label.hover}
      onClick={() => applyTheme(dark ? "light" : "dark")}
    >
      <span className="theme-toggle__icon" aria-hidden="true">
        {label.icon}
      </span>
    </button>
  );
}
