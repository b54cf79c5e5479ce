import { hhmm } from "../controls/time-text";
import { workspaceTexts as t } from "../texts";
import type { WorkspaceState } from "./workspace-state";
import "./workspace-banners.css";

// Lasting words above the panels: the service out of reach (until a load succeeds), and each state
// file the agent cannot use (for as long as it says so).
export function WorkspaceBanners({ state }: { state: WorkspaceState }) {
  const { syncFailed, lastSyncAt, stateWarnings } = state;
  if (!syncFailed && stateWarnings.length === 0) return null;
  return (
    <div className="workspace-banners">
      {syncFailed ? (
        <p className="workspace-banners__banner workspace-banners__banner--offline" role="alert">
          <span className="workspace-banners__title">{t.unreachable}</span>
          <span className="workspace-banners__note">
            {lastSyncAt === null ? t.neverSynced : t.lastSync(hhmm(new Date(lastSyncAt)))}
          </span>
        </p>
      ) : null}
      {stateWarnings.map((w) => (
        <p
          key={`${w.file}\n${w.message}`}
          className="workspace-banners__banner workspace-banners__banner--state"
          role="alert"
          title={w.file}
        >
          {w.message}
        </p>
      ))}
    </div>
  );
}
