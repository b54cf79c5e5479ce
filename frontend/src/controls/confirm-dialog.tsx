import { useEffect, useId } from "react";
import { createPortal } from "react-dom";
import { controlTexts } from "../texts";
import "./confirm-dialog.css";

export function ConfirmDialog({
  open,
  title,
  message,
  confirmLabel = controlTexts.confirmDelete,
  cancelLabel = controlTexts.cancel,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const titleId = useId();
  const messageId = useId();

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, onCancel]);

  if (!open) return null;
  // At the top of the document, so no scrolling or clipping panel cuts it off.
  return createPortal(
    <div className="confirm-dialog">
      <button
        type="button"
        className="confirm-dialog__backdrop"
        aria-label={controlTexts.closeDialog}
        onClick={onCancel}
      />
      <div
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
          <button type="button" className="confirm-dialog__cancel" onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" className="confirm-dialog__confirm" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
