import type { ButtonHTMLAttributes, MouseEvent } from "react";
import "./busy-button.css";

// A button whose action may be running. While busy it shows a spinner, says so (aria-busy) and is
// disabled for the user (aria-disabled) without losing the keyboard focus, and a click does nothing.
// Otherwise it is an ordinary button, natively disabled when `disabled` says so.
export function BusyButton({
  busy,
  disabled,
  iconOnly = false,
  spinner = true,
  className,
  onClick,
  children,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & {
  busy: boolean;
  // An icon button: the spinner takes the icon's place instead of standing before the label.
  iconOnly?: boolean;
  // False where the button's own icon shows the work (the list's turning refresh arrow).
  spinner?: boolean;
}) {
  const click = (e: MouseEvent<HTMLButtonElement>) => {
    if (busy) {
      e.preventDefault();
      return;
    }
    onClick?.(e);
  };
  const classes = ["busy-button", iconOnly ? "busy-button--icon" : "", className ?? ""].filter(Boolean);
  return (
    <button
      type="button"
      {...rest}
      className={classes.join(" ")}
      disabled={busy ? false : disabled}
      aria-disabled={busy ? true : undefined}
      aria-busy={busy ? true : undefined}
      onClick={click}
    >
      {busy && spinner ? <span className="busy-button__spinner" aria-hidden="true" /> : null}
      {busy && spinner && iconOnly ? null : children}
    </button>
  );
}
