import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  bridgeAccess,
  call,
  initBridge,
  resetBridgeForTests,
  subscribeBridgeAccess,
  tokenMissingText,
  tokenRefusedText,
  tokenStorageKey,
} from "./call";

function reply(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

beforeEach(() => {
  resetBridgeForTests();
  sessionStorage.clear();
  window.history.replaceState(null, "", "/");
  delete window.veldrin;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("call inside the desktop window", () => {
  it("goes through window.veldrin.call and passes its rejection text through", async () => {
    const desktopCall = vi.fn(async (method: string) => {
      if (method === "Logout") throw "登录已过期，请重新登录";
      return { loggedIn: true };
    });
    window.veldrin = { call: desktopCall };
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);

    await expect(call("GetSessionStatus", [])).resolves.toEqual({ loggedIn: true });
    await expect(call("Logout", [])).rejects.toBe("登录已过期，请重新登录");
    expect(desktopCall).toHaveBeenCalledWith("GetSessionStatus", []);
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(initBridge()).toBe("ok");
  });
});

describe("call in a browser served by the headless host", () => {
  it("takes the token from the fragment, removes the fragment and keeps the token for a reload", async () => {
    window.history.replaceState(null, "", "/?x=1#token=s3cr%2Bt");
    const fetchSpy = vi.fn(async () => reply(200, { result: { ok: 1 } }));
    vi.stubGlobal("fetch", fetchSpy);

    expect(initBridge()).toBe("ok");
    expect(window.location.hash).toBe("");
    expect(window.location.href).not.toContain("s3cr");
    expect(window.location.search).toBe("?x=1");
    expect(sessionStorage.getItem(tokenStorageKey)).toBe("s3cr+t");

    await expect(call("Login", ["demo", " pw "])).resolves.toEqual({ ok: 1 });
    const [url, init] = fetchSpy.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/bridge/Login");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer s3cr+t");
    expect(init.body).toBe(JSON.stringify(["demo", " pw "]));

    // A reload: no fragment any more, the token comes from session storage.
    resetBridgeForTests();
    expect(initBridge()).toBe("ok");
    await call("Logout", []);
    const [, again] = fetchSpy.mock.calls[1] as unknown as [string, RequestInit];
    expect((again.headers as Record<string, string>).Authorization).toBe("Bearer s3cr+t");
  });

  it.each([
    ["a base64 token keeps its plus signs", "token=ab+cd/ef==", "ab+cd/ef=="],
    ["percent escapes are decoded", "token=ab%2Bcd%2Fef%3D%3D", "ab+cd/ef=="],
    ["other members are skipped", "x=1&token=a+b&y=2", "a+b"],
    ["a malformed escape stays as written", "token=a%zz+", "a%zz+"],
  ])("%s", (_name, fragment, token) => {
    window.history.replaceState(null, "", `/#${fragment}`);
    expect(initBridge()).toBe("ok");
    expect(sessionStorage.getItem(tokenStorageKey)).toBe(token);
  });

  it("a fresh token in the address replaces the stored one", () => {
    sessionStorage.setItem(tokenStorageKey, "old");
    window.history.replaceState(null, "", "/#token=new");
    initBridge();
    expect(sessionStorage.getItem(tokenStorageKey)).toBe("new");
  });

  it("without any token the access is 'missing' and no request goes out", async () => {
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    expect(initBridge()).toBe("missing");
    await expect(call("GetSessionStatus", [])).rejects.toBe(tokenMissingText);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("a refused token (401) switches the access to 'refused' and tells the listeners", async () => {
    window.history.replaceState(null, "", "/#token=wrong");
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => reply(401, { error: "unauthorized" })),
    );
    const seen: string[] = [];
    subscribeBridgeAccess(() => seen.push(bridgeAccess()));
    initBridge();
    await expect(call("GetSessionStatus", [])).rejects.toBe(tokenRefusedText);
    expect(bridgeAccess()).toBe("refused");
    expect(seen).toEqual(["refused"]);
  });

  it.each([
    ["a method failure", 200, { error: "用户名或密码错误" }, "用户名或密码错误"],
    ["a failure without text", 200, { error: "" }, ""],
    ["bad arguments", 400, { error: "bad arguments" }, "bad arguments"],
    ["a body without JSON", 413, null, "请求失败（HTTP 413）"],
  ])("%s rejects with plain text", async (_name, status, body, text) => {
    window.history.replaceState(null, "", "/#token=t");
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => (body === null ? new Response("too big", { status }) : reply(status, body))),
    );
    await expect(call("Login", ["a", "b"])).rejects.toBe(text);
    expect(bridgeAccess()).toBe("ok");
  });

  it("a null result resolves as null", async () => {
    window.history.replaceState(null, "", "/#token=t");
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => reply(200, { result: null })),
    );
    await expect(call("Logout", [])).resolves.toBeNull();
  });
});
