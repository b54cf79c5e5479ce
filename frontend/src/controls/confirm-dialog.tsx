import { useEffect, useId, useLayoutEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { controlTexts } from "../texts";
import "./confirm-dialog.css";

// A modal question. While open it holds the keyboard: the focus starts on the cancel button, Tab and
// Shift+Tab go round its two buttons only, and Escape cancels. When it closes, the focus goes back to
// the control that opened it (`opener`, else whatever had the focus when it opened).
export function ConfirmDialog({
  open,
  title,
  message,
  confirmLabel = controlTexts.confirmDelete,
  cancelLabel = controlTexts.cancel,
  opener,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  opener?: HTMLElement | null;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const titleId = useId();
  const messageId = useId();
  const panelRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);

  // Before the paint: the focus moves in as the dialog appears, and goes back when it closes.
  useLayoutEffect(() => {
    if (!open) return;
    const returnTo =
      opener ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    cancelRef.current?.focus();
    return () => {
      if (returnTo?.isConnected) returnTo.focus({ preventScroll: true });
    };
  }, [open, opener]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCancel();
        return;
      }
      if (e.key !== "Tab") return;
      const ring = [cancelRef.current, confirmRef.current].filter((b): b is HTMLButtonElement => b !== null);
      const at = ring.indexOf(document.activeElement as HTMLButtonElement);
      const next = e.shiftKey
        ? at <= 0
          ? ring.length - 1
          : at - 1
        : at < 0 || at === ring.length - 1
          ? 0
          : at + 1;
      e.preventDefault();
      ring[next]?.focus();
    };
    // Whatever takes the focus outside (a script, a click that lands elsewhere) hands it back.
    const onFocusIn = (e: FocusEvent) => {
      const t = e.target as Node | null;
      if (t && panelRef.current && !panelRef.current.contains(t)) cancelRef.current?.focus();
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
    };
  }, [open, onCancel]);

  if (!open) return null;
  // At the top of the document, so no scrolling or clipping panel cuts it off.
  return createPortal(
    <div className="confirm-dialog">
      <button
        type="button"
        className="confirm-dialog__backdrop"
        aria-label={controlTexts.closeDialog}
        // A pointer target only: the keyboard's ring is the panel's two buttons.
        tabIndex={-1}
        onClick={onCancel}
      />
      <div
        ref={panelRef}
        className="confirm-dialog__panel"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={messageId}
      >
        <h2 id={titleId} className="confirm-dialog__title">
          {title}
        </h2>
        <p id={messageId} className="confirm-dialog__message">
          {message}
        </p>
        <div className="confirm-dialog__actions">
          <button ref={cancelRef} type="button" className="confirm-dialog__cancel" onClick={onCancel}>
            {cancelLabel}
          </button>
          <button ref={confirmRef} type="button" className="confirm-dialog__confirm" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
