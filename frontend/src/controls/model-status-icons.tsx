import type { Connectivity, ListingStatus } from "../bridge/appService";
import { controlTexts } from "../texts";
import "./model-status-icons.css";

export function ModelStatusIcons({
  connectivity,
  listingStatus,
  stale = false,
}: {
  connectivity: Connectivity;
  listingStatus: ListingStatus;
  // The service is out of reach: the last known connectivity may no longer hold, so it is greyed.
  stale?: boolean;
}) {
  const online = connectivity === "online";
  const dot = stale ? "stale" : online ? "online" : "offline";
  const dotText = stale ? controlTexts.stale : online ? controlTexts.online : controlTexts.offline;
  return (
    <span className="model-status-icons">
      {listingStatus === "published" ? (
        <span
          className="model-status-icons__published"
          role="img"
          aria-label={controlTexts.published}
          title={controlTexts.published}
        >
          <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
            <circle cx="8" cy="8" r="7" fill="currentColor" opacity="0.15" />
            <path d="M7.2 10.8 5.1 8.7l-.9.9 3 3 5.8-5.8-.9-.9-4.9 4.9z" fill="currentColor" />
          </svg>
        </span>
      ) : null}
      {listingStatus === "delisted" ? (
        <span
          className="model-status-icons__delisted"
          role="img"
          aria-label={controlTexts.delisted}
          title={controlTexts.delisted}
        >
          <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
            <path d="M3 4h10v1.2H9.2v6.6H6.8V5.2H3V4zm2.4 8.2h5.2V14H5.4v-1.8z" fill="currentColor" />
          </svg>
        </span>
      ) : null}
      <span
        className={`model-status-icons__dot model-status-icons__dot--${dot}`}
        role="img"
        aria-label={dotText}
        title={dotText}
      />
    </span>
  );
}
