import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { appService, type ModelView } from "../bridge/appService";
import { failureText } from "../bridge/errors";
import { copyOrSelect } from "../controls/copy-text";
import { usePageLeaving } from "../controls/page-leaving";
import { usePoller } from "../controls/poller";
import type { ToastOptions } from "../controls/toast-controller";
import { editorTexts, workspaceTexts } from "../texts";
import type { ListFilter } from "./filters";
import { explainProblem, type ProblemContext } from "./problems";
import { type ActionKind, admitAction, type RunningAction } from "./running";
import {
  actionEnded,
  actionStarted,
  buildDraft,
  changeAddress,
  changeProvider,
  chooseModelId,
  delistRefusal,
  detectionSeen,
  discoveryEmpty,
  discoveryFound,
  editorGates,
  formIsSelectedModel,
  initialState,
  loadEnded,
  loadStarted,
  loadSucceeded,
  mergeChangedModel,
  publishRefusal,
  removeModel,
  selectedModel,
  selectIntoEditor,
  setActivity,
  setApiKey,
  setDisplayName,
  setFilter,
  setPendingDeletion,
  setStateWarnings,
  startNewModel,
  syncFailed,
  syncSucceeded,
  type WorkspaceState,
} from "./workspace-state";

export const RELOAD_INTERVAL_MS = 45_000;
export const ACTIVITY_POLL_MS = 2000;

export interface Notice {
  show(text: string, options?: ToastOptions): void;
  dismiss(): void;
}

export interface WorkspaceActions {
  load(silent: boolean): Promise<void>;
  // The refresh button: a silent load, ignored while any load runs.
  refresh(): Promise<void>;
  openModel(model: ModelView): Promise<void>;
  startNew(): void;
  // `opener` is the control the person used; the dialog gives the focus back to it.
  askDelete(model: ModelView, opener?: HTMLElement | null): void;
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
  // Puts `text` on the clipboard, or, where the page may not, selects `shown` and says how to copy.
  copy(text: string, shown: HTMLElement | null): Promise<void>;
  // Asks the relay's traffic figures once.
  fetchActivity(): Promise<void>;
}

export interface Workspace {
  state: WorkspaceState;
  actions: WorkspaceActions;
  // The control that opened the deletion dialog.
  deletionOpener: HTMLElement | null;
}

// One workspace's state and actions. Answers are applied to the latest state in the order they arrive;
// once the workspace is gone (signed out mid-call, from the start of the fade out), nothing more is
// applied or shown. Every action that changes a record runs at most once at a time (running.ts).
export function useWorkspace(notice: Notice): Workspace {
  const store = useRef<WorkspaceState>(initialState());
  const [state, setState] = useState(store.current);
  const noticeRef = useRef(notice);
  noticeRef.current = notice;
  const opener = useRef<HTMLElement | null>(null);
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
    // A failure told in the backend's words, or, for the common transport cases, in one line that says
    // what to do; such a line stays until dismissed, with the original under "详情".
    const report = (raw: string, ctx: ProblemContext = {}) => {
      const problem = explainProblem(raw, ctx);
      if (problem) noticeRef.current.show(problem.text, { detail: problem.detail, sticky: true });
      else show(raw);
    };

    // Runs a call and hands its answer or failure on only while the workspace that started it exists.
    // The failure comes with the time the call took.
    async function settle<T>(
      call: () => Promise<T>,
      done: (value: T) => void,
      failed: (err: unknown, elapsedMs: number) => void,
    ): Promise<void> {
      const token = life.current;
      const started = performance.now();
      let value: T;
      try {
        value = await call();
      } catch (err) {
        if (token.alive) failed(err, performance.now() - started);
        return;
      }
      if (token.alive) done(value);
    }

    // Runs `body` as the one `kind` action in flight (for `modelId`), or refuses: a second click on a
    // running action does nothing, and an action on a model that another one is changing is refused at
    // once with a notice.
    async function exclusive(
      kind: ActionKind,
      modelId: string | null,
      name: string,
      body: () => Promise<void>,
    ) {
      const admission = admitAction(store.current.running, kind, modelId);
      if (!admission.admit) {
        if (admission.notice !== null) show(admission.notice);
        return;
      }
      const action: RunningAction = { kind, modelId, name };
      const token = life.current;
      apply((s) => actionStarted(s, action));
      try {
        await body();
      } finally {
        if (token.alive) apply((s) => actionEnded(s, action));
      }
    }

    const selectedName = () => selectedModel(store.current)?.name ?? store.current.editor.name.trim();

    async function load(silent: boolean) {
      const token = life.current;
      apply((s) => loadStarted(s, silent));
      await settle(
        () => appService.listModels(),
        (models) => apply((s) => syncSucceeded(loadSucceeded(s, models, silent), Date.now())),
        (err, elapsedMs) => {
          const text = failureText(err, workspaceTexts.loadFailed);
          apply((s) => syncFailed(s, text));
          report(text, { elapsedMs });
        },
      );
      if (token.alive) apply((s) => loadEnded(s, silent));
      // The agent's state files may have gone bad (or been mended) since the last look.
      await settle(
        () => appService.stateWarnings(),
        (warnings) => apply((s) => setStateWarnings(s, warnings)),
        () => {
          // An older agent without the command, or no answer: the warnings stand as they were.
        },
      );
    }

    return {
      load,
      refresh: async () => {
        if (store.current.loading || store.current.refreshing > 0) return;
        await load(true);
      },
      openModel: (row) =>
        settle(
          () => appService.getModel(row.id),
          (model) => apply((s) => selectIntoEditor(s, model)),
          (err, elapsedMs) => {
            apply((s) => selectIntoEditor(s, row));
            report(failureText(err, workspaceTexts.openFailed), { elapsedMs });
          },
        ),
      startNew: () => apply(startNewModel),
      askDelete: (model, from) => {
        const admission = admitAction(store.current.running, "delete", model.id);
        if (!admission.admit) {
          if (admission.notice !== null) show(admission.notice);
          return;
        }
        opener.current = from ?? null;
        apply((s) => setPendingDeletion(s, model));
      },
      cancelDelete: () => apply((s) => setPendingDeletion(s, null)),
      confirmDelete: async () => {
        const model = store.current.pendingDeletion;
        if (!model) return;
        apply((s) => setPendingDeletion(s, null));
        await exclusive("delete", model.id, model.name, () =>
          settle(
            () => appService.deleteModel(model.id),
            () => {
              apply((s) => removeModel(s, model.id));
              show(workspaceTexts.deleted);
            },
            (err, elapsedMs) => report(failureText(err, workspaceTexts.deleteFailed), { elapsedMs }),
          ),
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
        const ctx: ProblemContext = { address: url.trim(), providerId };
        // Discovery against the selected model's own server tells how that model fares.
        const own = formIsSelectedModel(store.current) ? store.current.activeId : null;
        const seen = (passed: boolean) => {
          if (own !== null) apply((s) => detectionSeen(s, own, passed));
        };
        await exclusive("detect", null, "", () =>
          settle(
            () => appService.discoverProviderModels(providerId, url.trim(), key === "" ? undefined : key),
            (found) => {
              if (found.models.length === 0) {
                apply(discoveryEmpty);
                seen(false);
                report(found.message || editorTexts.noModelsFound, ctx);
                return;
              }
              apply((s) => discoveryFound(s, found.models));
              seen(true);
              show(editorTexts.found(found.models.length));
            },
            (err, elapsedMs) => report(failureText(err, editorTexts.detectFailed), { ...ctx, elapsedMs }),
          ),
        );
      },
      save: async () => {
        if (!editorGates(store.current).formComplete) {
          show(editorTexts.formIncomplete);
          return;
        }
        const draft = buildDraft(store.current);
        const token = life.current;
        const ctx: ProblemContext = { address: draft.url, providerId: draft.providerId };
        await exclusive("save", store.current.activeId, selectedName(), () => {
          // Each call's own time counts for a time-out, not the pair's.
          let started = performance.now();
          return settle(
            async () => {
              const saved = await appService.saveModelDraft(draft);
              // Signed out meanwhile: the draft is saved, but this workspace asks nothing more.
              if (!token.alive) return null;
              started = performance.now();
              const detection = await appService.detectModel(saved.id);
              return { saved, detection };
            },
            (answer) => {
              if (!answer) return;
              const { saved, detection } = answer;
              apply((s) =>
                detectionSeen(
                  mergeChangedModel(s, detection.model ?? saved),
                  saved.id,
                  detection.debugPassed,
                ),
              );
              if (detection.debugPassed) show(editorTexts.savedAndPassed);
              else report(detection.message || editorTexts.savedNotPassed, ctx);
            },
            (err) =>
              report(failureText(err, editorTexts.saveFailed), {
                ...ctx,
                elapsedMs: performance.now() - started,
              }),
          );
        });
      },
      publish: async () => {
        const refusal = publishRefusal(store.current);
        const id = store.current.activeId;
        if (refusal !== null || id === null) {
          show(refusal ?? editorTexts.formUnfinished);
          return;
        }
        await exclusive("publish", id, selectedName(), () =>
          settle(
            () => appService.publishModel(id),
            (model) => {
              apply((s) => mergeChangedModel(s, model));
              show(editorTexts.published(model.name));
            },
            (err, elapsedMs) => report(failureText(err, editorTexts.publishFailed), { elapsedMs }),
          ),
        );
      },
      copy: async (text, shown) => {
        const how = await copyOrSelect(text, shown);
        if (!life.current.alive) return;
        if (how === "copied") show(editorTexts.copied);
        else noticeRef.current.show(editorTexts.copyRefused, { sticky: true });
      },
      fetchActivity: () =>
        settle(
          () => appService.relayActivity(),
          (activity) => apply((s) => setActivity(s, activity)),
          () => {
            // The figures stay as they were until the next answer.
          },
        ),
      delist: async () => {
        const refusal = delistRefusal(store.current);
        const id = store.current.activeId;
        if (refusal !== null || id === null) {
          show(refusal ?? editorTexts.cannotDelist);
          return;
        }
        await exclusive("delist", id, selectedName(), () =>
          settle(
            () => appService.delistModel(id),
            (model) => {
              apply((s) => mergeChangedModel(s, model));
              show(editorTexts.delisted(model.name));
            },
            (err, elapsedMs) => report(failureText(err, editorTexts.delistFailed), { elapsedMs }),
          ),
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

  // The relay's traffic, every 2 s while the page is visible, until signed out.
  usePoller(actions.fetchActivity, ACTIVITY_POLL_MS, !leaving);

  return { state, actions, deletionOpener: opener.current };
}
