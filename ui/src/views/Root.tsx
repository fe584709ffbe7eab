import { useEffect } from "preact/hooks";
import type { Dialog as DialogEntry } from "../state/app";
import { PictureDialog } from "./AttachmentPreview";
import { CloseQuestion, SettingsDialog } from "./SettingsDialog";
import { FilesDialog } from "./FilesDialog";
import { useApp, useStore } from "./hooks";
import { InviteDialog } from "./InviteDialog";
import { Main } from "./Main";
import { NewConversationDialog } from "./NewConversationDialog";
import { PeopleDialog } from "./PeopleDialog";
import { PrivateDialog, PrivateStartDialog, QrDialog } from "./private/PrivateDialogs";
import { ProfileDialog } from "./ProfileDialog";
import { SignIn } from "./SignIn";
import { TransfersDialog } from "./TransfersDialog";

function DialogView({ dialog }: { dialog: DialogEntry }) {
  const app = useApp();
  const close = () => app.closeDialog(dialog.kind);
  switch (dialog.kind) {
    case "settings":
      return <SettingsDialog onClose={close} />;
    case "people":
      return <PeopleDialog onClose={close} />;
    case "profile":
      return <ProfileDialog key={dialog.userId} userId={dialog.userId} onClose={close} />;
    case "new-conversation":
      return <NewConversationDialog tab={dialog.tab} onClose={close} />;
    case "invite":
      return <InviteDialog conversationId={dialog.conversationId} onClose={close} />;
    case "files":
      return <FilesDialog onClose={close} />;
    case "transfers":
      return <TransfersDialog onClose={close} />;
    case "private-start":
      return <PrivateStartDialog conversationId={dialog.conversationId} onClose={close} />;
    case "private":
      return <PrivateDialog tab={dialog.tab} onClose={close} />;
    case "private-qr":
      return <QrDialog key={dialog.roomId} roomId={dialog.roomId} onClose={close} />;
    case "close-question":
      return <CloseQuestion onClose={close} />;
    case "picture":
      return <PictureDialog key={dialog.attachment.id} attachment={dialog.attachment} onClose={close} />;
  }
}

/** Tells the read-state logic whether the person can see the window. */
function useEnvironment() {
  const app = useApp();
  useEffect(() => {
    const update = () => app.env.set({ visible: document.visibilityState === "visible", focused: document.hasFocus() });
    update();
    document.addEventListener("visibilitychange", update);
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    return () => {
      document.removeEventListener("visibilitychange", update);
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
    };
  }, [app]);
}

export function Root() {
  const app = useApp();
  const session = useStore(app.session.state);
  const dialogs = useStore(app.dialogs);
  const toast = useStore(app.toast);
  useEnvironment();

  useEffect(() => {
    const escape = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented && app.dialogs.get().length > 0) {
        e.preventDefault();
        app.closeTopDialog();
      }
    };
    document.addEventListener("keydown", escape);
    return () => document.removeEventListener("keydown", escape);
  }, [app]);

  const signedIn = session.phase === "signed_in";
  return (
    <>
      <div class="app" inert={dialogs.length > 0 ? true : undefined}>
        {session.phase === "starting" && (
          <div class="splash" aria-busy="true">
            <img src="icon.svg" alt="" width={56} height={56} />
            <p class="muted">Starting Pelnix…</p>
          </div>
        )}
        {session.phase === "signed_out" && <SignIn />}
        {signedIn && <Main />}
      </div>
      {dialogs
        .filter((d) => signedIn || d.kind === "close-question")
        .map((d) => (
          <DialogView key={d.kind} dialog={d} />
        ))}
      {toast && (
        <div class="toast" role="status" data-test="toast">
          {toast}
        </div>
      )}
    </>
  );
}
