import { countPillText, filterModels, NO_FILTER, PROVIDER_FILTER_OPTIONS } from "./filters";
import { model } from "./test-fixtures";

const models = [
  model({
    id: "1",
    name: "Qwen Seven",
    modelId: "qwen2.5:7B",
    listingStatus: "published",
    debugPassed: true,
  }),
  model({
    id: "2",
    name: "Llama",
    modelId: "llama3.1:8b",
    providerId: "vllm",
    provider: "vLLM",
    url: "http://gpu:8000/v1",
  }),
  model({
    id: "3",
    name: "Odd",
    modelId: "odd",
    providerId: "custom-x",
    provider: "Custom",
    connectivity: "offline",
  }),
  model({ id: "4", name: "Old", modelId: "old", listingStatus: "delisted", connectivity: "offline" }),
];

const ids = (f: Partial<typeof NO_FILTER>) => filterModels(models, { ...NO_FILTER, ...f }).map((m) => m.id);

describe("filterModels", () => {
  test.each<[string, Partial<typeof NO_FILTER>, string[]]>([
    ["no filter keeps everything in order", {}, ["1", "2", "3", "4"]],
    ["search ignores case on both sides", { search: "7b" }, ["1"]],
    ["search is trimmed", { search: "  LLAMA3 " }, ["2"]],
    ["search spans the join of name and identifier", { search: "seven qwen" }, ["1"]],
    ["search covers provider name and address", { search: "gpu:8000" }, ["2"]],
    ["search covers the provider name", { search: "custom" }, ["3"]],
    ["a blank search is no search", { search: "   " }, ["1", "2", "3", "4"]],
    ["provider filter is exact", { providerId: "vllm" }, ["2"]],
    ["an unknown provider only shows under all", { providerId: "ollama" }, ["1", "4"]],
    ["status filter", { listingStatus: "delisted" }, ["4"]],
    ["connectivity filter", { connectivity: "offline" }, ["3", "4"]],
    ["all filters together", { search: "o", listingStatus: "delisted", connectivity: "offline" }, ["4"]],
    ["nothing passes", { listingStatus: "published", connectivity: "offline" }, []],
  ])("%s", (_what, f, expected) => {
    expect(ids(f)).toEqual(expected);
  });

  test("the provider filter lists all, then every card by its label", () => {
    expect(PROVIDER_FILTER_OPTIONS[0]).toEqual({ id: "all", label: "全部部署" });
    expect(PROVIDER_FILTER_OPTIONS[1]).toEqual({ id: "ollama", label: "Ollama · Ollama 原生" });
    expect(PROVIDER_FILTER_OPTIONS).toHaveLength(16);
  });
});

describe("countPillText", () => {
  test.each([
    [true, true, 0, 0, "加载中…"],
    [false, true, 3, 12, "刷新中…"],
    [false, false, 12, 12, "12 个"],
    [false, false, 0, 0, "0 个"],
    [false, false, 3, 12, "3/12"],
    [false, false, 0, 12, "0/12"],
  ])("loading %s refreshing %s %i of %i reads %s", (loading, refreshing, passing, total, text) => {
    expect(countPillText(loading, refreshing, passing, total)).toBe(text);
  });
});
