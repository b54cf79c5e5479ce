import { describe, expect, test } from "vitest";
import { type ActionKind, admitAction, type RunningAction } from "./running";

const saving: RunningAction = { kind: "save", modelId: "m1", name: "Qwen" };
const deleting: RunningAction = { kind: "delete", modelId: "m2", name: "Llama" };
const discovering: RunningAction = { kind: "detect", modelId: null, name: "" };

describe("one click is one action", () => {
  test.each<[string, RunningAction[], ActionKind, string | null, ReturnType<typeof admitAction>]>([
    ["nothing running", [], "publish", "m1", { admit: true }],
    ["the same button again", [saving], "save", "m9", { admit: false, notice: null }],
    ["a second discovery", [discovering], "detect", null, { admit: false, notice: null }],
    ["the same row's deletion again", [deleting], "delete", "m2", { admit: false, notice: null }],
    ["another row's deletion", [deleting], "delete", "m3", { admit: true }],
    [
      "publishing a model being saved",
      [saving],
      "publish",
      "m1",
      { admit: false, notice: "「Qwen」正在保存，请等它完成后再试" },
    ],
    [
      "saving a model being deleted",
      [deleting],
      "save",
      "m2",
      { admit: false, notice: "「Llama」正在删除，请等它完成后再试" },
    ],
    ["publishing another model", [saving], "publish", "m2", { admit: true }],
    ["a new model's save beside another", [deleting], "save", null, { admit: true }],
    ["discovery beside a save", [saving], "detect", null, { admit: true }],
  ])("%s", (_name, running, kind, modelId, admission) => {
    expect(admitAction(running, kind, modelId)).toEqual(admission);
  });
});
