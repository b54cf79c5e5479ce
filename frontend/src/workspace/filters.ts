import type { ModelView } from "../bridge/appService";
import { workspaceTexts as t } from "../texts";
import { type Option, PROVIDER_OPTIONS } from "./catalogue";

export interface ListFilter {
  search: string;
  providerId: string;
  listingStatus: string;
  connectivity: string;
}

export const NO_FILTER: ListFilter = {
  search: "",
  providerId: "all",
  listingStatus: "all",
  connectivity: "all",
};

export const PROVIDER_FILTER_OPTIONS: readonly Option[] = [
  { id: "all", label: t.allProviders },
  ...PROVIDER_OPTIONS,
];

export const STATUS_FILTER_OPTIONS: readonly Option[] = [
  { id: "all", label: t.allStatuses },
  { id: "draft", label: t.draft },
  { id: "published", label: t.published },
  { id: "delisted", label: t.delisted },
];

export const CONNECTIVITY_FILTER_OPTIONS: readonly Option[] = [
  { id: "all", label: t.allConnectivity },
  { id: "online", label: t.online },
  { id: "offline", label: t.offline },
];

// Keeps the list's order. The search runs over the joined fields, so a text with a space may span two.
export function filterModels(models: readonly ModelView[], filter: ListFilter): ModelView[] {
  const needle = filter.search.trim().toLowerCase();
  return models.filter(
    (m) =>
      (needle === "" || [m.name, m.modelId, m.provider, m.url].join(" ").toLowerCase().includes(needle)) &&
      (filter.providerId === "all" || filter.providerId === m.providerId) &&
      (filter.listingStatus === "all" || filter.listingStatus === m.listingStatus) &&
      (filter.connectivity === "all" || filter.connectivity === m.connectivity),
  );
}

export function countPillText(loading: boolean, refreshing: boolean, passing: number, total: number): string {
  if (loading) return t.loading;
  if (refreshing) return t.refreshing;
  if (passing === total) return t.count(total);
  return t.countFiltered(passing, total);
}
