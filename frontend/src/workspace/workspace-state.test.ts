import type { ModelView } from "../bridge/appService";
import { PROVIDER_CARDS, providerCard } from "./catalogue";
import { deletionTexts } from "./deletion";
import { rowTime } from "./row-time";
import { model } from "./test-fixtures";
import {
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
  identifierOptions,
  initialState,
  loadSucceeded,
  mergeChangedModel,
  publishedElsewhere,
  publishRefusal,
  removeModel,
  selectIntoEditor,
  setApiKey,
  setDisplayName,
  startNewModel,
  stateLine,
  type WorkspaceState,
} from "./workspace-state";

const a = model({ id: "a", name: "A", modelId: "org/llama3.1:8b", providerId: "vllm", url: "http://a/v1" });
const b = model({ id: "b", name: "B", modelId: "b" });
const c = model({ id: "c", name: "C", modelId: "c" });

function withModels(models: ModelView[], selected: ModelView | null): WorkspaceState {
  const s = { ...initialState(), models, loading: false };
  return selected ? selectIntoEditor(s, selected) : s;
}

describe("provider catalogue", () => {
  test("fifteen cards in order, ollama first; an unknown id looks up the first", () => {
    expect(PROVIDER_CARDS.map((c) => c.id)).toEqual([
      "ollama",
      "vllm",
      "lm-studio",
      "llama-cpp",
      "localai",
      "tgi",
      "sglang",
      "xinference",
      "mlx",
      "fastchat",
      "jan",
      "gpt4all",
      "koboldcpp",
      "tabby",
      "openllm",
    ]);
    expect(providerCard("OLLAMA").id).toBe("ollama");
    expect(providerCard("tabby").defaultBaseUrl).toBe("http://127.0.0.1:5000/v1");
  });
});

describe("selection", () => {
  test("select into editor takes the model's fields, empties the key and derives the last name", () => {
    let s = setApiKey(withModels([a, b], null), "sk-typed");
    s = discoveryFound(s, ["x"]);
    s = selectIntoEditor(s, a);
    expect(s.activeId).toBe("a");
    expect(s.editor).toEqual({
      providerId: "vllm",
      name: "A",
      modelId: "org/llama3.1:8b",
      url: "http://a/v1",
      apiKey: "",
    });
    expect(s.discovered).toEqual([]);
    expect(s.lastDerivedName).toBe("Llama3.1 8B");
  });

  test("merging a changed model puts it on top, keeps the others' order and selects it", () => {
    const changed = { ...b, name: "B2", listingStatus: "published" as const };
    const s = mergeChangedModel(withModels([a, b, c], a), changed);
    expect(s.models.map((m) => [m.id, m.name])).toEqual([
      ["b", "B2"],
      ["a", "A"],
      ["c", "C"],
    ]);
    expect(s.activeId).toBe("b");
    expect(s.editor.name).toBe("B2");

    const fresh = mergeChangedModel(withModels([a, b], null), c);
    expect(fresh.models.map((m) => m.id)).toEqual(["c", "a", "b"]);
  });

  test("every selection change moves the epoch that dismisses the notice", () => {
    const s = withModels([a], null);
    expect(selectIntoEditor(s, a).selectionEpoch).toBe(s.selectionEpoch + 1);
    expect(mergeChangedModel(s, a).selectionEpoch).toBe(s.selectionEpoch + 1);
    expect(changeAddress(s, "x").selectionEpoch).toBe(s.selectionEpoch);
  });
});

describe("loading the list", () => {
  test("the first load selects the first model, or starts a new one when empty", () => {
    const s = loadSucceeded(initialState(), [b, a], false);
    expect(s.activeId).toBe("b");
    const empty = loadSucceeded(initialState(), [], false);
    expect(empty.activeId).toBeNull();
    expect(empty.editor).toEqual({
      providerId: "ollama",
      name: "",
      modelId: "",
      url: "http://127.0.0.1:11434",
      apiKey: "",
    });
  });

  test("a silent load keeps the editor while the selected model is still listed, even if it changed", () => {
    let s = withModels([a, b], b);
    s = setDisplayName(s, "typed by the user");
    const next = loadSucceeded(s, [c, { ...b, name: "renamed on the server" }], true);
    expect(next.models.map((m) => m.id)).toEqual(["c", "b"]);
    expect(next.activeId).toBe("b");
    expect(next.editor.name).toBe("typed by the user");
    expect(next.selectionEpoch).toBe(s.selectionEpoch);
  });

  test("a silent load without the selected model selects the first, or starts new when none is left", () => {
    const s = withModels([a, b], b);
    expect(loadSucceeded(s, [c, a], true).activeId).toBe("c");
    const none = loadSucceeded(s, [], true);
    expect(none.activeId).toBeNull();
    expect(none.editor.providerId).toBe("ollama");
  });

  test("a silent load while a new model is edited leaves the form alone", () => {
    const s = setDisplayName(withModels([], null), "draft in progress");
    const next = loadSucceeded(s, [a, b], true);
    expect(next.activeId).toBeNull();
    expect(next.editor.name).toBe("draft in progress");
  });

  test("removing the selected model starts a new one; removing another keeps the selection", () => {
    const s = withModels([a, b], a);
    const gone = removeModel(s, "a");
    expect(gone.models.map((m) => m.id)).toEqual(["b"]);
    expect(gone.activeId).toBeNull();
    const other = removeModel(s, "b");
    expect(other.activeId).toBe("a");
    expect(other.selectionEpoch).toBe(s.selectionEpoch);
  });
});

describe("editor fields", () => {
  test("an untouched display name follows identifier choices; a typed one stays until emptied", () => {
    let s = withModels([], null);
    s = chooseModelId(s, "qwen2.5:7b");
    expect(s.editor.name).toBe("Qwen2.5 7B");
    s = chooseModelId(s, "llama3.1:8b");
    expect(s.editor.name).toBe("Llama3.1 8B");
    s = setDisplayName(s, "My model");
    s = chooseModelId(s, "deepseek-r1:14b");
    expect(s.editor.name).toBe("My model");
    s = setDisplayName(s, "  ");
    s = chooseModelId(s, "deepseek-r1:14b");
    expect(s.editor.name).toBe("Deepseek R1 14B");
    // Typing the derived text again makes it untouched once more.
    s = setDisplayName(s, "Deepseek R1 14B");
    s = chooseModelId(s, "qwen2.5:7b");
    expect(s.editor.name).toBe("Qwen2.5 7B");
  });

  test("a selected model's own name counts as typed unless it equals its derivation", () => {
    let s = chooseModelId(withModels([a], a), "other:1b");
    expect(s.editor.name).toBe("A");
    const derivedName = model({ id: "d", name: "Qwen2.5 7B", modelId: "qwen2.5:7b" });
    s = chooseModelId(withModels([derivedName], derivedName), "phi3");
    expect(s.editor.name).toBe("Phi3");
  });

  test("choosing a provider resets address, identifier, key and found list; a typed name stays", () => {
    let s = withModels([a], a);
    s = setApiKey(discoveryFound(s, ["m1"]), "sk");
    s = setDisplayName(s, "Mine");
    s = changeProvider(s, "lm-studio");
    expect(s.activeId).toBe("a");
    expect(s.editor).toEqual({
      providerId: "lm-studio",
      name: "Mine",
      modelId: "",
      url: "http://127.0.0.1:1234/v1",
      apiKey: "",
    });
    expect(s.discovered).toEqual([]);

    let derived = chooseModelId(withModels([], null), "qwen2.5:7b");
    derived = changeProvider(derived, "ollama");
    expect(derived.editor.name).toBe("");
    expect(derived.lastDerivedName).toBe("");
  });

  test("typing an address empties the found list but keeps the chosen identifier as the only option", () => {
    let s = discoveryFound(withModels([], null), ["m1", "m2"]);
    s = chooseModelId(s, "m2");
    s = changeAddress(s, "http://other:1");
    expect(s.discovered).toEqual([]);
    expect(s.editor.modelId).toBe("m2");
    expect(identifierOptions(s.editor.modelId, s.discovered)).toEqual([{ id: "m2", label: "m2" }]);
  });

  test("discovery keeps a listed identifier, else takes the first found, and derives an untouched name", () => {
    let s = chooseModelId(withModels([], null), " m2 ");
    s = discoveryFound(s, ["m1", "m2"]);
    expect(s.editor.modelId).toBe(" m2 ");
    expect(s.editor.name).toBe("M2");
    s = discoveryFound(chooseModelId(s, "gone"), ["m1", "m2"]);
    expect(s.editor.modelId).toBe("m1");
    expect(s.editor.name).toBe("M1");
    const typed = discoveryFound(setDisplayName(withModels([], null), "Mine"), ["m1"]);
    expect(typed.editor).toMatchObject({ modelId: "m1", name: "Mine" });
  });

  test("discovery that finds nothing leaves only the current identifier", () => {
    let s = discoveryFound(withModels([], null), ["m1", "m2"]);
    s = discoveryEmpty(s);
    expect(identifierOptions(s.editor.modelId, s.discovered)).toEqual([{ id: "m1", label: "m1" }]);
  });

  test.each<[string, string, string[], [string, string][]]>([
    ["none", "", [], [["", "请先检测获取模型"]]],
    ["blank current only", "  ", [], [["", "请先检测获取模型"]]],
    [
      "current not found comes first",
      "x",
      ["b", "a"],
      [
        ["x", "x"],
        ["b", "b"],
        ["a", "a"],
      ],
    ],
    [
      "current found keeps discovery order",
      "a",
      ["b", "a"],
      [
        ["b", "b"],
        ["a", "a"],
      ],
    ],
    [
      "repeats are skipped",
      "",
      ["a", "b", "a"],
      [
        ["a", "a"],
        ["b", "b"],
      ],
    ],
  ])("identifier options: %s", (_what, current, found, options) => {
    expect(identifierOptions(current, found)).toEqual(options.map(([id, label]) => ({ id, label })));
  });
});

describe("gates", () => {
  const complete = (s: WorkspaceState) => ({
    ...s,
    editor: { ...s.editor, name: "N", modelId: "m", url: "http://x" },
  });
  const passedDraft = model({ id: "p", debugPassed: true, listingStatus: "draft" });
  const published = model({ id: "q", debugPassed: true, listingStatus: "published" });
  const delisted = model({ id: "r", debugPassed: true, listingStatus: "delisted" });
  const publishedUnchecked = model({ id: "u", debugPassed: false, listingStatus: "published" });
  const untested = model({ id: "t", debugPassed: false });

  test.each<[string, ModelView | null, boolean, [boolean, boolean, string | null, string | null]]>([
    ["new model, complete form", null, true, [false, false, "请先完成检测", "请先完成检测"]],
    ["untested draft", untested, true, [false, false, "请先完成检测", "请先完成检测"]],
    ["passed draft", passedDraft, true, [true, false, null, "仅已发布的模型可下架"]],
    [
      "passed draft, incomplete form",
      passedDraft,
      false,
      [false, false, "请完善表单信息", "仅已发布的模型可下架"],
    ],
    ["published", published, true, [false, true, "该模型已发布", null]],
    ["published, incomplete form", published, false, [false, false, "该模型已发布", "无法下架"]],
    ["delisted can be published again", delisted, true, [true, false, null, "仅已发布的模型可下架"]],
    ["published but not passed", publishedUnchecked, true, [false, false, "请先完成检测", "请先完成检测"]],
  ])("%s", (_what, selected, formComplete, [canPublish, canDelist, publishText, delistText]) => {
    let s = withModels(selected ? [selected] : [], selected);
    s = formComplete ? complete(s) : { ...s, editor: { ...s.editor, name: "" } };
    const gates = editorGates(s);
    expect(gates.formComplete).toBe(formComplete);
    expect([gates.canPublish, gates.canDelist]).toEqual([canPublish, canDelist]);
    expect(publishRefusal(s)).toBe(publishText);
    expect(delistRefusal(s)).toBe(delistText);
  });

  test("the gates read the stored model, not the form", () => {
    const s = complete(withModels([untested], untested));
    expect(editorGates(changeProvider(s, "vllm")).canPublish).toBe(false);
  });

  test.each([
    ["", false],
    ["  ", false],
    [" http://x ", true],
  ])("detect with address %j enabled: %s", (url, enabled) => {
    expect(editorGates(changeAddress(initialState(), url)).canDetect).toBe(enabled);
  });

  test("form complete needs name, identifier and address after trimming", () => {
    const s = complete(initialState());
    expect(editorGates(s).formComplete).toBe(true);
    expect(editorGates(setDisplayName(s, " ")).formComplete).toBe(false);
    expect(editorGates(chooseModelId(s, "\t")).formComplete).toBe(false);
    expect(editorGates(changeAddress(s, "")).formComplete).toBe(false);
  });
});

describe("what the editor warns of", () => {
  const live = model({ id: "live", name: "Live Qwen", modelId: "qwen2.5:7b", listingStatus: "published" });
  const retired = model({ id: "old", name: "Old Qwen", modelId: "qwen2.5:7b", listingStatus: "delisted" });

  test("an identifier another record publishes is named with that record, also for a new model", () => {
    const draftOfSame = model({ id: "d", name: "Draft", modelId: " qwen2.5:7b " });
    let s = withModels([live, retired, draftOfSame], draftOfSame);
    expect(publishedElsewhere(s)?.id).toBe("live");
    s = chooseModelId(startNewModel(s), "qwen2.5:7b");
    expect(publishedElsewhere(s)?.name).toBe("Live Qwen");
    // The published record itself, another identifier, and a record that is only delisted: no warning.
    expect(publishedElsewhere(withModels([live, retired], live))).toBeNull();
    expect(publishedElsewhere(chooseModelId(s, "llama3.1:8b"))).toBeNull();
    expect(publishedElsewhere(withModels([retired, draftOfSame], draftOfSame))).toBeNull();
  });

  test("a failed detection is remembered per model until one passes or the model goes", () => {
    let s = withModels([a, b], a);
    s = detectionSeen(detectionSeen(s, "a", false), "b", false);
    expect(s.failedDetections).toEqual(["a", "b"]);
    s = detectionSeen(s, "a", true);
    expect(s.failedDetections).toEqual(["b"]);
    expect(removeModel(s, "b").failedDetections).toEqual([]);
  });

  test("the form speaks for the selected model only while it names that model's provider and address", () => {
    const s = withModels([a], a);
    expect(formIsSelectedModel(changeAddress(s, " http://a/v1 "))).toBe(true);
    expect(formIsSelectedModel(changeAddress(s, "http://elsewhere/v1"))).toBe(false);
    expect(formIsSelectedModel(changeProvider(s, "ollama"))).toBe(false);
    expect(formIsSelectedModel(startNewModel(s))).toBe(false);
  });
});

describe("draft", () => {
  test("a new model is sent trimmed, without a key when none is typed", () => {
    let s = initialState();
    s = changeAddress(s, "  http://h:1/v1 ");
    s = chooseModelId(s, " m ");
    s = setDisplayName(s, " Name ");
    s = setApiKey(s, "   ");
    expect(buildDraft(s)).toEqual({
      id: "",
      name: "Name",
      modelId: "m",
      providerId: "ollama",
      url: "http://h:1/v1",
    });
    expect(buildDraft(setApiKey(s, " sk-1 ")).apiKey).toBe("sk-1");
  });

  test("an opened model keeps its id and an unknown provider id of its own", () => {
    const odd = model({ id: "o", providerId: "custom-x", name: "O", modelId: "o", url: "http://o" });
    const s = withModels([odd], odd);
    expect(providerCard(s.editor.providerId).id).toBe("ollama");
    expect(buildDraft(s)).toEqual({
      id: "o",
      name: "O",
      modelId: "o",
      providerId: "custom-x",
      url: "http://o",
    });
  });
});

describe("texts", () => {
  test.each<[Partial<ModelView>, string, string]>([
    [
      { listingStatus: "published", debugPassed: true },
      "删除已发布模型",
      "「Mine」当前已对外发布，删除后将立即从公网移除且无法恢复。是否继续？",
    ],
    [{ listingStatus: "delisted" }, "删除已下架模型", "确定删除「Mine」？将清除服务端记录及本机路由缓存。"],
    [
      { listingStatus: "draft", debugPassed: true },
      "删除草稿",
      "确定删除「Mine」？将清除服务端记录及本机检测缓存。",
    ],
    [{ listingStatus: "draft", debugPassed: false }, "删除草稿", "确定删除「Mine」？将清除服务端记录。"],
  ])("deletion of %j", (over, title, message) => {
    expect(deletionTexts(model({ name: "Mine", ...over }))).toEqual({ title, message });
  });

  test.each<[Partial<ModelView>, boolean, string]>([
    [{ debugPassed: true, listingStatus: "published" }, false, "✓ 已通过检测 · 已发布"],
    [{ debugPassed: true, listingStatus: "delisted" }, false, "✓ 已通过检测 · 已下架"],
    [{ debugPassed: false, listingStatus: "draft" }, false, "○ 尚未检测 · 草稿"],
    // A detection that failed in this view says so, also over a stored pass.
    [{ debugPassed: false, listingStatus: "draft" }, true, "✕ 检测未通过 · 草稿"],
    [{ debugPassed: true, listingStatus: "published" }, true, "✕ 检测未通过 · 已发布"],
  ])("state line of %j (failed here: %s)", (over, failedHere, text) => {
    expect(stateLine(model(over), failedHere)).toEqual({ text, failed: failedHere });
  });

  test("row time: empty shows nothing, a point in time the local form, anything else as it came", () => {
    expect(rowTime("")).toBe("");
    expect(rowTime("yesterday")).toBe("yesterday");
    expect(rowTime("2")).toBe("2");
    const nanos = "2026-12-15T12:34:56.123456789Z";
    expect(rowTime(nanos)).toBe(new Date("2026-12-15T12:34:56.123Z").toLocaleString());
    expect(rowTime("2026-12-15T20:34:56+08:00")).toBe(
      new Date(Date.UTC(2026, 11, 15, 12, 34, 56)).toLocaleString(),
    );
  });
});
