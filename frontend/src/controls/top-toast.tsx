import { useId, useState } from "react";
import { controlTexts } from "../texts";
import type { ToastPhase } from "./toast-controller";
import "./top-toast.css";

export function TopToast({
  message,
  detail = "",
  phase,
  serial = 0,
  onDismiss,
}: {
  message: string;
  // The original text behind the message; offered under "详情" and drawn only when asked for.
  detail?: string;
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
          <Notice key={serial} message={message} detail={detail} phase={phase} onDismiss={onDismiss} />
        ) : null}
      </output>
    </div>
  );
}

function Notice(props: { message: string; detail: string; phase: ToastPhase; onDismiss: () => void }) {
  const [open, setOpen] = useState(false);
  const detailId = useId();
  return (
    <span className={`top-toast top-toast--${props.phase}`} data-phase={props.phase}>
      <span className="top-toast__body">
        <span className="top-toast__text">{props.message}</span>
        {open ? (
          <code id={detailId} className="top-toast__detail">
            {props.detail}
          </code>
        ) : null}
      </span>
      {props.detail !== "" ? (
        <button
          type="button"
          className="top-toast__more"
          aria-expanded={open}
          aria-controls={open ? detailId : undefined}
          onClick={() => setOpen((o) => !o)}
        >
          {controlTexts.noticeDetail}
        </button>
      ) : null}
      <button
        type="button"
        className="top-toast__close"
        aria-label={controlTexts.closeNotice}
        onClick={props.onDismiss}
      >
        ×
      </button>
    </span>
  );
}
