import { bridgeTexts } from "../texts";

// The page's one way to the backend. Inside the desktop window the shell injects `window.veldrin`;
// in a browser served by veldrin-headless the same methods are POSTed to /bridge/<Method> with the
// bearer token that the host printed in the page address's fragment.

export interface WindowRuntime {
  setDarkAppearance(): unknown;
  setLightAppearance(): unknown;
  setBackgroundColour(r: number, g: number, b: number, a: number): unknown;
  startWindowDrag?(): unknown;
  // How the window draws the page: "software" where the CPU does, for want of a GPU.
  readonly rendering?: "hardware" | "software";
}

export interface DesktopBridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  runtime?: WindowRuntime;
}

declare global {
  interface Window {
    veldrin?: DesktopBridge;
  }
}

// Session storage (not local): the token dies with the tab, yet a reload keeps working.
export const tokenStorageKey = "veldrin:bridge-token";

export const tokenMissingText = bridgeTexts.tokenMissing;
export const tokenRefusedText = bridgeTexts.tokenRefused;
export const unreachableText = bridgeTexts.unreachable;

// "ok": calls may go out; "missing"/"refused": the page is replaced by an explanation.
export type BridgeAccess = "ok" | "missing" | "refused";

let token: string | null = null;
let access: BridgeAccess = "ok";
let initialised = false;
const listeners = new Set<() => void>();

function setAccess(next: BridgeAccess) {
  if (access === next) return;
  access = next;
  for (const l of listeners) l();
}

function desktop(): DesktopBridge | undefined {
  const v = typeof window === "undefined" ? undefined : window.veldrin;
  return v && typeof v.call === "function" ? v : undefined;
}

function readStoredToken(): string | null {
  try {
    return window.sessionStorage.getItem(tokenStorageKey);
  } catch {
    return null;
  }
}

// The token member of the fragment, percent-decoded only: form decoding would turn a "+" of a
// base64 token into a space. A malformed escape leaves the value as it stands.
export function tokenFromFragment(fragment: string): string | null {
  for (const part of fragment.split("&")) {
    if (!part.startsWith("token=")) continue;
    const value = part.slice("token=".length);
    try {
      return decodeURIComponent(value);
    } catch {
      return value;
    }
  }
  return null;
}

// Takes the token out of the address (so a copied URL or a screenshot does not carry it) and keeps it
// in session storage. Returns it, or null when the address has none.
function takeTokenFromAddress(): string | null {
  const hash = window.location.hash.replace(/^#/, "");
  if (!hash) return null;
  const fromAddress = tokenFromFragment(hash);
  try {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  } catch {
    // An address that cannot be rewritten still works; the token just stays visible.
  }
  if (fromAddress) {
    try {
      window.sessionStorage.setItem(tokenStorageKey, fromAddress);
    } catch {
      // Without session storage a reload needs the printed address again.
    }
  }
  return fromAddress;
}

// Runs once, before the first call; later calls are no-ops.
export function initBridge(): BridgeAccess {
  if (initialised) return access;
  initialised = true;
  if (desktop()) return access;
  token = takeTokenFromAddress() ?? readStoredToken();
  if (!token) setAccess("missing");
  // Opening a freshly printed address in this tab changes only the fragment, which loads nothing:
  // take the new token and start the page afresh with it.
  window.addEventListener("hashchange", () => {
    if (takeTokenFromAddress()) window.location.reload();
  });
  return access;
}

export function bridgeAccess(): BridgeAccess {
  return access;
}

export function subscribeBridgeAccess(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function errorText(body: unknown): string | undefined {
  if (body && typeof body === "object" && "error" in body) {
    const e = (body as { error: unknown }).error;
    if (typeof e === "string") return e;
  }
  return undefined;
}

// Resolves with the method's result; rejects with the failure's text as a plain string, the same way
// the desktop runtime does, so screens handle both transports alike.
export async function call<T>(method: string, args: unknown[]): Promise<T> {
  const d = desktop();
  if (d) return (await d.call(method, args)) as T;

  initBridge();
  if (!token) {
    setAccess("missing");
    throw tokenMissingText;
  }
  let res: Response;
  try {
    res = await fetch(`/bridge/${encodeURIComponent(method)}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args),
      credentials: "omit",
      cache: "no-store",
    });
  } catch {
    throw unreachableText;
  }
  if (res.status === 401) {
    setAccess("refused");
    throw tokenRefusedText;
  }
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    body = undefined;
  }
  const failure = errorText(body);
  if (res.status === 200 && body && typeof body === "object") {
    if (failure !== undefined) throw failure;
    if ("result" in body) return (body as { result: T }).result;
  }
  throw failure ?? bridgeTexts.requestFailed(res.status);
}

// Tests only: forget the state taken at load.
export function resetBridgeForTests() {
  token = null;
  access = "ok";
  initialised = false;
  listeners.clear();
}
