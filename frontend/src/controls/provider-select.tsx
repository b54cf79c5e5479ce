import { type KeyboardEvent, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { controlTexts } from "../texts";
import { usePageLeaving } from "./page-leaving";
import "./provider-select.css";

export interface SelectOption {
  id: string;
  label: string;
}

interface MenuBox {
  top: number;
  left: number;
  width: number;
}

// Typed letters within this time make one search text ("ll" finds "llama" after "lm").
const TYPE_AHEAD_MS = 500;
const PAGE_STEP = 10;

// The next option whose label starts with the typed text, searching after the active one (or from it,
// while a longer text is being typed) and wrapping around; -1 when none does.
export function typeAheadMatch(options: readonly SelectOption[], active: number, typed: string): number {
  const n = options.length;
  if (n === 0 || typed === "") return -1;
  const text = typed.toLowerCase();
  // The same letter again steps through the options starting with it.
  const repeated = [...text].every((c) => c === text[0]);
  const needle = repeated ? (text[0] as string) : text;
  const first = repeated || active < 0 ? active + 1 : active;
  for (let k = 0; k < n; k++) {
    const i = (((first + k) % n) + n) % n;
    if (options[i]?.label.toLowerCase().startsWith(needle)) return i;
  }
  return -1;
}

// A select-only combobox (the WAI-ARIA pattern): the focus stays on the trigger, which points at the
// active option; the menu lives at the top of the document (fixed to the window), so a scrolling panel
// never clips it. The owner holds the value; choosing only reports the option's id.
//
// Closed: Down, Up, Enter, Space (and Home, End, a letter) open the menu. Open: Down/Up/Home/End/PageUp/
// PageDown move, a letter jumps to the next option starting with it, Enter or Space chooses, Escape
// closes without a change, Tab chooses and moves on.
export function ProviderSelect({
  id,
  value,
  options,
  onChange,
  ariaLabel = controlTexts.providerSelect,
}: {
  id: string;
  value: string;
  options: SelectOption[];
  onChange: (id: string) => void;
  ariaLabel?: string;
}) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  // The active option shows a ring only when the keyboard moved to it; the pointer's shows as hover.
  const [byKeyboard, setByKeyboard] = useState(false);
  // The menu lives outside the page; a page fading out takes it along at once.
  const leaving = usePageLeaving();
  const [box, setBox] = useState<MenuBox | null>(null);
  const controlRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const typed = useRef({ text: "", at: 0 });
  const selectedIndex = options.findIndex((o) => o.id === value);
  const selected = options[selectedIndex];
  const listId = `${id}-menu`;
  const optionId = (i: number) => `${id}-option-${i}`;
  const current = active >= 0 && active < options.length ? active : -1;

  const measure = useCallback(() => {
    const trigger = controlRef.current;
    if (!trigger) return;
    const r = trigger.getBoundingClientRect();
    setBox({ top: Math.round(r.bottom + 6), left: Math.round(r.left), width: Math.round(r.width) });
  }, []);

  useLayoutEffect(() => {
    if (open) measure();
  }, [open, measure]);

  // Keeps the active option in sight inside a menu that scrolls.
  useEffect(() => {
    if (!open || current < 0) return;
    const el = menuRef.current?.querySelector<HTMLElement>(`[data-index="${current}"]`);
    el?.scrollIntoView?.({ block: "nearest" });
  }, [open, current]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent | MouseEvent) => {
      const t = e.target as Node | null;
      if (t && (controlRef.current?.contains(t) || menuRef.current?.contains(t))) return;
      setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    // Capture: a scroll anywhere (any panel) moves the trigger, and scroll events do not bubble.
    window.addEventListener("resize", measure);
    document.addEventListener("scroll", measure, true);
    document.addEventListener("mousedown", onPress, true);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("resize", measure);
      document.removeEventListener("scroll", measure, true);
      document.removeEventListener("mousedown", onPress, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, measure]);

  const openAt = (index: number) => {
    setActive(index);
    setByKeyboard(true);
    setOpen(true);
  };
  const moveTo = (index: number) => {
    setActive(Math.max(0, Math.min(options.length - 1, index)));
    setByKeyboard(true);
  };
  const choose = (index: number) => {
    const option = options[index];
    setOpen(false);
    if (option) onChange(option.id);
  };
  const typeAhead = (key: string, from: number): number => {
    const now = Date.now();
    const text = now - typed.current.at > TYPE_AHEAD_MS ? key : typed.current.text + key;
    typed.current = { text, at: now };
    return typeAheadMatch(options, from, text);
  };
  const typing = () => Date.now() - typed.current.at <= TYPE_AHEAD_MS && typed.current.text !== "";
  const last = options.length - 1;

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const printable = e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey;
    // Any other key ends a search: a Space after letters, Enter and Down chooses, it does not search.
    if (!printable) typed.current = { text: "", at: 0 };
    if (!open) {
      const start = Math.max(selectedIndex, 0);
      if (e.key === "ArrowDown" || e.key === "ArrowUp" || e.key === "Enter" || e.key === " ") openAt(start);
      else if (e.key === "Home") openAt(0);
      else if (e.key === "End") openAt(last);
      else if (printable) {
        const hit = typeAhead(e.key, selectedIndex);
        openAt(hit >= 0 ? hit : start);
      } else return;
      e.preventDefault();
      return;
    }
    if (e.key === "Tab") {
      // Chooses and lets the focus move on.
      if (current >= 0) choose(current);
      else setOpen(false);
      return;
    }
    if (e.key === " " && typing()) {
      const hit = typeAhead(" ", current);
      if (hit >= 0) moveTo(hit);
    } else if (e.key === "Enter" || e.key === " " || (e.key === "ArrowUp" && e.altKey)) {
      if (current >= 0) choose(current);
      else setOpen(false);
    } else if (e.key === "ArrowDown") moveTo(current < 0 ? 0 : current + 1);
    else if (e.key === "ArrowUp") moveTo(current < 0 ? last : current - 1);
    else if (e.key === "Home") moveTo(0);
    else if (e.key === "End") moveTo(last);
    else if (e.key === "PageDown") moveTo(current + PAGE_STEP);
    else if (e.key === "PageUp") moveTo(current - PAGE_STEP);
    else if (e.key === "Escape") setOpen(false);
    else if (printable) {
      const hit = typeAhead(e.key, current);
      if (hit >= 0) moveTo(hit);
    } else return;
    e.preventDefault();
  };

  return (
    <div className="provider-select" ref={controlRef}>
      <button
        type="button"
        id={id}
        className="provider-select__trigger"
        role="combobox"
        aria-label={ariaLabel}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && current >= 0 ? optionId(current) : undefined}
        onClick={() => {
          if (open) setOpen(false);
          else {
            setActive(selectedIndex);
            setByKeyboard(false);
            setOpen(true);
          }
        }}
        onKeyDown={onKeyDown}
        // A button takes Space on its release; the key was handled on its press.
        onKeyUp={(e) => {
          if (e.key === " ") e.preventDefault();
        }}
        onBlur={() => setOpen(false)}
      >
        <span className="provider-select__value">{selected ? selected.label : controlTexts.choose}</span>
        <svg
          className="provider-select__chevron"
          viewBox="0 0 12 12"
          width="12"
          height="12"
          aria-hidden="true"
        >
          <path d="M2.5 4.5 6 8l3.5-3.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
        </svg>
      </button>
      {open && box && !leaving
        ? createPortal(
            <div
              ref={menuRef}
              id={listId}
              className="provider-select__menu"
              role="listbox"
              aria-label={ariaLabel}
              style={{ top: box.top, left: box.left, width: box.width }}
            >
              {options.map((o, i) => {
                const isSelected = o.id === value;
                const classes = ["provider-select__option"];
                if (isSelected) classes.push("provider-select__option--selected");
                if (i === current && byKeyboard) classes.push("provider-select__option--active");
                return (
                  // Options take no focus and no keys: the combobox keeps both and points at the active one.
                  // biome-ignore lint/a11y/useKeyWithClickEvents: the keys are the combobox's
                  // biome-ignore lint/a11y/useFocusableInteractive: the focus stays on the combobox
                  <div
                    key={o.id}
                    id={optionId(i)}
                    data-index={i}
                    role="option"
                    aria-selected={isSelected}
                    className={classes.join(" ")}
                    // Pressing must not take the focus away from the trigger.
                    onMouseDown={(e) => e.preventDefault()}
                    onMouseMove={() => {
                      if (i !== current || byKeyboard) {
                        setActive(i);
                        setByKeyboard(false);
                      }
                    }}
                    onClick={() => choose(i)}
                  >
                    <span className="provider-select__label">{o.label}</span>
                    {isSelected ? (
                      <span className="provider-select__check" aria-hidden="true">
                        ✓
                      </span>
                    ) : null}
                  </div>
                );
              })}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}
