import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

const service = vi.hoisted(() => ({ login: vi.fn() }));
vi.mock("../bridge/appService", () => ({ appService: service }));

const { SignIn } = await import("./sign-in");
const { rememberedUserKey } = await import("./remembered-user");

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup() {
  const onSignedIn = vi.fn();
  render(<SignIn onSignedIn={onSignedIn} />);
  const user = screen.getByRole("textbox", { name: "用户名" }) as HTMLInputElement;
  const pass = screen.getByLabelText("密码") as HTMLInputElement;
  const submit = screen.getByRole("button", { name: "登录" });
  const type = (name: string, password: string) => {
    fireEvent.change(user, { target: { value: name } });
    fireEvent.change(pass, { target: { value: password } });
  };
  return { onSignedIn, user, pass, submit, type };
}

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
});

describe("sign-in page", () => {
  it("on arrival the user name has the focus, or the password when a name is remembered", () => {
    const first = setup();
    expect(document.activeElement).toBe(first.user);
    cleanup();
    localStorage.setItem(rememberedUserKey, JSON.stringify({ username: "demo" }));
    const again = setup();
    expect(again.user.value).toBe("demo");
    expect(document.activeElement).toBe(again.pass);
  });

  it("has the fields, texts and names of the form", () => {
    const { user, pass } = setup();
    expect(user).toHaveAttribute("id", "username");
    expect(user).toHaveAttribute("name", "username");
    expect(user).toHaveAttribute("placeholder", "请输入用户名");
    expect(user).toHaveAttribute("autocomplete", "username");
    expect(user).toHaveAttribute("spellcheck", "false");
    expect(pass).toHaveAttribute("id", "password");
    expect(pass).toHaveAttribute("type", "password");
    expect(pass).toHaveAttribute("placeholder", "请输入密码");
    expect(pass).toHaveAttribute("autocomplete", "current-password");
    expect(screen.getByRole("heading", { name: "连接你的本地模型宇宙" })).toBeInTheDocument();
    expect(screen.getByText("Local model relay cockpit")).toBeInTheDocument();
    expect(screen.getByText("登录公网服务端以管理本地模型发布与 relay 连接。")).toBeInTheDocument();
    expect(screen.getByText("仅记住用户名；密码不会保存到本地。")).toBeInTheDocument();
    expect(screen.getByText("Veldrin")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["", "pw"],
    [" \t ", "pw"],
    ["demo", ""],
  ])("user %j with password %j is refused without a call", (name, password) => {
    const { type, submit } = setup();
    type(name, password);
    fireEvent.click(submit);
    expect(screen.getByRole("alert")).toHaveTextContent("请输入用户名和密码");
    expect(service.login).not.toHaveBeenCalled();
  });

  it("sends the trimmed name and the password as typed, busy meanwhile, then remembers only the name", async () => {
    const call = deferred<object>();
    service.login.mockReturnValue(call.promise);
    const { type, submit, user, pass, onSignedIn } = setup();
    type("  demo \n", "   ");
    fireEvent.submit(user.form as HTMLFormElement);
    expect(service.login).toHaveBeenCalledWith("demo", "   ");
    expect(screen.getByRole("button", { name: "登录中…" })).toBeDisabled();
    expect(user).toBeDisabled();
    expect(pass).toBeDisabled();
    // Submitting again while busy sends nothing.
    fireEvent.submit(user.form as HTMLFormElement);
    expect(service.login).toHaveBeenCalledTimes(1);

    await act(async () => call.resolve({}));
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(rememberedUserKey)).toBe('{"username":"demo"}');
    expect(JSON.stringify({ ...localStorage })).not.toContain('   "');
    expect(pass).toHaveValue("");
    expect(user).toHaveValue("  demo \n".replace("\n", ""));
    expect(submit).toHaveTextContent("登录");
    expect(submit).toBeEnabled();
  });

  it.each([
    ["the backend's text", "用户名或密码错误", "用户名或密码错误"],
    ["an error object", new Error("页面出错"), "页面出错"],
    ["no text", "", "登录失败，请稍后重试"],
    ["nothing", undefined, "登录失败，请稍后重试"],
  ])("a failure with %s shows it, keeps the fields and the remembered name", async (_n, failure, text) => {
    localStorage.setItem(rememberedUserKey, '{"username":"old"}');
    service.login.mockRejectedValue(failure);
    const { type, submit, user, pass, onSignedIn } = setup();
    expect(user).toHaveValue("old");
    type("new", "bad");
    fireEvent.click(submit);
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(user).toHaveValue("new");
    expect(pass).toHaveValue("bad");
    expect(user).toBeEnabled();
    expect(onSignedIn).not.toHaveBeenCalled();
    expect(localStorage.getItem(rememberedUserKey)).toBe('{"username":"old"}');
    // Typing does not clear the error line; the next submission does.
    fireEvent.change(pass, { target: { value: "bad2" } });
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    service.login.mockReturnValue(new Promise(() => {}));
    fireEvent.click(submit);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ['{"username":"demo"}', "demo"],
    ["not json", ""],
    ['{"name":"demo"}', ""],
    ['{"username":42}', ""],
    ["null", ""],
    ['"demo"', ""],
  ])("stored %s starts the name field with %j, without a message", (stored, want) => {
    localStorage.setItem(rememberedUserKey, stored);
    const { user, pass } = setup();
    expect(user).toHaveValue(want);
    expect(pass).toHaveValue("");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("unusable storage only loses the remembered name", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    service.login.mockResolvedValue({});
    const { type, submit, user, onSignedIn } = setup();
    expect(user).toHaveValue("");
    type("demo", "pw");
    fireEvent.click(submit);
    await vi.waitFor(() => expect(onSignedIn).toHaveBeenCalled());
    vi.restoreAllMocks();
  });
});
