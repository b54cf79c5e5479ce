import { useRef } from "react";
import { ConfirmDialog } from "../controls/confirm-dialog";
import { usePageLeaving } from "../controls/page-leaving";
import { useScrollCue } from "../controls/scroll-cue";
import { useToastController } from "../controls/toast-controller";
import { TopToast } from "../controls/top-toast";
import { workspaceTexts } from "../texts";
import { deletionTexts } from "./deletion";
import { EditorPanel } from "./editor-panel";
import { ListPanel } from "./list-panel";
import { useWorkspace } from "./use-workspace";
import { WorkspaceBanners } from "./workspace-banners";
import "./workspace.css";

// The signed-in user's workspace; created afresh each time the shell shows it.
export function Workspace() {
  const toast = useToastController();
  const { state, actions, deletionOpener } = useWorkspace(toast);
  // The dialog lives outside the fading page; it goes at once with it.
  const leaving = usePageLeaving();
  const pending = state.pendingDeletion;
  const texts = pending ? deletionTexts(pending) : { title: "", message: "" };
  // In a narrow window the two panels stack and scroll together.
  const panels = useRef<HTMLDivElement>(null);
  useScrollCue(panels);

  return (
    <main className="workspace" aria-label={workspaceTexts.region}>
      <div className="workspace__ambient" aria-hidden="true" />
      <WorkspaceBanners state={state} />
      <div className="workspace__panels scroll-cue" ref={panels}>
        <EditorPanel state={state} actions={actions} />
        <ListPanel state={state} actions={actions} />
      </div>
      <TopToast
        message={toast.message}
        detail={toast.detail}
        phase={toast.phase}
        serial={toast.serial}
        onDismiss={toast.dismiss}
      />
      <ConfirmDialog
        open={pending !== null && !leaving}
        title={texts.title}
        message={texts.message}
        opener={deletionOpener}
        onConfirm={() => void actions.confirmDelete()}
        onCancel={actions.cancelDelete}
      />
    </main>
  );
}
