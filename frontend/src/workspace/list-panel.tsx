import type { ModelView } from "../bridge/appService";
import { ModelStatusIcons } from "../controls/model-status-icons";
import { ProviderSelect } from "../controls/provider-select";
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
import type { WorkspaceActions } from "./use-workspace";
import type { WorkspaceState } from "./workspace-state";
import "./list-panel.css";

export function ListPanel({ state, actions }: { state: WorkspaceState; actions: WorkspaceActions }) {
  const { models, filter, loading } = state;
  const refreshing = state.refreshing > 0;
  const visible = filterModels(models, filter);
  let emptyText = "";
  if (!loading && models.length === 0) emptyText = t.empty;
  else if (models.length > 0 && visible.length === 0) emptyText = t.noMatch;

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
          <button
            type="button"
            className="list-panel__round-button"
            aria-label={t.refresh}
            title={t.refresh}
            disabled={loading || refreshing}
            onClick={() => void actions.load(true)}
          >
            <RefreshIcon className={refreshing ? "list-panel__spin" : undefined} />
          </button>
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
      <ul className="list-panel__rows">
        {emptyText !== "" && <li className="list-panel__empty">{emptyText}</li>}
        {visible.map((model) => (
          <ModelRow
            key={model.id}
            model={model}
            active={model.id === state.activeId}
            onOpen={() => void actions.openModel(model)}
            onDelete={() => actions.askDelete(model)}
          />
        ))}
      </ul>
    </section>
  );
}

function ModelRow(props: { model: ModelView; active: boolean; onOpen(): void; onDelete(): void }) {
  const { model, active } = props;
  return (
    <li
      className={active ? "model-row model-row--active" : "model-row"}
      aria-current={active ? "true" : undefined}
    >
      <button type="button" className="model-row__main" onClick={props.onOpen}>
        <span className="model-row__name">{model.name}</span>
        <span className="model-row__id">{model.modelId}</span>
        <span className="model-row__meta">{`${model.provider} · ${model.url}`}</span>
        <span className="model-row__time">{rowTime(model.updatedAt)}</span>
      </button>
      <div className="model-row__actions">
        <ModelStatusIcons connectivity={model.connectivity} listingStatus={model.listingStatus} />
        <button
          type="button"
          className="model-row__delete"
          aria-label={t.deleteRow(model.name)}
          title={t.deleteHover}
          onClick={props.onDelete}
        >
          <TrashIcon />
        </button>
      </div>
    </li>
  );
}
