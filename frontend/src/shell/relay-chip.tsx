import { type ReactNode, useCallback, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { appService, type RelayView } from "../bridge/appService";
import { failureText } from "../bridge/errors";
import { BusyButton } from "../controls/busy-button";
import { useFocusTrap } from "../controls/focus-trap";
import { usePoller } from "../controls/poller";
import { controlTexts, relayTexts as t } from "../texts";
import { chipText, connectedFor, heartbeatText, relayButtons, relayProblem } from "./relay-view";
import "./relay-chip.css";

export const RELAY_POLL_MS = 2000;

// The relay connection at a glance, in the title bar while signed in; pressing it opens the details.
export function RelayChip() {
  const [view, setView] = useState<RelayView | null>(null);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState<"connect" | "disconnect" | null>(null);
  // What the last connect said when it failed; it stands for the last error until the next action.
  const [actionError, setActionError] = useState("");
  const chip = useRef<HTMLButtonElement>(null);

  const fetchStatus = useCallback(async () => {
    const next = await appService.relayStatus();
    setView(next);
  }, []);
  const pollNow = usePoller(fetchStatus, RELAY_POLL_MS, true);

  const run = async (kind: "connect" | "disconnect") => {
    if (busy !== null) return;
    setBusy(kind);
    setActionError("");
    try {
      if (kind === "connect") await appService.connectRelay();
      else await appService.disconnectRelay();
    } catch (err) {
      setActionError(failureText(err, t.connectFailed));
    } finally {
      setBusy(null);
      pollNow();
    }
  };

  // Until the first answer the relay is taken as starting: it starts with the session.
  const state = view?.relayStatus ?? "connecting";
  const close = useCallback(() => setOpen(false), []);

  return (
    <>
      {/* A live status named "中继状态"; the button inside it opens the details. */}
      <span className={`relay-chip relay-chip--${state}`} role="status" aria-label={t.chip}>
        <button
          ref={chip}
          type="button"
          className="relay-chip__face"
          aria-haspopup="dialog"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
        >
          <span className="relay-chip__dot" aria-hidden="true" />
          <span className="relay-chip__text">{chipText(state)}</span>
        </button>
      </span>
      {open ? (
        <RelayPanel
          view={view}
          busy={busy}
          actionError={actionError}
          opener={chip.current}
          onClose={close}
          onConnect={() => void run("connect")}
          onDisconnect={() => void run("disconnect")}
        />
      ) : null}
    </>
  );
}

function RelayPanel(props: {
  view: RelayView | null;
  busy: "connect" | "disconnect" | null;
  actionError: string;
  opener: HTMLElement | null;
  onClose: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
}) {
  const { view, busy } = props;
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap({ open: true, panel, opener: props.opener, onEscape: props.onClose });
  const state = view?.relayStatus ?? "offline";
  const buttons = relayButtons(view);
  const problem = relayProblem(props.actionError || (view?.lastError ?? ""));
  const now = new Date();

  return createPortal(
    <div className="relay-chip__layer">
      <button
        type="button"
        className="relay-chip__backdrop"
        aria-label={t.close}
        tabIndex={-1}
        onClick={props.onClose}
      />
      <div
        ref={panel}
        className="relay-chip__panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <h2 id={titleId} className="relay-chip__title">
          {t.panel}
        </h2>
        <dl className="relay-chip__facts">
          <Fact label={t.stateLabel}>
            <span className={`relay-chip__state relay-chip__state--${state}`}>
              <span className="relay-chip__dot" aria-hidden="true" />
              {chipText(state)}
            </span>
          </Fact>
          <Fact label={t.connectedFor}>{view ? connectedFor(view, now) : t.none}</Fact>
          <Fact label={t.lastHeartbeat}>{view ? heartbeatText(view) : t.none}</Fact>
          <Fact label={t.reconnects}>{view ? String(view.reconnectCount) : t.none}</Fact>
          <Fact label={t.active}>{view ? String(view.activeInferenceCount) : t.none}</Fact>
          <Fact label={t.lastError} wide>
            {problem ? <ProblemText text={problem.text} detail={problem.detail} /> : t.none}
          </Fact>
        </dl>
        <div className="relay-chip__actions">
          <BusyButton
            className="relay-chip__button"
            busy={busy === "disconnect"}
            disabled={!buttons.disconnect || busy === "connect"}
            onClick={props.onDisconnect}
          >
            {t.disconnect}
          </BusyButton>
          <BusyButton
            className="relay-chip__button relay-chip__button--primary"
            busy={busy === "connect"}
            disabled={!buttons.connect || busy === "disconnect"}
            onClick={props.onConnect}
          >
            {t.connect}
          </BusyButton>
          <button type="button" className="relay-chip__button" onClick={props.onClose}>
            {t.close}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

function Fact({ label, wide = false, children }: { label: string; wide?: boolean; children: ReactNode }) {
  return (
    <div className={wide ? "relay-chip__fact relay-chip__fact--wide" : "relay-chip__fact"}>
      <dt className="relay-chip__label">{label}</dt>
      <dd className="relay-chip__value">{children}</dd>
    </div>
  );
}

function ProblemText({ text, detail }: { text: string; detail: string }) {
  const [shown, setShown] = useState(false);
  const detailId = useId();
  return (
    <span className="relay-chip__problem">
      <span>{text}</span>
      {detail !== "" ? (
        <>
          <button
            type="button"
            className="relay-chip__more"
            aria-expanded={shown}
            aria-controls={shown ? detailId : undefined}
            onClick={() => setShown((s) => !s)}
          >
            {controlTexts.noticeDetail}
          </button>
          {shown ? (
            <code id={detailId} className="relay-chip__detail">
              {detail}
            </code>
          ) : null}
        </>
      ) : null}
    </span>
  );
}
