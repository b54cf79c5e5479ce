import { useRef } from "react";
import type { ModelView, RelayActivityView } from "../bridge/appService";
import { BusyButton } from "../controls/busy-button";
import { ModelStatusIcons } from "../controls/model-status-icons";
import { ProviderSelect } from "../controls/provider-select";
import { useScrollCue } from "../controls/scroll-cue";
import { workspaceTexts as t } from "../texts";
import {
  CONNECTIVITY_FILTER_OPTIONS,
  countPillText,
  filterModels,
  PROVIDER_FILTER_OPTIONS,
  STATUS_FILTER_OPTIONS,
} from "./filters";
import { PlusIcon, RefreshIcon, TrashIcon } from "./icons";
import { rowTime } from "./row-time";
import { isRunning } from "./running";
import { TrafficLine } from "./traffic-line";
import type { WorkspaceActions } from "./use-workspace";
import { activityOf, type WorkspaceState } from "./workspace-state";
import "./list-panel.css";

export function ListPanel({ state, actions }: { state: WorkspaceState; actions: WorkspaceActions }) {
  const { models, filter, loading } = state;
  const refreshing = state.refreshing > 0;
  const visible = filterModels(models, filter);
  let emptyText = "";
  if (!loading && models.length === 0) emptyText = t.empty;
  else if (models.length > 0 && visible.length === 0) emptyText = t.noMatch;
  const rows = useRef<HTMLUListElement>(null);
  useScrollCue(rows);

  return (
    <section className="workspace__panel list-panel" aria-label={t.listTitle}>
      <header className="list-panel__head">
        <h2 className="workspace__panel-title">{t.listTitle}</h2>
        <div className="list-panel__head-actions">
          <span className="list-panel__count">
            {countPillText(loading, refreshing, visible.length, models.length)}
          </span>
          <button
            type="button"
            className="list-panel__round-button"
            aria-label={t.newModel}
            title={t.newModel}
            disabled={loading}
            onClick={actions.startNew}
          >
            <PlusIcon />
          </button>
          <BusyButton
            className="list-panel__round-button"
            aria-label={t.refresh}
            title={t.refresh}
            busy={refreshing}
            spinner={false}
            disabled={loading}
            onClick={() => void actions.refresh()}
          >
            <RefreshIcon className={refreshing ? "list-panel__spin" : undefined} />
          </BusyButton>
        </div>
      </header>
      <div className="list-panel__toolbar">
        <input
          className="workspace__field"
          type="text"
          placeholder={t.searchPlaceholder}
          aria-label={t.search}
          value={filter.search}
          onChange={(e) => actions.setFilter({ search: e.target.value })}
        />
        <div className="list-panel__filters">
          <ProviderSelect
            id="list-provider-filter"
            ariaLabel={t.providerFilter}
            value={filter.providerId}
            options={[...PROVIDER_FILTER_OPTIONS]}
            onChange={(id) => actions.setFilter({ providerId: id })}
          />
          <ProviderSelect
            id="list-status-filter"
            ariaLabel={t.statusFilter}
            value={filter.listingStatus}
            options={[...STATUS_FILTER_OPTIONS]}
            onChange={(id) => actions.setFilter({ listingStatus: id })}
          />
          <ProviderSelect
            id="list-connectivity-filter"
            ariaLabel={t.connectivityFilter}
            value={filter.connectivity}
            options={[...CONNECTIVITY_FILTER_OPTIONS]}
            onChange={(id) => actions.setFilter({ connectivity: id })}
          />
        </div>
      </div>
      <ul className="list-panel__rows scroll-cue" ref={rows}>
        {emptyText !== "" && <li className="list-panel__empty">{emptyText}</li>}
        {visible.map((model) => (
          <ModelRow
            key={model.id}
            model={model}
            active={model.id === state.activeId}
            deleting={isRunning(state.running, "delete", model.id)}
            activity={activityOf(state, model.modelId)}
            stale={state.syncFailed}
            onOpen={() => void actions.openModel(model)}
            onDelete={(opener) => actions.askDelete(model, opener)}
          />
        ))}
      </ul>
    </section>
  );
}

function ModelRow(props: {
  model: ModelView;
  active: boolean;
  deleting: boolean;
  activity: RelayActivityView | null;
  stale: boolean;
  onOpen(): void;
  onDelete(opener: HTMLElement): void;
}) {
  const { model, active } = props;
  return (
    <li
      className={active ? "model-row model-row--active" : "model-row"}
      aria-current={active ? "true" : undefined}
    >
      <button type="button" className="model-row__main" onClick={props.onOpen}>
        {/* Two lines at most; the whole name is in the hover text. */}
        <span className="model-row__name" title={model.name}>
          {model.name}
        </span>
        <span className="model-row__id">{model.modelId}</span>
        <span className="model-row__meta">{`${model.provider} · ${model.url}`}</span>
        {props.activity ? <TrafficLine activity={props.activity} className="model-row__traffic" /> : null}
        <span className="model-row__time">{rowTime(model.updatedAt)}</span>
      </button>
      <div className="model-row__actions">
        <ModelStatusIcons
          connectivity={model.connectivity}
          listingStatus={model.listingStatus}
          stale={props.stale}
        />
        <BusyButton
          className="model-row__delete"
          aria-label={t.deleteRow(model.name)}
          title={t.deleteHover}
          busy={props.deleting}
          iconOnly
          onClick={(e) => props.onDelete(e.currentTarget)}
        >
          <TrashIcon />
        </BusyButton>
      </div>
    </li>
  );
}
