import { useRef } from "react";
import { BusyButton } from "../controls/busy-button";
import { ProviderSelect } from "../controls/provider-select";
import { useScrollCue } from "../controls/scroll-cue";
import { controlTexts, editorTexts as t } from "../texts";
import { PROVIDER_OPTIONS, providerCard } from "./catalogue";
import { PublicAccess } from "./public-access";
import { isRunning } from "./running";
import type { WorkspaceActions } from "./use-workspace";
import {
  activityOf,
  editorGates,
  identifierOptions,
  publishedElsewhere,
  selectedModel,
  stateLine,
  type WorkspaceState,
} from "./workspace-state";
import "./editor-panel.css";

export function EditorPanel({ state, actions }: { state: WorkspaceState; actions: WorkspaceActions }) {
  const { editor, running } = state;
  const card = providerCard(editor.providerId);
  const selected = selectedModel(state);
  const gates = editorGates(state);
  const line = selected ? stateLine(selected, state.failedDetections.includes(selected.id)) : null;
  const other = publishedElsewhere(state);
  const form = useRef<HTMLDivElement>(null);
  useScrollCue(form);

  return (
    <section className="workspace__panel editor-panel" aria-label={t.title}>
      <header className="editor-panel__head">
        <h2 className="workspace__panel-title">{t.title}</h2>
        <span className="editor-panel__pill">{t.pill}</span>
      </header>
      <div className="editor-panel__form scroll-cue" ref={form}>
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
        {other ? (
          <p className="editor-panel__warning" role="note">
            {t.publishedElsewhere(other.modelId, other.name)}
          </p>
        ) : null}
        <input
          className="workspace__field"
          type="text"
          placeholder={t.displayNamePlaceholder}
          aria-label={t.displayName}
          autoComplete="off"
          value={editor.name}
          onChange={(e) => actions.setDisplayName(e.target.value)}
        />
        {selected && selected.publicEndpoint !== "" ? (
          <PublicAccess model={selected} activity={activityOf(state, selected.modelId)} copy={actions.copy} />
        ) : null}
      </div>
      <footer className="editor-panel__footer">
        {line ? (
          <p className={`editor-panel__state${line.failed ? " editor-panel__state--failed" : ""}`}>
            {line.text}
          </p>
        ) : null}
        <div className="editor-panel__buttons">
          <BusyButton
            className="editor-panel__button editor-panel__button--detect"
            busy={isRunning(running, "detect")}
            disabled={!gates.canDetect}
            onClick={() => void actions.detect()}
          >
            {t.detect}
          </BusyButton>
          <BusyButton
            className="editor-panel__button editor-panel__button--publish"
            busy={isRunning(running, "publish")}
            disabled={!gates.canPublish}
            onClick={() => void actions.publish()}
          >
            {t.publish}
          </BusyButton>
          <BusyButton
            className="editor-panel__button editor-panel__button--plain"
            busy={isRunning(running, "delist")}
            disabled={!gates.canDelist}
            onClick={() => void actions.delist()}
          >
            {t.delist}
          </BusyButton>
          <BusyButton
            className="editor-panel__button editor-panel__button--plain editor-panel__button--save"
            busy={isRunning(running, "save")}
            disabled={!gates.formComplete}
            onClick={() => void actions.save()}
          >
            {t.save}
          </BusyButton>
        </div>
      </footer>
    </section>
  );
}
