import type { Failure } from "../bridge";
import type { CloseAction, MessageNotices } from "../records";
import { userAvatar } from "../state/directory_view";
import { trayAvailable } from "../state/session";
import { underWayAtSignOut } from "../state/transfers";
import { AssistantsSection } from "./ai/AssistantsSection";
import { Avatar } from "./Avatar";
import { Dialog } from "./Dialog";
import { useEffect, useRef, useState } from "preact/hooks";
import { useAction, useApp, useStore } from "./hooks";
import { Line } from "./Line";

const TRAY_UNAVAILABLE = "The tray is unavailable here (no tray icon can be shown), so Pelnix cannot keep running in it.";

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const session = useStore(app.session.state);
  const { directory } = useStore(app.chat.state);
  const { busy, error, run: store } = useAction();
  const prefs = session.preferences;
  const account = session.account;
  const tray = trayAvailable(prefs);

  const notices = prefs?.message_notices ?? "full";
  const setNotices = (chosen: MessageNotices) =>
    store(() => app.bridge.setMessageNotices(chosen), () => app.session.preferencesChanged({ message_notices: chosen }));

  const setClose = (action: CloseAction) =>
    store(() => app.bridge.setCloseAction(action), () => app.session.preferencesChanged({ close_action: action }));

  return (
    <Dialog title="Settings" onClose={onClose} test="settings-dialog">
      {account && (
        <section class="section account-section">
          <Avatar place={userAvatar(account, directory)} size={44} />
          <div>
            <strong><Line text={account.handle} /></strong>
            <div class="muted">{session.server}</div>
          </div>
          <button type="button" class="small" onClick={() => app.openDialog({ kind: "profile", userId: account.id })}>
            Profile
          </button>
        </section>
      )}

      <fieldset class="section" disabled={busy}>
        <legend>Privacy</legend>
        <Switch
          checked={directory.read_receipts}
          onChange={(enabled) =>
            void store(
              () => app.bridge.setReadReceipts(enabled),
              () => {
                app.chat.setReadReceiptsFlag(enabled);
                app.chat.syncNow();
              },
            )
          }
          test="read-receipts"
          title="Read receipts"
          note="Let others see when you have read their messages, and see when they read yours."
        />
        <Switch
          checked={prefs?.private_quiet ?? false}
          onChange={(quiet) =>
            void store(() => app.bridge.setPrivateQuiet(quiet), () => app.session.preferencesChanged({ private_quiet: quiet }))
          }
          test="private-quiet"
          title="Private quiet mode"
          note="Private room invitations never pop up, in a window of their own or over this one; they wait under Private rooms. New messages show no notifications either."
        />
      </fieldset>

      <fieldset class="section" disabled={busy}>
        <legend>Notifications</legend>
        <Switch
          checked={notices !== "off"}
          onChange={(on) => void setNotices(on ? "full" : "off")}
          test="message-notices"
          title="New messages"
          note="A desktop notification for a message from someone else while you are not reading its conversation. None in quiet mode or while the screen saver runs."
        />
        <Switch
          checked={notices === "full"}
          disabled={notices === "off"}
          onChange={(on) => void setNotices(on ? "full" : "no_text")}
          test="notice-text"
          title="Show the message text"
          note="Off: the notification names the conversation and the sender only."
        />
      </fieldset>

      <fieldset class="section" disabled={busy}>
        <legend>When the window is closed</legend>
        {/* Both choices always show, so that the one not taken is seen too; the tray is only
            unavailable where no tray icon can be shown. */}
        <label class="radio">
          <input type="radio" name="close" checked={prefs?.close_action === "tray"} disabled={!tray}
            aria-describedby={tray ? undefined : "tray-unavailable"} onChange={() => void setClose("tray")} data-test="close-tray" />
          <span>Keep Pelnix running in the tray</span>
        </label>
        <label class="radio">
          <input type="radio" name="close" checked={prefs?.close_action === "exit"} onChange={() => void setClose("exit")} data-test="close-exit" />
          <span>Quit Pelnix</span>
        </label>
        {!tray && (
          <p class="muted" id="tray-unavailable" data-test="tray-unavailable">
            {TRAY_UNAVAILABLE}
          </p>
        )}
      </fieldset>

      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}

      <AssistantsSection />

      <SignOut />
    </Dialog>
  );
}

/** Sign-out, asked first while a transfer runs: it would stop it, and that is said by name. */
function SignOut() {
  const app = useApp();
  const session = useStore(app.session.state);
  const [asking, setAsking] = useState<string | null>(null);
  const actions = useRef<HTMLDivElement>(null);
  const signingOut = session.busy === "logout";
  // The question comes at the foot of a long dialog: it is brought into view with its answers.
  useEffect(() => {
    if (asking !== null) actions.current?.scrollIntoView?.({ block: "nearest" });
  }, [asking]);

  function signOut() {
    const question = asking === null ? underWayAtSignOut(app.transfers.state.get().rows) : null;
    if (question !== null) {
      setAsking(question);
      return;
    }
    setAsking(null);
    void app.session.signOut();
  }

  return (
    <div class="dialog-actions" ref={actions}>
      {asking !== null && (
        <p class="sign-out-question" role="alert" data-test="sign-out-question">
          {asking} Sign out anyway?
        </p>
      )}
      {asking !== null && (
        <button type="button" onClick={() => setAsking(null)} data-test="sign-out-cancel">
          Stay signed in
        </button>
      )}
      <button type="button" class="danger" disabled={signingOut} onClick={signOut} data-test="sign-out">
        {signingOut ? "Signing out…" : asking !== null ? "Sign out anyway" : "Sign out"}
      </button>
    </div>
  );
}

export function CloseQuestion({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const { busy, error, run } = useAction();
  const tray = trayAvailable(useStore(app.session.state).preferences);

  const choose = (action: CloseAction) =>
    run(
      () => app.bridge.setCloseAction(action),
      () => {
        app.session.preferencesChanged({ close_action: action });
        onClose();
        // "Quit" quits now, as the close that asked meant; the choice also holds from here on.
        if (action === "exit") {
          void app.bridge.closeMainWindow().catch((reason: Failure) => app.showToast(reason.message));
          return;
        }
        // The window stays open after the question; the choice applies from the next close.
        app.showToast("Saved. Closing the window now keeps Pelnix running in the tray.");
      },
    );

  return (
    <Dialog title="Closing Pelnix" onClose={onClose} test="close-question">
      <p>What should happen when you close the window? You can change this later in Settings.</p>
      <div class="choice">
        {tray && (
          <button type="button" class="primary" disabled={busy} onClick={() => void choose("tray")} data-test="close-choose-tray" data-autofocus>
            Keep Pelnix running in the tray
          </button>
        )}
        <button type="button" class={tray ? undefined : "primary"} disabled={busy} onClick={() => void choose("exit")} data-test="close-choose-exit">
          Quit Pelnix
        </button>
      </div>
      {!tray && <p class="muted">{TRAY_UNAVAILABLE}</p>}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}

/** A setting that is on or off: its name, and a line that says what it does. */
function Switch(props: {
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  test: string;
  title: string;
  note: string;
}) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
        data-test={props.test}
      />
      <span>
        {props.title}
        <small class="muted">{props.note}</small>
      </span>
    </label>
  );
}
