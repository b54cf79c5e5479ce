import { shellTexts } from "../texts";
import { RelayChip } from "./relay-chip";
import { ThemeToggle } from "./theme-toggle";
import "./app-titlebar.css";

// The window's own toolbar strip: the desktop shell moves the window by presses on data-window-drag
// and leaves data-window-no-drag (the actions) to the page.
export function AppTitlebar({ workspaceMode, onLogout }: { workspaceMode: boolean; onLogout: () => void }) {
  return (
    <header className="app-titlebar" data-window-drag="">
      <div className="app-titlebar__bar" role="toolbar" aria-label={shellTexts.toolbar}>
        <div className="app-titlebar__actions" data-window-no-drag="">
          {workspaceMode ? <RelayChip /> : null}
          {workspaceMode ? (
            <button type="button" className="app-titlebar__logout" onClick={onLogout}>
              {shellTexts.logout}
            </button>
          ) : null}
          <ThemeToggle />
        </div>
      </div>
    </header>
  );
}
