import type { ModelView } from "../bridge/appService";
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
  { id: "all", label: "全部部署" },
  ...PROVIDER_OPTIONS,
];

export const STATUS_FILTER_OPTIONS: readonly Option[] = [
  { id: "all", label: "全部状态" },
  { id: "draft", label: "草稿" },
  { id: "published", label: "已发布" },
  { id: "delisted", label: "已下架" },
];

export const CONNECTIVITY_FILTER_OPTIONS: readonly Option[] = [
  { id: "all", label: "全部连通" },
  { id: "online", label: "在线" },
  { id: "offline", label: "离线" },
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
  if (loading) return "加载中…";
  if (refreshing) return "刷新中…";
  if (passing === total) return `${total} 个`;
  return `${passing}/${total}`;
}
