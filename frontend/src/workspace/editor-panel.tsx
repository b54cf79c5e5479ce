import { ProviderSelect } from "../controls/provider-select";
import { PROVIDER_OPTIONS, providerCard } from "./catalogue";
import type { WorkspaceActions } from "./use-workspace";
import {
  editorGates,
  identifierOptions,
  selectedModel,
  stateLine,
  type WorkspaceState,
} from "./workspace-state";
import "./editor-panel.css";

export function EditorPanel({ state, actions }: { state: WorkspaceState; actions: WorkspaceActions }) {
  const { editor } = state;
  const card = providerCard(editor.providerId);
  const selected = selectedModel(state);
  const gates = editorGates(state);

  return (
    <section className="ws-panel editor-panel" aria-label="模型发布">
      <header className="editor-head">
        <h2 className="ws-panel-title">模型发布</h2>
        <span className="editor-pill">本地 Provider</span>
      </header>
      <div className="editor-form">
        <ProviderSelect
          id="provider"
          ariaLabel="部署方式"
          value={editor.providerId}
          options={[...PROVIDER_OPTIONS]}
          onChange={actions.changeProvider}
        />
        <p className="editor-description">{card.description}</p>
        <div className="editor-detail">
          <p>
            默认地址：<code>{card.defaultBaseUrl}</code>
          </p>
          <p>
            启动示例：<code>{card.docsHint}</code>
          </p>
        </div>
        <input
          className="ws-field"
          type="text"
          placeholder="服务 Base URL"
          aria-label="服务地址"
          autoComplete="off"
          spellCheck={false}
          value={editor.url}
          onChange={(e) => actions.changeAddress(e.target.value)}
        />
        <input
          className="ws-field"
          type="password"
          placeholder="API Key（可选）"
          aria-label="API Key"
          autoComplete="new-password"
          value={editor.apiKey}
          onChange={(e) => actions.setApiKey(e.target.value)}
        />
        <ProviderSelect
          id="model-id"
          ariaLabel="模型标识"
          value={editor.modelId}
          options={identifierOptions(editor.modelId, state.discovered)}
          onChange={actions.chooseModelId}
        />
        <input
          className="ws-field"
          type="text"
          placeholder="展示名称（检测后自动填充，可修改）"
          aria-label="展示名称"
          autoComplete="off"
          value={editor.name}
          onChange={(e) => actions.setDisplayName(e.target.value)}
        />
      </div>
      <footer className="editor-footer">
        {selected && <p className="editor-state-line">{stateLine(selected)}</p>}
        <div className="editor-buttons">
          <button
            type="button"
            className="editor-button editor-detect"
            disabled={!gates.canDetect}
            onClick={() => void actions.detect()}
          >
            检测
          </button>
          <button
            type="button"
            className="editor-button editor-publish"
            disabled={!gates.canPublish}
            onClick={() => void actions.publish()}
          >
            发布
          </button>
          <button
            type="button"
            className="editor-button editor-plain"
            disabled={!gates.canDelist}
            onClick={() => void actions.delist()}
          >
            下架
          </button>
          <button
            type="button"
            className="editor-button editor-plain editor-save"
            disabled={!gates.formComplete}
            onClick={() => void actions.save()}
          >
            保存
          </button>
        </div>
      </footer>
    </section>
  );
}
