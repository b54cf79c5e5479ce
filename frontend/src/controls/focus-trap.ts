import { type RefObject, useEffect, useLayoutEffect, useRef } from "react";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Holds the keyboard inside `panel` while `open`: the focus starts on `first` (else the panel's first
// control), Tab and Shift+Tab go round the panel's controls only, focus that lands outside is handed
// back, and Escape calls `onEscape`. When it closes, the focus goes back to `opener`, else to whatever
// had it when it opened.
export function useFocusTrap({
  open,
  panel,
  first,
  opener,
  onEscape,
}: {
  open: boolean;
  panel: RefObject<HTMLElement | null>;
  first?: RefObject<HTMLElement | null>;
  opener?: HTMLElement | null;
  onEscape: () => void;
}) {
  const ring = () =>
    panel.current ? [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)] : ([] as HTMLElement[]);
  const home = () => first?.current ?? ring()[0] ?? null;
  // Off from the moment it closes: handing the focus back must not be pulled in again by the
  // focus handler, whose (later) cleanup has not run yet.
  const holding = useRef(false);

  // Before the paint: the focus moves in as the panel appears, and goes back when it closes.
  // biome-ignore lint/correctness/useExhaustiveDependencies: home reads refs, which do not change
  useLayoutEffect(() => {
    if (!open) return;
    const returnTo =
      opener ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    holding.current = true;
    home()?.focus();
    return () => {
      holding.current = false;
      if (returnTo?.isConnected) returnTo.focus({ preventScroll: true });
    };
  }, [open, opener]);

  // biome-ignore lint/correctness/useExhaustiveDependencies: ring and home read refs, which do not change
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onEscape();
        return;
      }
      if (e.key !== "Tab") return;
      const controls = ring();
      const at = controls.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey
        ? at <= 0
          ? controls.length - 1
          : at - 1
        : at < 0 || at === controls.length - 1
          ? 0
          : at + 1;
      e.preventDefault();
      controls[next]?.focus();
    };
    // Whatever takes the focus outside (a script, a click that lands elsewhere) hands it back.
    const onFocusIn = (e: FocusEvent) => {
      const t = e.target as Node | null;
      if (holding.current && t && panel.current && !panel.current.contains(t)) home()?.focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
    };
  }, [open, onEscape]);
}
