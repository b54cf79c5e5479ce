import { useId, useRef } from "react";
import { createPortal } from "react-dom";
import { controlTexts } from "../texts";
import "./confirm-dialog.css";
import { useFocusTrap } from "./focus-trap";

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

  useFocusTrap({ open, panel: panelRef, first: cancelRef, opener, onEscape: onCancel });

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
          <button type="button" className="confirm-dialog__confirm" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
