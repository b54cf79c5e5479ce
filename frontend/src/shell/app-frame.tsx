import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { appService } from "../bridge/appService";
import { bridgeAccess, subscribeBridgeAccess, tokenMissingText, tokenRefusedText } from "../bridge/call";
import { SignIn } from "../signin/sign-in";
import { shellTexts } from "../texts";
import { Workspace } from "../workspace/workspace";
import { AppTitlebar } from "./app-titlebar";
import { PageDissolve } from "./page-dissolve";
import "./app-frame.css";

type Page = "login" | "publish";

// The root view: checks the stored session once, then shows the sign-in page or the workspace.
export function AppFrame() {
  const access = useSyncExternalStore(subscribeBridgeAccess, bridgeAccess);
  const [page, setPage] = useState<Page>("login");
  const [bootstrapping, setBootstrapping] = useState(true);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let current = true;
    appService
      .getSessionStatus()
      .then((s) => {
        if (current && s.loggedIn === true) setPage("publish");
      })
      .catch(() => {
        // No session check, no message: the sign-in page follows.
      })
      .finally(() => {
        if (current) setBootstrapping(false);
      });
    return () => {
      current = false;
      mounted.current = false;
    };
  }, []);

  const onSignedIn = useCallback(() => setPage("publish"), []);

  const onLogout = useCallback(() => {
    appService
      .logout()
      .catch(() => {
        // A failed sign-out still ends on the sign-in page.
      })
      .then(() => {
        if (mounted.current) setPage("login");
      });
  }, []);

  if (access !== "ok") {
    return (
      <main className="app-frame app-frame--blocked app-page-bg">
        <div className="app-frame__blocked app-glass" role="alert">
          <h1 className="app-frame__blocked-title">{shellTexts.cannotOpen}</h1>
          <p className="app-frame__blocked-text">
            {access === "missing" ? tokenMissingText : tokenRefusedText}
          </p>
        </div>
      </main>
    );
  }

  if (bootstrapping) return <div className="app-frame app-page-bg" aria-busy="true" />;

  return (
    <div className="app-frame">
      <AppTitlebar workspaceMode={page === "publish"} onLogout={onLogout} />
      <PageDissolve pageKey={page}>
        {page === "login" ? <SignIn onSignedIn={onSignedIn} /> : <Workspace />}
      </PageDissolve>
    </div>
  );
}
