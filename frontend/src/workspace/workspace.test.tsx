import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { DetectionResult, ModelView } from "../bridge/appService";
import { PageDissolve } from "../shell/page-dissolve";
import { model } from "./test-fixtures";
import { Workspace } from "./workspace";

const service = vi.hoisted(() => ({
  listModels: vi.fn(),
  getModel: vi.fn(),
  saveModelDraft: vi.fn(),
  discoverProviderModels: vi.fn(),
  detectModel: vi.fn(),
  publishModel: vi.fn(),
  delistModel: vi.fn(),
  deleteModel: vi.fn(),
}));
vi.mock("../bridge/appService", () => ({ appService: service }));

// A call whose answer the test releases when it wants, to order answers by hand.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const published = model({
  id: "p1",
  name: "Qwen Pub",
  modelId: "qwen2.5:7b",
  listingStatus: "published",
  debugPassed: true,
});
const draft = model({ id: "d1", name: "Llama Draft", modelId: "llama3.1:8b", connectivity: "offline" });

async function settle() {
  await act(async () => {});
}

function field(name: string) {
  return screen.getByRole("textbox", { name }) as HTMLInputElement;
}

function rowOf(name: string) {
  const li = screen.getByRole("button", { name: `删除 ${name}` }).closest("li");
  if (!li) throw new Error(`no row for ${name}`);
  return li;
}

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
}

beforeEach(() => {
  for (const fn of Object.values(service)) fn.mockReset();
  service.listModels.mockResolvedValue([published, draft]);
  setVisibility("visible");
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("entering the workspace", () => {
  test("loads once and selects the first model in the backend's order", async () => {
    render(<Workspace />);
    expect(screen.getByText("加载中…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "新增模型" })).toBeDisabled();
    expect(screen.queryByText("暂无模型，填写配置后点击「保存」。")).not.toBeInTheDocument();
    await settle();
    expect(service.listModels).toHaveBeenCalledTimes(1);
    expect(screen.getByText("2 个")).toBeInTheDocument();
    expect(field("展示名称").value).toBe("Qwen Pub");
    expect(rowOf("Qwen Pub")).toHaveAttribute("aria-current", "true");
    expect(rowOf("Llama Draft")).not.toHaveAttribute("aria-current");
    expect(screen.getByText("✓ 已通过检测 · 已发布")).toBeInTheDocument();
  });

  test("an empty list starts a new ollama model and shows the empty text", async () => {
    service.listModels.mockResolvedValue([]);
    render(<Workspace />);
    await settle();
    expect(screen.getByText("暂无模型，填写配置后点击「保存」。")).toBeInTheDocument();
    expect(field("服务地址").value).toBe("http://127.0.0.1:11434");
    expect(screen.getByText("一键拉取与运行开源模型，macOS / Linux 桌面首选。")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "发布" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "下架" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "保存" })).toBeDisabled();
    expect(screen.queryByText(/已通过检测|尚未检测/)).not.toBeInTheDocument();
  });

  test("a failed first load shows the failure's text (or the fallback) and the empty list", async () => {
    service.listModels.mockRejectedValue("登录已过期，请重新登录");
    render(<Workspace />);
    expect(await screen.findByText("登录已过期，请重新登录")).toBeInTheDocument();
    expect(screen.getByText("暂无模型，填写配置后点击「保存」。")).toBeInTheDocument();
    cleanup();
    service.listModels.mockRejectedValue(new Error(""));
    render(<Workspace />);
    expect(await screen.findByText("加载模型列表失败")).toBeInTheDocument();
  });

  test("search narrows the rows and the count pill", async () => {
    render(<Workspace />);
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "搜索模型" }), { target: { value: "8B" } });
    expect(screen.getByText("1/2")).toBeInTheDocument();
    expect(screen.queryByText("Qwen Pub")).not.toBeInTheDocument();
    fireEvent.change(screen.getByRole("textbox", { name: "搜索模型" }), { target: { value: "nothing" } });
    expect(screen.getByText("无匹配模型，请调整筛选条件。")).toBeInTheDocument();
  });
});

describe("the reload tick", () => {
  test("reloads silently every 45 s only while the page is visible, restarting on a new selection", async () => {
    vi.useFakeTimers();
    render(<Workspace />);
    await settle();
    expect(service.listModels).toHaveBeenCalledTimes(1);

    setVisibility("hidden");
    await act(async () => vi.advanceTimersByTime(45_000));
    expect(service.listModels).toHaveBeenCalledTimes(1);

    setVisibility("visible");
    await act(async () => vi.advanceTimersByTime(45_000));
    expect(service.listModels).toHaveBeenCalledTimes(2);

    // A new selection 30 s into the period starts it afresh.
    service.getModel.mockResolvedValue(draft);
    await act(async () => vi.advanceTimersByTime(30_000));
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    await settle();
    expect(field("展示名称").value).toBe("Llama Draft");
    await act(async () => vi.advanceTimersByTime(44_000));
    expect(service.listModels).toHaveBeenCalledTimes(2);
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(service.listModels).toHaveBeenCalledTimes(3);
  });

  test("the refresh button is disabled while its load runs and keeps the form as typed", async () => {
    render(<Workspace />);
    await settle();
    const pending = deferred<ModelView[]>();
    service.listModels.mockReturnValue(pending.promise);
    fireEvent.change(field("展示名称"), { target: { value: "typed" } });
    const refresh = screen.getByRole("button", { name: "刷新列表" });
    fireEvent.click(refresh);
    expect(refresh).toHaveAttribute("aria-disabled", "true");
    expect(refresh).toHaveAttribute("aria-busy", "true");
    expect(screen.getByText("刷新中…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "新增模型" })).toBeEnabled();
    // A second click while it runs asks nothing more.
    fireEvent.click(refresh);
    expect(service.listModels).toHaveBeenCalledTimes(2);
    await act(async () => pending.resolve([draft, { ...published, name: "changed on server" }]));
    expect(refresh).not.toHaveAttribute("aria-disabled");
    expect(refresh).not.toHaveAttribute("aria-busy");
    expect(field("展示名称").value).toBe("typed");
    expect(screen.getByText("changed on server")).toBeInTheDocument();
  });
});

describe("opening and ordering", () => {
  test("answers are applied in the order they arrive", async () => {
    render(<Workspace />);
    await settle();
    const first = deferred<ModelView>();
    const second = deferred<ModelView>();
    service.getModel.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Qwen Pub/ }));
    await act(async () => second.resolve({ ...published, name: "second" }));
    expect(field("展示名称").value).toBe("second");
    await act(async () => first.resolve({ ...draft, name: "first, late" }));
    expect(field("展示名称").value).toBe("first, late");
    expect(rowOf("Llama Draft")).toHaveAttribute("aria-current", "true");
  });

  test("a failed open puts the row's own view in the editor and says why", async () => {
    render(<Workspace />);
    await settle();
    service.getModel.mockRejectedValue(undefined);
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    expect(await screen.findByText("加载模型详情失败")).toBeInTheDocument();
    expect(field("展示名称").value).toBe("Llama Draft");
    expect(screen.getByText("○ 尚未检测 · 草稿")).toBeInTheDocument();
  });
});

describe("deleting", () => {
  test("the dialog's texts follow the model; cancel keeps it; confirm removes it and starts new", async () => {
    render(<Workspace />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "删除 Qwen Pub" }));
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText("删除已发布模型")).toBeInTheDocument();
    expect(
      within(dialog).getByText("「Qwen Pub」当前已对外发布，删除后将立即从公网移除且无法恢复。是否继续？"),
    ).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(service.deleteModel).not.toHaveBeenCalled();

    const pending = deferred<void>();
    service.deleteModel.mockReturnValue(pending.promise);
    fireEvent.click(screen.getByRole("button", { name: "删除 Qwen Pub" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "确认删除" }));
    // The dialog closes before the answer.
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    expect(service.deleteModel).toHaveBeenCalledWith("p1");
    await act(async () => pending.resolve());
    expect(screen.getByText("已删除")).toBeInTheDocument();
    expect(screen.queryByText("Qwen Pub")).not.toBeInTheDocument();
    expect(field("展示名称").value).toBe("");
    expect(field("服务地址").value).toBe("http://127.0.0.1:11434");
    expect(screen.getByText("1 个")).toBeInTheDocument();
  });

  test("deleting another model keeps the selection; a failure keeps the model", async () => {
    render(<Workspace />);
    await settle();
    service.deleteModel.mockRejectedValueOnce("请求的资源不存在");
    fireEvent.click(screen.getByRole("button", { name: "删除 Llama Draft" }));
    expect(screen.getByText("确定删除「Llama Draft」？将清除服务端记录。")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    expect(await screen.findByText("请求的资源不存在")).toBeInTheDocument();
    expect(screen.getByText("Llama Draft")).toBeInTheDocument();

    service.deleteModel.mockResolvedValue(undefined);
    fireEvent.click(screen.getByRole("button", { name: "删除 Llama Draft" }));
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    expect(await screen.findByText("已删除")).toBeInTheDocument();
    expect(rowOf("Qwen Pub")).toHaveAttribute("aria-current", "true");
    expect(field("展示名称").value).toBe("Qwen Pub");
  });
});

describe("the editor", () => {
  test("detect fills the identifier and an untouched name; save sends the draft, detects by id and merges", async () => {
    service.listModels.mockResolvedValue([]);
    render(<Workspace />);
    await settle();
    service.discoverProviderModels.mockResolvedValue({
      models: ["library/qwen2.5:7b", "llama3.1:8b"],
      message: "",
    });
    fireEvent.change(field("服务地址"), { target: { value: " http://127.0.0.1:9/ " } });
    fireEvent.change(screen.getByLabelText("API Key"), { target: { value: " sk-typed " } });
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    expect(await screen.findByText("已发现 2 个模型，请选择后保存")).toBeInTheDocument();
    expect(service.discoverProviderModels).toHaveBeenCalledWith("ollama", "http://127.0.0.1:9/", "sk-typed");
    expect(screen.getByRole("combobox", { name: "模型标识" })).toHaveTextContent("library/qwen2.5:7b");
    expect(field("展示名称").value).toBe("Qwen2.5 7B");

    const saved = model({ id: "new1", name: "Qwen2.5 7B", modelId: "library/qwen2.5:7b" });
    const detected: DetectionResult = {
      debugPassed: true,
      connectivity: "online",
      message: "",
      model: { ...saved, debugPassed: true },
    };
    service.saveModelDraft.mockResolvedValue(saved);
    service.detectModel.mockResolvedValue(detected);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("已保存并通过连通性检测")).toBeInTheDocument();
    expect(service.saveModelDraft).toHaveBeenCalledWith({
      id: "",
      name: "Qwen2.5 7B",
      modelId: "library/qwen2.5:7b",
      providerId: "ollama",
      url: "http://127.0.0.1:9/",
      apiKey: "sk-typed",
    });
    expect(service.detectModel).toHaveBeenCalledWith("new1");
    expect(rowOf("Qwen2.5 7B")).toHaveAttribute("aria-current", "true");
    expect(screen.getByText("✓ 已通过检测 · 草稿")).toBeInTheDocument();
    expect((screen.getByLabelText("API Key") as HTMLInputElement).value).toBe("");
    expect(screen.getByRole("button", { name: "发布" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "下架" })).toBeDisabled();
  });

  test("detect that finds nothing shows the backend's message, else the fallback; a failure its text", async () => {
    render(<Workspace />);
    await settle();
    service.discoverProviderModels.mockResolvedValueOnce({
      models: [],
      message: "无法从本地服务获取模型列表",
    });
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    expect(await screen.findByText("无法从本地服务获取模型列表")).toBeInTheDocument();
    service.discoverProviderModels.mockResolvedValueOnce({ models: [], message: "" });
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    expect(await screen.findByText("未发现可用模型")).toBeInTheDocument();
    service.discoverProviderModels.mockRejectedValueOnce({});
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    expect(await screen.findByText("检测失败")).toBeInTheDocument();
    // An opened model is sent without a key: the page never holds the stored one.
    expect(service.discoverProviderModels).toHaveBeenLastCalledWith(
      "ollama",
      "http://127.0.0.1:11434",
      undefined,
    );
  });

  test("a save whose detection did not pass shows its message; a failed save changes nothing", async () => {
    render(<Workspace />);
    await settle();
    service.saveModelDraft.mockResolvedValue(published);
    service.detectModel.mockResolvedValue({
      debugPassed: false,
      connectivity: "offline",
      message: "未在本地服务中找到模型 x",
    });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("未在本地服务中找到模型 x")).toBeInTheDocument();
    expect(service.saveModelDraft.mock.calls[0]?.[0]).toMatchObject({ id: "p1" });
    expect(service.saveModelDraft.mock.calls[0]?.[0]).not.toHaveProperty("apiKey");

    service.detectModel.mockRejectedValue("资源冲突，请刷新后重试");
    fireEvent.change(field("展示名称"), { target: { value: "edited" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("资源冲突，请刷新后重试")).toBeInTheDocument();
    expect(field("展示名称").value).toBe("edited");
  });

  test("publish and delist merge the answer and name it", async () => {
    const passed = { ...draft, debugPassed: true, connectivity: "online" as const };
    service.listModels.mockResolvedValue([passed, published]);
    render(<Workspace />);
    await settle();
    service.publishModel.mockResolvedValue({ ...passed, listingStatus: "published" });
    fireEvent.click(screen.getByRole("button", { name: "发布" }));
    expect(await screen.findByText("已发布「Llama Draft」")).toBeInTheDocument();
    expect(service.publishModel).toHaveBeenCalledWith("d1");
    expect(screen.getByText("✓ 已通过检测 · 已发布")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "发布" })).toBeDisabled();

    service.delistModel.mockResolvedValue({ ...passed, listingStatus: "delisted" });
    fireEvent.click(screen.getByRole("button", { name: "下架" }));
    expect(await screen.findByText("已下架「Llama Draft」")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "发布" })).toBeEnabled();

    service.publishModel.mockRejectedValue("资源冲突，请刷新后重试");
    fireEvent.click(screen.getByRole("button", { name: "发布" }));
    expect(await screen.findByText("资源冲突，请刷新后重试")).toBeInTheDocument();
  });
});

describe("after the workspace is gone", () => {
  test("late answers are dropped and a save asks nothing more", async () => {
    const { unmount } = render(<Workspace />);
    await settle();
    const saving = deferred<ModelView>();
    const listing = deferred<ModelView[]>();
    service.saveModelDraft.mockReturnValue(saving.promise);
    service.listModels.mockReturnValue(listing.promise);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    fireEvent.click(screen.getByRole("button", { name: "刷新列表" }));
    unmount();
    await act(async () => {
      saving.resolve(published);
      listing.reject("登录已过期，请重新登录");
    });
    expect(service.detectModel).not.toHaveBeenCalled();
    expect(document.body.textContent).toBe("");
  });

  test("from the start of the sign-out fade, answers are dropped and the dialog closes", async () => {
    vi.useFakeTimers();
    const { rerender } = render(
      <PageDissolve pageKey="publish">
        <Workspace />
      </PageDissolve>,
    );
    await settle();
    const opening = deferred<ModelView>();
    service.getModel.mockReturnValue(opening.promise);
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    fireEvent.click(screen.getByRole("button", { name: "删除 Qwen Pub" }));
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();

    rerender(
      <PageDissolve pageKey="login">
        <p>sign-in</p>
      </PageDissolve>,
    );
    // Still drawn while it fades (hidden from assistive technology), but gone for the user.
    const name = screen.getByLabelText("展示名称") as HTMLInputElement;
    expect(name.value).toBe("Qwen Pub");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await act(async () => opening.resolve(draft));
    expect(name.value).toBe("Qwen Pub");
    await act(async () => vi.advanceTimersByTime(700));
    expect(document.body.textContent).toBe("sign-in");
  });
});

describe("dropdowns and notices", () => {
  function choose(dropdown: string, option: string) {
    fireEvent.click(screen.getByRole("combobox", { name: dropdown }));
    fireEvent.click(within(screen.getByRole("listbox")).getByRole("option", { name: option }));
  }

  test("choosing a provider resets the address, identifier and key, keeping a typed name and the selection", async () => {
    render(<Workspace />);
    await settle();
    fireEvent.change(screen.getByLabelText("API Key"), { target: { value: "sk" } });
    choose("部署方式", "vLLM · OpenAI 兼容");
    expect(screen.getByRole("combobox", { name: "部署方式" })).toHaveTextContent("vLLM · OpenAI 兼容");
    expect(field("服务地址").value).toBe("http://127.0.0.1:8000/v1");
    expect((screen.getByLabelText("API Key") as HTMLInputElement).value).toBe("");
    expect(screen.getByRole("combobox", { name: "模型标识" })).toHaveTextContent("请先检测获取模型");
    expect(field("展示名称").value).toBe("Qwen Pub");
    expect(screen.getByText("vllm serve <model> --port 8000")).toBeInTheDocument();
    expect(rowOf("Qwen Pub")).toHaveAttribute("aria-current", "true");
    // Without an identifier the form is incomplete.
    expect(screen.getByRole("button", { name: "保存" })).toBeDisabled();
  });

  test("a model of an unknown provider shows 请选择 with the first card's hints and is saved as it is", async () => {
    const odd = model({ id: "o1", name: "Odd", modelId: "odd", providerId: "custom-x", url: "http://o:1" });
    service.listModels.mockResolvedValue([odd]);
    render(<Workspace />);
    await settle();
    expect(screen.getByRole("combobox", { name: "部署方式" })).toHaveTextContent("请选择");
    expect(screen.getByText("ollama run <model>")).toBeInTheDocument();
    service.saveModelDraft.mockResolvedValue(odd);
    service.detectModel.mockResolvedValue({ debugPassed: false, connectivity: "offline", message: "" });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(await screen.findByText("已保存，连通性检测未通过")).toBeInTheDocument();
    expect(service.saveModelDraft).toHaveBeenCalledWith(expect.objectContaining({ providerId: "custom-x" }));
  });

  test("the identifier dropdown fills an untouched name, and a selection dismisses the notice on screen", async () => {
    render(<Workspace />);
    await settle();
    service.discoverProviderModels.mockResolvedValue({ models: ["qwen2.5:7b", "phi3:mini"], message: "" });
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    await screen.findByText("已发现 2 个模型，请选择后保存");
    // The opened model's own name is not the derivation of its identifier, so it counts as typed.
    choose("模型标识", "phi3:mini");
    expect(field("展示名称").value).toBe("Qwen Pub");
    fireEvent.change(field("展示名称"), { target: { value: "" } });
    choose("模型标识", "phi3:mini");
    expect(field("展示名称").value).toBe("Phi3 Mini");

    service.getModel.mockResolvedValue(draft);
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    await settle();
    expect(screen.getByText("已发现 2 个模型，请选择后保存").closest("[data-phase]")).toHaveAttribute(
      "data-phase",
      "leave",
    );
  });
});

describe("one click is one action", () => {
  test("a double click on 保存 saves once; the button is busy until the save and its detection end", async () => {
    render(<Workspace />);
    await settle();
    const saving = deferred<ModelView>();
    service.saveModelDraft.mockReturnValue(saving.promise);
    const detecting = deferred<DetectionResult>();
    service.detectModel.mockReturnValue(detecting.promise);
    const save = screen.getByRole("button", { name: "保存" });
    fireEvent.click(save);
    fireEvent.click(save);
    expect(save).toHaveAttribute("aria-busy", "true");
    expect(save).toHaveAttribute("aria-disabled", "true");
    await act(async () => saving.resolve(published));
    fireEvent.click(save);
    expect(save).toHaveAttribute("aria-busy", "true");
    await act(async () => detecting.resolve({ debugPassed: true, connectivity: "online", message: "" }));
    expect(service.saveModelDraft).toHaveBeenCalledTimes(1);
    expect(service.detectModel).toHaveBeenCalledTimes(1);
    expect(save).not.toHaveAttribute("aria-busy");
    expect(save).toBeEnabled();
  });

  test.each([
    ["检测", "discoverProviderModels"],
    ["下架", "delistModel"],
  ] as const)("a double click on %s calls once", async (button, method) => {
    render(<Workspace />);
    await settle();
    const pending = deferred<never>();
    service[method].mockReturnValue(pending.promise);
    fireEvent.click(screen.getByRole("button", { name: button }));
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(service[method]).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: button })).toHaveAttribute("aria-busy", "true");
  });

  test("a deletion runs once, and an action on the model being saved is refused at once", async () => {
    const passed = { ...draft, debugPassed: true, connectivity: "online" as const };
    service.listModels.mockResolvedValue([passed, published]);
    render(<Workspace />);
    await settle();
    const saving = deferred<ModelView>();
    service.saveModelDraft.mockReturnValue(saving.promise);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    // 发布 on the model being saved: refused with a notice, nothing sent.
    fireEvent.click(screen.getByRole("button", { name: "发布" }));
    expect(await screen.findByText("「Llama Draft」正在保存，请等它完成后再试")).toBeInTheDocument();
    expect(service.publishModel).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "删除 Llama Draft" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();

    // Another model's deletion goes ahead, once, with its row's button busy meanwhile.
    const deleting = deferred<void>();
    service.deleteModel.mockReturnValue(deleting.promise);
    const trash = screen.getByRole("button", { name: "删除 Qwen Pub" });
    fireEvent.click(trash);
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "确认删除" }));
    expect(trash).toHaveAttribute("aria-busy", "true");
    fireEvent.click(trash);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await act(async () => deleting.resolve());
    expect(service.deleteModel).toHaveBeenCalledTimes(1);
  });
});

describe("failures a person can act on", () => {
  test("discovery against a closed port: one Chinese line naming the address, the original under 详情", async () => {
    service.listModels.mockResolvedValue([]);
    render(<Workspace />);
    await settle();
    const raw =
      '连接失败: Get "http://127.0.0.1:8000/v1/models": Failed to connect to 127.0.0.1 port 8000 after 0 ms: Couldn\'t connect to server';
    service.discoverProviderModels.mockResolvedValue({ models: [], message: raw });
    fireEvent.click(screen.getByRole("combobox", { name: "部署方式" }));
    fireEvent.click(within(screen.getByRole("listbox")).getByRole("option", { name: "vLLM · OpenAI 兼容" }));
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    const status = screen.getByRole("status");
    expect(
      await within(status).findByText(
        "无法连接 127.0.0.1:8000：vLLM 没有在运行？启动示例：vllm serve <model> --port 8000",
      ),
    ).toBeInTheDocument();
    expect(status.textContent).not.toMatch(/connect/i);
    const more = within(status).getByRole("button", { name: "详情" });
    expect(more).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(more);
    expect(more).toHaveAttribute("aria-expanded", "true");
    expect(within(status).getByText(raw)).toBeInTheDocument();
  });

  test("such a notice stays until it is dismissed; a plain one leaves after its 2980 ms", async () => {
    vi.useFakeTimers();
    render(<Workspace />);
    await settle();
    service.getModel.mockRejectedValue("网络或服务异常，请稍后重试");
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    await settle();
    await act(async () => vi.advanceTimersByTime(60_000));
    const line = screen.getByText(/^与服务端的连接中断/);
    expect(line.closest("[data-phase]")).toHaveAttribute("data-phase", "visible");
    fireEvent.click(screen.getByRole("button", { name: "关闭提示" }));
    await act(async () => vi.advanceTimersByTime(320));
    expect(screen.queryByText(/^与服务端的连接中断/)).toBeNull();

    service.getModel.mockRejectedValue("请求的资源不存在");
    fireEvent.click(screen.getByRole("button", { name: /^Qwen Pub/ }));
    await settle();
    expect(screen.getByText("请求的资源不存在")).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(2980 + 320));
    expect(screen.queryByText("请求的资源不存在")).toBeNull();
  });

  test("a detection that failed here reads as failed, not in the success colour, until one passes", async () => {
    render(<Workspace />);
    await settle();
    service.saveModelDraft.mockResolvedValue(draft);
    service.detectModel.mockResolvedValue({
      debugPassed: false,
      connectivity: "offline",
      message: "未在本地服务中找到模型 llama3.1:8b",
      model: draft,
    });
    service.getModel.mockResolvedValue(draft);
    fireEvent.click(screen.getByRole("button", { name: /^Llama Draft/ }));
    await settle();
    expect(screen.getByText("○ 尚未检测 · 草稿")).not.toHaveClass("editor-panel__state--failed");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    const line = await screen.findByText("✕ 检测未通过 · 草稿");
    expect(line).toHaveClass("editor-panel__state--failed");

    // Discovery against the model's own server that finds it again clears the mark.
    service.discoverProviderModels.mockResolvedValue({ models: ["llama3.1:8b"], message: "" });
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    expect(await screen.findByText("○ 尚未检测 · 草稿")).not.toHaveClass("editor-panel__state--failed");
  });

  test("the editor warns when the identifier is published by another record, and names it", async () => {
    render(<Workspace />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "新增模型" }));
    expect(screen.queryByRole("note")).toBeNull();
    service.discoverProviderModels.mockResolvedValue({ models: ["qwen2.5:7b"], message: "" });
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    expect(await screen.findByRole("note")).toHaveTextContent(
      "模型标识 qwen2.5:7b 已由「Qwen Pub」发布，公网对它的请求仍由「Qwen Pub」处理；保存本条不会改变这一点。",
    );
  });
});
