import { useRef } from "react";
import type { ModelView, RelayActivityView } from "../bridge/appService";
import { hhmmss, parseTime } from "../controls/time-text";
import { editorTexts as t } from "../texts";
import { curlExample } from "./public-endpoint";
import { TrafficLine } from "./traffic-line";
import type { WorkspaceActions } from "./use-workspace";
import "./public-access.css";

// A published model's public address, a ready call for it, and the traffic it has had.
export function PublicAccess({
  model,
  activity,
  copy,
}: {
  model: ModelView;
  activity: RelayActivityView | null;
  copy: WorkspaceActions["copy"];
}) {
  const address = useRef<HTMLElement>(null);
  const call = useRef<HTMLElement>(null);
  const example = curlExample(model.publicEndpoint, model.modelId, t.keyPlaceholder, t.examplePrompt);
  const last = parseTime(activity?.lastRequestAt);
  return (
    <section className="public-access" aria-label={t.publicEndpoint}>
      <div className="public-access__item">
        <span className="public-access__label">{t.publicEndpoint}</span>
        <div className="public-access__line">
          <code ref={address} className="public-access__text">
            {model.publicEndpoint}
          </code>
          <button
            type="button"
            className="public-access__copy"
            onClick={() => void copy(model.publicEndpoint, address.current)}
          >
            {t.copyEndpoint}
          </button>
        </div>
      </div>
      <div className="public-access__item">
        <span className="public-access__label">{t.callExample}</span>
        <div className="public-access__line">
          <code ref={call} className="public-access__text public-access__text--call">
            {example}
          </code>
          <button
            type="button"
            className="public-access__copy"
            onClick={() => void copy(example, call.current)}
          >
            {t.copyCall}
          </button>
        </div>
      </div>
      {activity ? (
        <div className="public-access__item">
          <span className="public-access__label">{t.traffic}</span>
          <div className="public-access__traffic">
            <TrafficLine activity={activity} />
            {last ? (
              <span className="public-access__last">
                {t.lastRequest} {hhmmss(last)}
              </span>
            ) : null}
          </div>
        </div>
      ) : null}
    </section>
  );
}
