// The workspace's state and every change to it, as pure functions of the state. The hook in
// use-workspace.ts applies them to the latest state as calls are answered, in arrival order.
import type { Draft, ModelView, RelayActivityView, StateWarning } from "../bridge/appService";
import { editorTexts as t } from "../texts";
import { DEFAULT_CARD, type Option, providerCard } from "./catalogue";
import { deriveDisplayName } from "./display-name";
import { type ListFilter, NO_FILTER } from "./filters";
import type { RunningAction } from "./running";

export interface EditorFields {
  providerId: string;
  name: string;
  modelId: string;
  url: string;
  apiKey: string;
}

export interface WorkspaceState {
  models: ModelView[];
  activeId: string | null;
  loading: boolean;
  // Silent loads in flight (the tick and the refresh button may overlap).
  refreshing: number;
  filter: ListFilter;
  editor: EditorFields;
  discovered: string[];
  lastDerivedName: string;
  pendingDeletion: ModelView | null;
  // Bumped by every select-into-editor and start-new; the notice on screen is dismissed when it moves.
  selectionEpoch: number;
  // Actions whose calls are in flight (running.ts).
  running: readonly RunningAction[];
  // Models whose last detection in this workspace failed: the stored record cannot tell "never
  // detected" from "detected and failed", but the person who just watched it fail can.
  failedDetections: readonly string[];
  // The last list load failed (not for an expired session): the list is as of `lastSyncAt`.
  syncFailed: boolean;
  // When the list last loaded (ms since the epoch), or null before the first good load.
  lastSyncAt: number | null;
  // Relay traffic per model identifier since the agent started.
  activity: readonly RelayActivityView[];
  // State files or the state folder that the agent cannot use, as it last said.
  stateWarnings: readonly StateWarning[];
}

const NEW_EDITOR: EditorFields = {
  providerId: DEFAULT_CARD.id,
  name: "",
  modelId: "",
  url: DEFAULT_CARD.defaultBaseUrl,
  apiKey: "",
};

export function initialState(): WorkspaceState {
  return {
    models: [],
    activeId: null,
    loading: true,
    refreshing: 0,
    filter: NO_FILTER,
    editor: NEW_EDITOR,
    discovered: [],
    lastDerivedName: "",
    pendingDeletion: null,
    selectionEpoch: 0,
    running: [],
    failedDetections: [],
    syncFailed: false,
    lastSyncAt: null,
    activity: [],
    stateWarnings: [],
  };
}

export function selectedModel(s: WorkspaceState): ModelView | null {
  if (s.activeId === null) return null;
  return s.models.find((m) => m.id === s.activeId) ?? null;
}

export function selectIntoEditor(s: WorkspaceState, model: ModelView): WorkspaceState {
  return {
    ...s,
    activeId: model.id,
    // The page never holds a stored key: the field starts empty.
    editor: {
      providerId: model.providerId,
      name: model.name,
      modelId: model.modelId,
      url: model.url,
      apiKey: "",
    },
    discovered: [],
    lastDerivedName: deriveDisplayName(model.modelId),
    selectionEpoch: s.selectionEpoch + 1,
  };
}

export function startNewModel(s: WorkspaceState): WorkspaceState {
  return {
    ...s,
    activeId: null,
    editor: NEW_EDITOR,
    discovered: [],
    lastDerivedName: "",
    selectionEpoch: s.selectionEpoch + 1,
  };
}

function selectFirstOrNew(s: WorkspaceState): WorkspaceState {
  const first = s.models[0];
  return first ? selectIntoEditor(s, first) : startNewModel(s);
}

// A model as the backend returned it after a save, publish or delist goes to the top and is selected.
export function mergeChangedModel(s: WorkspaceState, model: ModelView): WorkspaceState {
  const models = [model, ...s.models.filter((m) => m.id !== model.id)];
  return selectIntoEditor({ ...s, models }, model);
}

export function loadStarted(s: WorkspaceState, silent: boolean): WorkspaceState {
  return silent ? { ...s, refreshing: s.refreshing + 1 } : { ...s, loading: true };
}

export function loadEnded(s: WorkspaceState, silent: boolean): WorkspaceState {
  return silent ? { ...s, refreshing: Math.max(0, s.refreshing - 1) } : { ...s, loading: false };
}

// A silent load touches the editor only when the selected model has gone; edits in progress survive
// even when the server's copy of the selected model changed.
export function loadSucceeded(s: WorkspaceState, models: ModelView[], silent: boolean): WorkspaceState {
  const next = { ...s, models };
  if (!silent) return selectFirstOrNew(next);
  if (s.activeId !== null && !models.some((m) => m.id === s.activeId)) return selectFirstOrNew(next);
  return next;
}

export function removeModel(s: WorkspaceState, id: string): WorkspaceState {
  const next = {
    ...s,
    models: s.models.filter((m) => m.id !== id),
    failedDetections: s.failedDetections.filter((f) => f !== id),
  };
  return s.activeId === id ? startNewModel(next) : next;
}

export function setFilter(s: WorkspaceState, change: Partial<ListFilter>): WorkspaceState {
  return { ...s, filter: { ...s.filter, ...change } };
}

export function setPendingDeletion(s: WorkspaceState, model: ModelView | null): WorkspaceState {
  return { ...s, pendingDeletion: model };
}

// Editor

export function nameUntouched(s: WorkspaceState): boolean {
  return s.editor.name.trim() === "" || s.editor.name === s.lastDerivedName;
}

function withDerivedName(s: WorkspaceState, modelId: string): WorkspaceState {
  if (!nameUntouched(s)) return s;
  const name = deriveDisplayName(modelId);
  return { ...s, editor: { ...s.editor, name }, lastDerivedName: name };
}

// Also for the card already chosen; the selection stays, so a saved model changes when next saved.
export function changeProvider(s: WorkspaceState, providerId: string): WorkspaceState {
  const card = providerCard(providerId);
  const untouched = nameUntouched(s);
  const editor = { ...s.editor, providerId, url: card.defaultBaseUrl, modelId: "", apiKey: "" };
  if (!untouched) return { ...s, editor, discovered: [] };
  return { ...s, editor: { ...editor, name: "" }, discovered: [], lastDerivedName: "" };
}

export function changeAddress(s: WorkspaceState, url: string): WorkspaceState {
  return { ...s, editor: { ...s.editor, url }, discovered: [] };
}

export function chooseModelId(s: WorkspaceState, modelId: string): WorkspaceState {
  return withDerivedName({ ...s, editor: { ...s.editor, modelId } }, modelId);
}

export function setApiKey(s: WorkspaceState, apiKey: string): WorkspaceState {
  return { ...s, editor: { ...s.editor, apiKey } };
}

export function setDisplayName(s: WorkspaceState, name: string): WorkspaceState {
  return { ...s, editor: { ...s.editor, name } };
}

// Models found on the local server: keep a listed current identifier, else take the first found.
export function discoveryFound(s: WorkspaceState, models: string[]): WorkspaceState {
  const current = s.editor.modelId.trim();
  const keep = current !== "" && models.includes(current);
  const modelId = keep ? current : (models[0] ?? "");
  const next = { ...s, discovered: models, editor: keep ? s.editor : { ...s.editor, modelId } };
  return withDerivedName(next, modelId);
}

export function discoveryEmpty(s: WorkspaceState): WorkspaceState {
  return { ...s, discovered: [] };
}

export function identifierOptions(modelId: string, discovered: readonly string[]): Option[] {
  const ids: string[] = [];
  const current = modelId.trim();
  if (current !== "" && !discovered.includes(current)) ids.push(current);
  for (const id of discovered) if (!ids.includes(id)) ids.push(id);
  if (ids.length === 0) return [{ id: "", label: t.noModelIds }];
  return ids.map((id) => ({ id, label: id }));
}

export interface EditorGates {
  canDetect: boolean;
  formComplete: boolean;
  canPublish: boolean;
  canDelist: boolean;
}

// The gates read the stored model in the list, not the form: edits never unlock publishing.
export function editorGates(s: WorkspaceState): EditorGates {
  const { name, modelId, url } = s.editor;
  const selected = selectedModel(s);
  const passed = selected?.debugPassed === true;
  const listing = selected?.listingStatus ?? "draft";
  const formComplete = name.trim() !== "" && modelId.trim() !== "" && url.trim() !== "";
  return {
    canDetect: url.trim() !== "",
    formComplete,
    canPublish: formComplete && passed && listing !== "published",
    canDelist: formComplete && passed && listing === "published" && selected !== null,
  };
}

// Why "发布" cannot go ahead, or null when it can.
export function publishRefusal(s: WorkspaceState): string | null {
  const selected = selectedModel(s);
  if (editorGates(s).canPublish && s.activeId !== null) return null;
  if (!selected?.debugPassed) return t.needsDetection;
  if (selected.listingStatus === "published") return t.alreadyPublished;
  return t.formUnfinished;
}

export function delistRefusal(s: WorkspaceState): string | null {
  const selected = selectedModel(s);
  if (editorGates(s).canDelist && s.activeId !== null) return null;
  if (!selected?.debugPassed) return t.needsDetection;
  if (selected.listingStatus !== "published") return t.onlyPublishedDelist;
  return t.cannotDelist;
}

export function buildDraft(s: WorkspaceState): Draft {
  const apiKey = s.editor.apiKey.trim();
  const draft: Draft = {
    id: s.activeId ?? "",
    name: s.editor.name.trim(),
    modelId: s.editor.modelId.trim(),
    providerId: s.editor.providerId,
    url: s.editor.url.trim(),
  };
  if (apiKey !== "") draft.apiKey = apiKey;
  return draft;
}

export function actionStarted(s: WorkspaceState, action: RunningAction): WorkspaceState {
  return { ...s, running: [...s.running, action] };
}

export function actionEnded(s: WorkspaceState, action: RunningAction): WorkspaceState {
  return { ...s, running: s.running.filter((r) => r !== action) };
}

// The outcome of a detection seen in this workspace.
export function detectionSeen(s: WorkspaceState, id: string, passed: boolean): WorkspaceState {
  const others = s.failedDetections.filter((f) => f !== id);
  return { ...s, failedDetections: passed ? others : [...others, id] };
}

// Whether the form still points at the selected model's own server, so that what the form's
// discovery finds says something about that model.
export function formIsSelectedModel(s: WorkspaceState): boolean {
  const selected = selectedModel(s);
  return (
    selected !== null &&
    s.editor.providerId === selected.providerId &&
    s.editor.url.trim() === selected.url.trim()
  );
}

// Another record that is published under the identifier in the form: public requests for it keep
// going to that record, whatever this one is saved with.
export function publishedElsewhere(s: WorkspaceState): ModelView | null {
  const modelId = s.editor.modelId.trim();
  if (modelId === "") return null;
  return (
    s.models.find((m) => m.id !== s.activeId && m.listingStatus === "published" && m.modelId === modelId) ??
    null
  );
}

export interface StateLine {
  text: string;
  failed: boolean;
}

// A detection that failed in this workspace says so, whatever the stored record says.
export function stateLine(model: ModelView, failedHere = false): StateLine {
  const detection = failedHere ? t.failed : model.debugPassed ? t.passed : t.notDetected;
  return { text: `${detection} · ${t.listing[model.listingStatus]}`, failed: failedHere };
}

// The backend's texts for a session that has ended: the list then says nothing about the service.
const SESSION_ENDED = /登录已过期/;

export function isSessionEnded(text: string): boolean {
  return SESSION_ENDED.test(text);
}

export function syncSucceeded(s: WorkspaceState, at: number): WorkspaceState {
  return { ...s, syncFailed: false, lastSyncAt: at };
}

// A failed load: the service is out of reach unless the failure is an ended session.
export function syncFailed(s: WorkspaceState, text: string): WorkspaceState {
  return isSessionEnded(text) ? s : { ...s, syncFailed: true };
}

export function setActivity(s: WorkspaceState, activity: readonly RelayActivityView[]): WorkspaceState {
  return { ...s, activity };
}

export function setStateWarnings(s: WorkspaceState, warnings: readonly StateWarning[]): WorkspaceState {
  return { ...s, stateWarnings: warnings };
}

// The traffic of one model identifier, or null while it has none.
export function activityOf(s: WorkspaceState, modelId: string): RelayActivityView | null {
  const a = s.activity.find((e) => e.modelId === modelId);
  return a && a.requests > 0 ? a : null;
}
