import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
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

// A list-box dropdown whose menu lives at the top of the document (fixed to the window), so a
// scrolling panel never clips it. The owner holds the value; choosing only reports the option's id.
// The trigger is a select-only combobox: named by its purpose, it shows the chosen label as its value
// (a button named by purpose would not contain the text it shows).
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
  // The menu lives outside the page; a page fading out takes it along at once.
  const leaving = usePageLeaving();
  const [box, setBox] = useState<MenuBox | null>(null);
  const controlRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const selected = options.find((o) => o.id === value);
  const listId = `${id}-menu`;

  const measure = useCallback(() => {
    const trigger = controlRef.current;
    if (!trigger) return;
    const r = trigger.getBoundingClientRect();
    setBox({ top: Math.round(r.bottom + 6), left: Math.round(r.left), width: Math.round(r.width) });
  }, []);

  useLayoutEffect(() => {
    if (open) measure();
  }, [open, measure]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent | MouseEvent) => {
      const t = e.target as Node | null;
      if (t && (controlRef.current?.contains(t) || menuRef.current?.contains(t))) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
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
        onClick={() => setOpen((o) => !o)}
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
              {options.map((o) => {
                const isSelected = o.id === value;
                return (
                  <button
                    key={o.id}
                    type="button"
                    role="option"
                    aria-selected={isSelected}
                    className={`provider-select__option${isSelected ? " provider-select__option--selected" : ""}`}
                    // Pressing must not take the focus away from where it was.
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={() => {
                      onChange(o.id);
                      setOpen(false);
                    }}
                  >
                    <span className="provider-select__label">{o.label}</span>
                    {isSelected ? (
                      <span className="provider-select__check" aria-hidden="true">
                        ✓
                      </span>
                    ) : null}
                  </button>
                );
              })}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}
