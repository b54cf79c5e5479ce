import { controlTexts } from "../texts";
import type { ToastPhase } from "./toast-controller";
import "./top-toast.css";

export function TopToast({
  message,
  phase,
  serial = 0,
  onDismiss,
}: {
  message: string;
  phase: ToastPhase;
  // The controller's count of shows: each show is a fresh notice that enters anew.
  serial?: number;
  onDismiss: () => void;
}) {
  const shown = phase !== "hidden" && message !== "";
  return (
    <div className="top-toast-strip">
      {/* The live region stays mounted so assistive technology hears each new notice. */}
      <output className="top-toast-live" aria-live="polite">
        {shown ? (
          <span key={serial} className={`top-toast top-toast--${phase}`} data-phase={phase}>
            <span className="top-toast__text">{message}</span>
            <button
              type="button"
              className="top-toast__close"
              aria-label={controlTexts.closeNotice}
              onClick={onDismiss}
            >
              ×
            </button>
          </span>
        ) : null}
      </output>
    </div>
  );
}
