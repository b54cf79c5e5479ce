import { ProviderSelect } from "../controls/provider-select";
import { controlTexts, editorTexts as t } from "../texts";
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
    <section className="workspace__panel editor-panel" aria-label={t.title}>
      <header className="editor-panel__head">
        <h2 className="workspace__panel-title">{t.title}</h2>
        <span className="editor-panel__pill">{t.pill}</span>
      </header>
      <div className="editor-panel__form">
        <ProviderSelect
          id="provider"
          ariaLabel={controlTexts.providerSelect}
          value={editor.providerId}
          options={[...PROVIDER_OPTIONS]}
          onChange={actions.changeProvider}
        />
        <p className="editor-panel__description">{card.description}</p>
        <div className="editor-panel__detail">
          <p>
            {t.defaultAddress}
            <code>{card.defaultBaseUrl}</code>
          </p>
          <p>
            {t.startExample}
            <code>{card.docsHint}</code>
          </p>
        </div>
        <input
          className="workspace__field"
          type="text"
          placeholder={t.addressPlaceholder}
          aria-label={t.address}
          autoComplete="off"
          spellCheck={false}
          value={editor.url}
          onChange={(e) => actions.changeAddress(e.target.value)}
        />
        <input
          className="workspace__field"
          type="password"
          placeholder={t.apiKeyPlaceholder}
          aria-label={t.apiKey}
          autoComplete="new-password"
          value={editor.apiKey}
          onChange={(e) => actions.setApiKey(e.target.value)}
        />
        <ProviderSelect
          id="model-id"
          ariaLabel={t.modelId}
          value={editor.modelId}
          options={identifierOptions(editor.modelId, state.discovered)}
          onChange={actions.chooseModelId}
        />
        <input
          className="workspace__field"
          type="text"
          placeholder={t.displayNamePlaceholder}
          aria-label={t.displayName}
          autoComplete="off"
          value={editor.name}
          onChange={(e) => actions.setDisplayName(e.target.value)}
        />
      </div>
      <footer className="editor-panel__footer">
        {selected && <p className="editor-panel__state">{stateLine(selected)}</p>}
        <div className="editor-panel__buttons">
          <button
            type="button"
            className="editor-panel__button editor-panel__button--detect"
            disabled={!gates.canDetect}
            onClick={() => void actions.detect()}
          >
            {t.detect}
          </button>
          <button
            type="button"
            className="editor-panel__button editor-panel__button--publish"
            disabled={!gates.canPublish}
            onClick={() => void actions.publish()}
          >
            {t.publish}
          </button>
          <button
            type="button"
            className="editor-panel__button editor-panel__button--plain"
            disabled={!gates.canDelist}
            onClick={() => void actions.delist()}
          >
            {t.delist}
          </button>
          <button
            type="button"
            className="editor-panel__button editor-panel__button--plain editor-panel__button--save"
            disabled={!gates.formComplete}
            onClick={() => void actions.save()}
          >
            {t.save}
          </button>
        </div>
      </footer>
    </section>
  );
}
