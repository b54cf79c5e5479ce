import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { appService, type ModelView } from "../bridge/appService";
import { failureText } from "../bridge/errors";
import { usePageLeaving } from "../controls/page-leaving";
import { editorTexts, workspaceTexts } from "../texts";
import type { ListFilter } from "./filters";
import {
  buildDraft,
  changeAddress,
  changeProvider,
  chooseModelId,
  delistRefusal,
  discoveryEmpty,
  discoveryFound,
  editorGates,
  initialState,
  loadEnded,
  loadStarted,
  loadSucceeded,
  mergeChangedModel,
  publishRefusal,
  removeModel,
  selectIntoEditor,
  setApiKey,
  setDisplayName,
  setFilter,
  setPendingDeletion,
  startNewModel,
  type WorkspaceState,
} from "./workspace-state";

export const RELOAD_INTERVAL_MS = 45_000;

export interface Notice {
  show(text: string): void;
  dismiss(): void;
}

export interface WorkspaceActions {
  load(silent: boolean): Promise<void>;
  openModel(model: ModelView): Promise<void>;
  startNew(): void;
  askDelete(model: ModelView): void;
  cancelDelete(): void;
  confirmDelete(): Promise<void>;
  setFilter(change: Partial<ListFilter>): void;
  changeProvider(id: string): void;
  changeAddress(url: string): void;
  chooseModelId(id: string): void;
  setApiKey(key: string): void;
  setDisplayName(name: string): void;
  detect(): Promise<void>;
  save(): Promise<void>;
  publish(): Promise<void>;
  delist(): Promise<void>;
}

// One workspace's state and actions. Answers are applied to the latest state in the order they arrive;
// once the workspace is gone (signed out mid-call, from the start of the fade out), nothing more is
// applied or shown.
export function useWorkspace(notice: Notice): { state: WorkspaceState; actions: WorkspaceActions } {
  const store = useRef<WorkspaceState>(initialState());
  const [state, setState] = useState(store.current);
  const noticeRef = useRef(notice);
  noticeRef.current = notice;
  // One token per mount: a call compares the token it started under, so a late answer after removal is
  // dropped (also across the double mount of development mode).
  const life = useRef({ alive: false });

  const actions = useMemo<WorkspaceActions>(() => {
    const apply = (change: (s: WorkspaceState) => WorkspaceState) => {
      const before = store.current.selectionEpoch;
      store.current = change(store.current);
      setState(store.current);
      // A selection change clears the notice, so a notice shown right after it shows in full.
      if (store.current.selectionEpoch !== before) noticeRef.current.dismiss();
    };
    const show = (text: string) => noticeRef.current.show(text);

    // Runs a call and hands its answer or failure on only while the workspace that started it exists.
    async function settle<T>(
      call: () => Promise<T>,
      done: (value: T) => void,
      failed: (err: unknown) => void,
    ): Promise<void> {
      const token = life.current;
      let value: T;
      try {
        value = await call();
      } catch (err) {
        if (token.alive) failed(err);
        return;
      }
      if (token.alive) done(value);
    }

    async function load(silent: boolean) {
      const token = life.current;
      apply((s) => loadStarted(s, silent));
      await settle(
        () => appService.listModels(),
        (models) => apply((s) => loadSucceeded(s, models, silent)),
        (err) => show(failureText(err, workspaceTexts.loadFailed)),
      );
      if (token.alive) apply((s) => loadEnded(s, silent));
    }

    return {
      load,
      openModel: (row) =>
        settle(
          () => appService.getModel(row.id),
          (model) => apply((s) => selectIntoEditor(s, model)),
          (err) => {
            apply((s) => selectIntoEditor(s, row));
            show(failureText(err, workspaceTexts.openFailed));
          },
        ),
      startNew: () => apply(startNewModel),
      askDelete: (model) => apply((s) => setPendingDeletion(s, model)),
      cancelDelete: () => apply((s) => setPendingDeletion(s, null)),
      confirmDelete: async () => {
        const model = store.current.pendingDeletion;
        if (!model) return;
        apply((s) => setPendingDeletion(s, null));
        await settle(
          () => appService.deleteModel(model.id),
          () => {
            apply((s) => removeModel(s, model.id));
            show(workspaceTexts.deleted);
          },
          (err) => show(failureText(err, workspaceTexts.deleteFailed)),
        );
      },
      setFilter: (change) => apply((s) => setFilter(s, change)),
      changeProvider: (id) => apply((s) => changeProvider(s, id)),
      changeAddress: (url) => apply((s) => changeAddress(s, url)),
      chooseModelId: (id) => apply((s) => chooseModelId(s, id)),
      setApiKey: (key) => apply((s) => setApiKey(s, key)),
      setDisplayName: (name) => apply((s) => setDisplayName(s, name)),
      detect: async () => {
        const { providerId, url, apiKey } = store.current.editor;
        if (url.trim() === "") {
          show(editorTexts.addressRequired);
          return;
        }
        const key = apiKey.trim();
        await settle(
          () => appService.discoverProviderModels(providerId, url.trim(), key === "" ? undefined : key),
          (found) => {
            if (found.models.length === 0) {
              apply(discoveryEmpty);
              show(found.message || editorTexts.noModelsFound);
              return;
            }
            apply((s) => discoveryFound(s, found.models));
            show(editorTexts.found(found.models.length));
          },
          (err) => show(failureText(err, editorTexts.detectFailed)),
        );
      },
      save: async () => {
        if (!editorGates(store.current).formComplete) {
          show(editorTexts.formIncomplete);
          return;
        }
        const draft = buildDraft(store.current);
        const token = life.current;
        await settle(
          async () => {
            const saved = await appService.saveModelDraft(draft);
            // Signed out meanwhile: the draft is saved, but this workspace asks nothing more.
            if (!token.alive) return null;
            const detection = await appService.detectModel(saved.id);
            return { saved, detection };
          },
          (answer) => {
            if (!answer) return;
            const { saved, detection } = answer;
            apply((s) => mergeChangedModel(s, detection.model ?? saved));
            if (detection.debugPassed) show(editorTexts.savedAndPassed);
            else show(detection.message || editorTexts.savedNotPassed);
          },
          (err) => show(failureText(err, editorTexts.saveFailed)),
        );
      },
      publish: async () => {
        const refusal = publishRefusal(store.current);
        const id = store.current.activeId;
        if (refusal !== null || id === null) {
          show(refusal ?? editorTexts.formUnfinished);
          return;
        }
        await settle(
          () => appService.publishModel(id),
          (model) => {
            apply((s) => mergeChangedModel(s, model));
            show(editorTexts.published(model.name));
          },
          (err) => show(failureText(err, editorTexts.publishFailed)),
        );
      },
      delist: async () => {
        const refusal = delistRefusal(store.current);
        const id = store.current.activeId;
        if (refusal !== null || id === null) {
          show(refusal ?? editorTexts.cannotDelist);
          return;
        }
        await settle(
          () => appService.delistModel(id),
          (model) => {
            apply((s) => mergeChangedModel(s, model));
            show(editorTexts.delisted(model.name));
          },
          (err) => show(failureText(err, editorTexts.delistFailed)),
        );
      },
    };
  }, []);

  // The first load, once per workspace.
  useEffect(() => {
    const token = { alive: true };
    life.current = token;
    void actions.load(false);
    return () => {
      token.alive = false;
    };
  }, [actions]);

  // Signed out: the page still fades out for a moment, but for the user it is gone.
  const leaving = usePageLeaving();
  useLayoutEffect(() => {
    if (leaving) life.current.alive = false;
  }, [leaving]);

  // The reload tick: a new selection starts its period afresh, and a tick that finds the page hidden
  // does nothing.
  const activeId = state.activeId;
  useEffect(() => {
    void activeId; // the key of this timer, not read
    if (leaving) return;
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") void actions.load(true);
    }, RELOAD_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [activeId, actions, leaving]);

  return { state, actions };
}
