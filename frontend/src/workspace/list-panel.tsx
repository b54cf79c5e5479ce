import type { ModelView } from "../bridge/appService";
import { ModelStatusIcons } from "../controls/model-status-icons";
import { ProviderSelect } from "../controls/provider-select";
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
  if (!loading && models.length === 0) emptyText = "暂无模型，填写配置后点击「保存」。";
  else if (models.length > 0 && visible.length === 0) emptyText = "无匹配模型，请调整筛选条件。";

  return (
    <section className="ws-panel list-panel" aria-label="模型列表">
      <header className="list-head">
        <h2 className="ws-panel-title">模型列表</h2>
        <div className="list-head-actions">
          <span className="list-count">
            {countPillText(loading, refreshing, visible.length, models.length)}
          </span>
          <button
            type="button"
            className="list-round-button"
            aria-label="新增模型"
            title="新增模型"
            disabled={loading}
            onClick={actions.startNew}
          >
            <PlusIcon />
          </button>
          <button
            type="button"
            className="list-round-button"
            aria-label="刷新列表"
            title="刷新列表"
            disabled={loading || refreshing}
            onClick={() => void actions.load(true)}
          >
            <RefreshIcon className={refreshing ? "list-refresh-spin" : undefined} />
          </button>
        </div>
      </header>
      <div className="list-toolbar">
        <input
          className="ws-field"
          type="text"
          placeholder="搜索名称、标识或地址"
          aria-label="搜索模型"
          value={filter.search}
          onChange={(e) => actions.setFilter({ search: e.target.value })}
        />
        <div className="list-filters">
          <ProviderSelect
            id="list-provider-filter"
            ariaLabel="按部署方式筛选"
            value={filter.providerId}
            options={[...PROVIDER_FILTER_OPTIONS]}
            onChange={(id) => actions.setFilter({ providerId: id })}
          />
          <ProviderSelect
            id="list-status-filter"
            ariaLabel="按发布状态筛选"
            value={filter.listingStatus}
            options={[...STATUS_FILTER_OPTIONS]}
            onChange={(id) => actions.setFilter({ listingStatus: id })}
          />
          <ProviderSelect
            id="list-connectivity-filter"
            ariaLabel="按连通性筛选"
            value={filter.connectivity}
            options={[...CONNECTIVITY_FILTER_OPTIONS]}
            onChange={(id) => actions.setFilter({ connectivity: id })}
          />
        </div>
      </div>
      <ul className="list-rows">
        {emptyText !== "" && <li className="list-empty">{emptyText}</li>}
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
    <li className={active ? "list-row is-active" : "list-row"} aria-current={active ? "true" : undefined}>
      <button type="button" className="list-row-main" onClick={props.onOpen}>
        <span className="list-row-name">{model.name}</span>
        <span className="list-row-id">{model.modelId}</span>
        <span className="list-row-meta">{`${model.provider} · ${model.url}`}</span>
        <span className="list-row-time">{rowTime(model.updatedAt)}</span>
      </button>
      <div className="list-row-actions">
        <ModelStatusIcons connectivity={model.connectivity} listingStatus={model.listingStatus} />
        <button
          type="button"
          className="list-row-delete"
          aria-label={`删除 ${model.name}`}
          title="删除"
          onClick={props.onDelete}
        >
          <TrashIcon />
        </button>
      </div>
    </li>
  );
}
