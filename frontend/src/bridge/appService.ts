// The service layer: one operation per backend method. It builds the records the backend expects and
// folds every result into the page's forms; it keeps no state and passes failures through untouched.
import { call } from "./call";

export type Connectivity = "online" | "offline";
export type ListingStatus = "draft" | "published" | "delisted";
export type RelayState = "connecting" | "online" | "degraded" | "offline";

export interface ModelView {
  id: string;
  name: string;
  modelId: string;
  providerId: string;
  provider: string;
  url: string;
  apiKeyMasked: string;
  connectivity: Connectivity;
  listingStatus: ListingStatus;
  debugPassed: boolean;
  relayStatus: RelayState;
  ownerUserId: string;
  agentId: string;
  publicEndpoint: string;
  lastRelayHeartbeatAt?: string;
  updatedAt: string;
}

export interface SessionStatus {
  loggedIn: boolean;
  username: string;
  expiresAt: string;
}

export interface LoginResult {
  accessToken: string;
  user: { id: string; username: string; displayName: string };
  expiresAt: string;
}

export interface DiscoveryResult {
  models: string[];
  message: string;
}

export interface DetectionResult {
  debugPassed: boolean;
  connectivity: Connectivity;
  message: string;
  model?: ModelView;
}

export interface RelayView {
  relayStatus: RelayState;
  lastHeartbeatAt?: string;
  connectedAt?: string;
  reconnectCount: number;
  publishedModelCount: number;
  activeInferenceCount: number;
  lastError: string;
}

export interface Draft {
  id?: string;
  name: string;
  modelId: string;
  providerId: string;
  url: string;
  apiKey?: string;
}

interface SaveModelDraftInput {
  id: string;
  name: string;
  modelId: string;
  providerId: string;
  url: string;
  apiKey: string;
}

type Raw = Record<string, unknown>;

function record(v: unknown): Raw {
  return v !== null && typeof v === "object" ? (v as Raw) : {};
}

export function foldConnectivity(v: unknown): Connectivity {
  return v === "offline" ? "offline" : "online";
}

export function foldListingStatus(v: unknown): ListingStatus {
  return v === "published" || v === "delisted" ? v : "draft";
}

export function foldRelayState(v: unknown): RelayState {
  return v === "connecting" || v === "online" || v === "degraded" ? v : "offline";
}

// Times stay text; no date parsing here. Absent (or null) stays absent.
function timeText(v: unknown): string | undefined {
  if (v === undefined || v === null) return undefined;
  return typeof v === "string" ? v : String(v);
}

// Sets `key` only when the time is present, so an absent time is a missing member, not `undefined`.
function withTime<T extends object>(target: T, key: string, v: unknown): T {
  const t = timeText(v);
  if (t !== undefined) (target as Raw)[key] = t;
  return target;
}

export function toModelView(raw: unknown): ModelView {
  const r = record(raw);
  const view = {
    id: r.id,
    name: r.name,
    modelId: r.modelId,
    providerId: r.providerId,
    provider: r.provider,
    url: r.url,
    apiKeyMasked: r.apiKeyMasked,
    connectivity: foldConnectivity(r.connectivity),
    listingStatus: foldListingStatus(r.listingStatus),
    debugPassed: r.debugPassed,
    relayStatus: foldRelayState(r.relayStatus),
    ownerUserId: r.ownerUserId,
    agentId: r.agentId,
    publicEndpoint: r.publicEndpoint,
  } as ModelView;
  withTime(view, "lastRelayHeartbeatAt", r.lastRelayHeartbeatAt);
  view.updatedAt = timeText(r.updatedAt) ?? "";
  return view;
}

function toSessionStatus(raw: unknown): SessionStatus {
  const r = record(raw);
  return {
    loggedIn: r.loggedIn as boolean,
    username: r.username as string,
    expiresAt: timeText(r.expiresAt) ?? "",
  };
}

function toLoginResult(raw: unknown): LoginResult {
  const r = record(raw);
  const u = record(r.user);
  return {
    accessToken: r.accessToken as string,
    user: { id: u.id as string, username: u.username as string, displayName: u.displayName as string },
    expiresAt: timeText(r.expiresAt) ?? "",
  };
}

function toDiscoveryResult(raw: unknown): DiscoveryResult {
  const r = record(raw);
  return { models: Array.isArray(r.models) ? [...(r.models as string[])] : [], message: r.message as string };
}

function toDetectionResult(raw: unknown): DetectionResult {
  const r = record(raw);
  const result: DetectionResult = {
    debugPassed: r.debugPassed as boolean,
    connectivity: foldConnectivity(r.connectivity),
    message: r.message as string,
  };
  if (r.model !== undefined && r.model !== null) result.model = toModelView(r.model);
  return result;
}

function toRelayView(raw: unknown): RelayView {
  const r = record(raw);
  const view = { relayStatus: foldRelayState(r.relayStatus) } as RelayView;
  withTime(view, "lastHeartbeatAt", r.lastHeartbeatAt);
  withTime(view, "connectedAt", r.connectedAt);
  view.reconnectCount = r.reconnectCount as number;
  view.publishedModelCount = r.publishedModelCount as number;
  view.activeInferenceCount = r.activeInferenceCount as number;
  view.lastError = r.lastError as string;
  return view;
}

function toDraftInput(d: Draft): SaveModelDraftInput {
  return {
    id: d.id ?? "",
    name: d.name,
    modelId: d.modelId,
    providerId: d.providerId,
    url: d.url,
    apiKey: d.apiKey ?? "",
  };
}

export const appService = {
  async getSessionStatus(): Promise<SessionStatus> {
    return toSessionStatus(await call("GetSessionStatus", []));
  },
  async login(username: string, password: string): Promise<LoginResult> {
    return toLoginResult(await call("Login", [username, password]));
  },
  async logout(): Promise<void> {
    await call("Logout", []);
  },
  async listModels(): Promise<ModelView[]> {
    const list = await call<unknown>("ListModels", []);
    return Array.isArray(list) ? list.map(toModelView) : [];
  },
  async getModel(id: string): Promise<ModelView> {
    return toModelView(await call("GetModel", [id]));
  },
  async saveModelDraft(draft: Draft): Promise<ModelView> {
    return toModelView(await call("SaveModelDraft", [toDraftInput(draft)]));
  },
  async discoverProviderModels(providerId: string, url: string, apiKey?: string): Promise<DiscoveryResult> {
    const input = { providerId, url, apiKey: apiKey ?? "" };
    return toDiscoveryResult(await call("DiscoverProviderModels", [input]));
  },
  async detectModel(id?: string, draft?: Draft): Promise<DetectionResult> {
    const input: { id: string; payload?: SaveModelDraftInput } = { id: id ?? "" };
    if (draft) input.payload = toDraftInput(draft);
    return toDetectionResult(await call("DetectModel", [input]));
  },
  async publishModel(id: string): Promise<ModelView> {
    return toModelView(await call("PublishModel", [id]));
  },
  async delistModel(id: string): Promise<ModelView> {
    return toModelView(await call("DelistModel", [id]));
  },
  async deleteModel(id: string): Promise<void> {
    await call("DeleteModel", [id]);
  },
  async connectRelay(): Promise<void> {
    await call("ConnectRelay", []);
  },
  async disconnectRelay(): Promise<void> {
    await call("DisconnectRelay", []);
  },
  async relayStatus(): Promise<RelayView> {
    return toRelayView(await call("RelayStatus", []));
  },
};
