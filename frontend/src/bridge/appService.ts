// The service layer: one operation per backend method. It builds the records the backend expects and
// folds every result into the page's forms; it keeps no state and passes failures through untouched.
import { call } from "./call";
import {
  type ClientModel,
  type DetectModelInput,
  type DetectModelResult,
  type DiscoverProviderModelsInput,
  type DiscoverProviderModelsResult,
  type RecordName,
  type RecordTypes,
  type RelayActivityEntry,
  type RelayStatusDTO,
  recordShapes,
  type SaveModelDraftInput,
  type SessionStatusDTO,
} from "./records";

export type Connectivity = "online" | "offline";
export type ListingStatus = "draft" | "published" | "delisted";
export type RelayState = "connecting" | "online" | "degraded" | "offline";

// The backend's records, generated from its own descriptions (records.ts); the page's forms below
// differ from them only where a value is folded to a fixed set or a member may be left out.
export interface ModelView extends Omit<ClientModel, "connectivity" | "listingStatus" | "relayStatus"> {
  connectivity: Connectivity;
  listingStatus: ListingStatus;
  relayStatus: RelayState;
}

export type SessionStatus = SessionStatusDTO;

export type LoginResult = RecordTypes["LoginResult"];

export type DiscoveryResult = DiscoverProviderModelsResult;

export interface DetectionResult extends Omit<DetectModelResult, "connectivity" | "model"> {
  connectivity: Connectivity;
  model?: ModelView;
}

export interface RelayView extends Omit<RelayStatusDTO, "relayStatus"> {
  relayStatus: RelayState;
}

// A state folder or file the agent cannot use right now; `message` names it, in the page's words.
export interface StateWarning {
  file: string;
  message: string;
}

function toStateWarning(raw: unknown): StateWarning {
  const r = isRaw(raw) ? raw : {};
  return {
    file: typeof r.file === "string" ? r.file : "",
    message: typeof r.message === "string" ? r.message : "",
  };
}

// Traffic of one model identifier since the agent started.
export type RelayActivityView = RelayActivityEntry;

export interface Draft extends Omit<SaveModelDraftInput, "id" | "apiKey"> {
  id?: string;
  apiKey?: string;
}

type Raw = Record<string, unknown>;
type Shape = Readonly<Record<string, string>>;

function isRaw(v: unknown): v is Raw {
  return v !== null && typeof v === "object" && !Array.isArray(v);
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

// One member read by its kind: a value of the wrong type reads as the kind's empty value, never as
// whatever was sent. Returns undefined for an absent optional member.
function readMember(kind: string, v: unknown): unknown {
  const optional = kind.endsWith("?");
  const base = optional ? kind.slice(0, -1) : kind;
  if (optional && (v === undefined || v === null)) return undefined;
  switch (base) {
    case "string":
      return typeof v === "string" ? v : "";
    case "boolean":
      return v === true;
    case "number":
      return typeof v === "number" && Number.isFinite(v) ? v : 0;
    case "time":
      return timeText(v) ?? "";
    case "strings":
      return Array.isArray(v) ? v.filter((e): e is string => typeof e === "string") : [];
    default:
      return readShape(recordShapes[base as RecordName], v);
  }
}

function readShape(shape: Shape, raw: unknown): Raw {
  const r = isRaw(raw) ? raw : {};
  const out: Raw = {};
  for (const [name, kind] of Object.entries(shape)) {
    const v = readMember(kind, r[name]);
    if (v !== undefined) out[name] = v;
  }
  return out;
}

// A backend record, every member checked against its generated shape. Absent optional members stay
// absent (not undefined), so `"member" in record` tells. The one cast: readShape has just built the
// value member by member from that same shape, which is what the type says.
export function readRecord<K extends RecordName>(name: K, raw: unknown): RecordTypes[K] {
  return readShape(recordShapes[name], raw) as unknown as RecordTypes[K];
}

function foldModel(m: ClientModel): ModelView {
  return {
    ...m,
    connectivity: foldConnectivity(m.connectivity),
    listingStatus: foldListingStatus(m.listingStatus),
    relayStatus: foldRelayState(m.relayStatus),
  };
}

export function toModelView(raw: unknown): ModelView {
  return foldModel(readRecord("ClientModel", raw));
}

function toDetectionResult(raw: unknown): DetectionResult {
  const { model, ...r } = readRecord("DetectModelResult", raw);
  const result: DetectionResult = { ...r, connectivity: foldConnectivity(r.connectivity) };
  if (model !== undefined) result.model = foldModel(model);
  return result;
}

function toRelayView(raw: unknown): RelayView {
  const r = readRecord("RelayStatusDTO", raw);
  return { ...r, relayStatus: foldRelayState(r.relayStatus) };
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

function listOf<T>(raw: unknown, read: (item: unknown) => T): T[] {
  return Array.isArray(raw) ? raw.map(read) : [];
}

export const appService = {
  async getSessionStatus(): Promise<SessionStatus> {
    return readRecord("SessionStatusDTO", await call("GetSessionStatus", []));
  },
  async login(username: string, password: string): Promise<LoginResult> {
    return readRecord("LoginResult", await call("Login", [username, password]));
  },
  async logout(): Promise<void> {
    await call("Logout", []);
  },
  async listModels(): Promise<ModelView[]> {
    return listOf(await call<unknown>("ListModels", []), toModelView);
  },
  async getModel(id: string): Promise<ModelView> {
    return toModelView(await call("GetModel", [id]));
  },
  async saveModelDraft(draft: Draft): Promise<ModelView> {
    return toModelView(await call("SaveModelDraft", [toDraftInput(draft)]));
  },
  async discoverProviderModels(providerId: string, url: string, apiKey?: string): Promise<DiscoveryResult> {
    const input: DiscoverProviderModelsInput = { providerId, url, apiKey: apiKey ?? "" };
    return readRecord("DiscoverProviderModelsResult", await call("DiscoverProviderModels", [input]));
  },
  async detectModel(id?: string, draft?: Draft): Promise<DetectionResult> {
    const input: DetectModelInput = { id: id ?? "" };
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
  async relayActivity(): Promise<RelayActivityView[]> {
    return listOf(await call<unknown>("RelayActivity", []), (e) => readRecord("RelayActivityEntry", e));
  },
  async stateWarnings(): Promise<StateWarning[]> {
    return listOf(await call<unknown>("StateWarnings", []), toStateWarning).filter((w) => w.message !== "");
  },
};
