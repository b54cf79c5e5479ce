// The actions in flight, so that one click is one action. A second click on an action that is still
// running does nothing; an action on a model that another action is still changing is refused at once
// with a notice naming that action, instead of racing it at the backend.
import { busyTexts } from "../texts";

export type ActionKind = "detect" | "save" | "publish" | "delist" | "delete";

export interface RunningAction {
  kind: ActionKind;
  // The record the action changes; null for a model not saved yet, and for discovery, which
  // changes no record.
  modelId: string | null;
  name: string;
}

export type Admission = { admit: true } | { admit: false; notice: string | null };

export function admitAction(
  running: readonly RunningAction[],
  kind: ActionKind,
  modelId: string | null,
): Admission {
  // One at a time per button; deletion is per row.
  if (running.some((r) => r.kind === kind && (kind !== "delete" || r.modelId === modelId)))
    return { admit: false, notice: null };
  if (modelId === null || kind === "detect") return { admit: true };
  const other = running.find((r) => r.kind !== "detect" && r.modelId === modelId);
  if (!other) return { admit: true };
  return {
    admit: false,
    notice: busyTexts.waitFor(other.name, busyTexts.verbs[other.kind as Exclude<ActionKind, "detect">]),
  };
}

export function isRunning(running: readonly RunningAction[], kind: ActionKind, modelId?: string): boolean {
  return running.some((r) => r.kind === kind && (modelId === undefined || r.modelId === modelId));
}
