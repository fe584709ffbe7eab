import { useEffect, useState } from "preact/hooks";
import { fullTime } from "../../format/time";
import { codeText, parseCode, readQrImage } from "../../private/qr";
import type { NearbyDevice, PrivateCode } from "../../private/records";
import { statusWords } from "../../private/words";
import type { Uuid } from "../../records";
import type { App } from "../../state/app";
import { conversationTitle, displayName } from "../../format/names";
import { copyText, usePastedPicture } from "../clipboard";
import { Dialog } from "../Dialog";
import { useAction, useApp, useStore } from "../hooks";
import { Icon } from "../icons";
import { Tabs } from "../Tabs";
import { PRIVATE_NOTICE } from "./PrivateRoomView";
import { QrCode } from "./QrCode";
import { Line } from "../Line";

/** The back end's own text for a code that is not one; a typed or read text that fails to parse gets it too. */
export const INVALID_CODE = "Invalid private QR code.";
export const NO_CODE_IN_PICTURE = "No QR code was found in this picture.";
/** Larger pictures are not decoded at all: a screenshot or photo of a code is far smaller. */
export const PICTURE_LIMIT_BYTES = 30 * 1024 * 1024;
export const PICTURE_TOO_LARGE = "This picture is too large to read. Use a screenshot or photo of the code up to 30 MB.";

/** Starts a private room from a conversation: for its other members, or for whoever has the QR code. */
export function PrivateStartDialog({ conversationId, onClose }: { conversationId: Uuid; onClose: () => void }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const { busy, error, run } = useAction();
  const conversation = app.conversation(conversationId);
  const selfId = app.selfId();
  const others = (conversation?.members ?? []).filter((m) => m.id !== selfId).map((m) => displayName(m, directory));
  const title = conversation ? conversationTitle(conversation, directory, selfId) : "";

  const start = (qrOnly: boolean) =>
    run(
      () => app.startPrivateRoom(conversationId, qrOnly),
      (id) => {
        app.closeDialog("private-start");
        if (qrOnly) app.openDialog({ kind: "private-qr", roomId: id });
      },
    );

  return (
    <Dialog title="Start a private room" onClose={onClose} test="private-start-dialog">
      <p class="private-notice">{PRIVATE_NOTICE}</p>
      <div class="private-choices">
        <div class="private-choice">
          <strong>Invite {others.length > 0 ? others.join(", ") : "the members"}</strong>
          <p class="muted">Their devices on this network are asked to join. The room belongs to {title || "this conversation"}.</p>
          <button type="button" class="primary small" disabled={busy || others.length === 0} onClick={() => void start(false)}
            data-test="private-start-named">
            Start private room
          </button>
        </div>
        <div class="private-choice">
          <strong>Anyone with the QR code</strong>
          <p class="muted">A room of its own, not tied to this conversation: whoever scans its code on this network can join.</p>
          <button type="button" class="small" disabled={busy} onClick={() => void start(true)} data-test="private-start-qr">
            <Icon name="qr" size={16} /> Start with a QR code
          </button>
        </div>
      </div>
      {busy && <p class="muted">Starting…</p>}
      {error && (
        <p class="error" role="alert" data-test="private-start-error">
          {error}
        </p>
      )}
    </Dialog>
  );
}

type PrivateTab = "nearby" | "join";
const TABS: { id: PrivateTab; label: string }[] = [
  { id: "nearby", label: "Nearby devices" },
  { id: "join", label: "Join by QR code" },
];

export function PrivateDialog({ tab: initial, onClose }: { tab: PrivateTab; onClose: () => void }) {
  const [tab, setTab] = useState<PrivateTab>(initial);
  return (
    <Dialog title="Private chat" onClose={onClose} wide test="private-dialog">
      <Tabs tabs={TABS} current={tab} onChange={setTab} />
      <div role="tabpanel">
        {tab === "nearby" && <NearbyPanel />}
        {tab === "join" && <JoinPanel />}
      </div>
    </Dialog>
  );
}

function opened(app: App, id: Uuid) {
  app.closeDialog("private");
  app.openPrivateRoom(id);
}

/** The list is read every second for as long as this panel is shown, and not otherwise. */
function NearbyPanel() {
  const app = useApp();
  const s = useStore(app.nearby.state);
  useEffect(() => {
    app.nearby.show();
    return () => app.nearby.hide();
  }, [app]);
  const status = s.status === null ? null : statusWords(s.status);
  return (
    <div class="nearby" data-test="nearby">
      <p class="nearby-status" role="status" data-test="nearby-status" data-status={s.status ?? ""}>
        {status ? (
          <>
            <span class={`status-chip status-${s.status}`}>{status.label}</span> <span class="muted">{status.detail}</span>
          </>
        ) : (
          <span class="muted">Looking…</span>
        )}
      </p>
      {s.error && (
        <p class="error" role="alert" data-test="nearby-error">
          {s.error}
        </p>
      )}
      {s.status === "ready" && s.devices.length === 0 && <p class="muted">No other device has been found yet.</p>}
      <ul class="nearby-list" data-test="nearby-list">
        {s.devices.map((d) => (
          <DeviceRow key={d.id} device={d} />
        ))}
      </ul>
      {s.devices.length > 0 && (
        <p class="muted nearby-note">
          A name is only a possible match from what the device announces; the device's account is checked when you invite it.
        </p>
      )}
    </div>
  );
}

function DeviceRow({ device }: { device: NearbyDevice }) {
  const app = useApp();
  const s = useStore(app.nearby.state);
  const { directory } = useStore(app.chat.state);
  const who = device.matched_account;
  const own = who?.id === app.selfId();
  const refusal = s.refusal?.device === device.id ? s.refusal.message : null;
  const inviting = s.inviting === device.id;
  return (
    <li class="nearby-device" data-test="nearby-device" data-device={device.id}>
      <span class={who ? "device-mark matched" : "device-mark"} aria-hidden="true">
        <Icon name="nearby" />
      </span>
      <div class="grow">
        <div data-test="nearby-name">
          {own ? (
            <strong>Possibly your other device</strong>
          ) : who ? (
            <>
              <strong>Possibly <Line text={displayName(who, directory)} /></strong>
              <span class="muted"> (<Line text={who.handle} />)</span>
            </>
          ) : (
            <strong>Unknown device</strong>
          )}
        </div>
        <div class="muted device-id">Device {device.id.slice(0, 8)}</div>
        {refusal && (
          <p class="error" role="alert" data-test="nearby-refusal">
            {refusal}
          </p>
        )}
      </div>
      <button
        type="button"
        class="small primary"
        disabled={s.inviting !== null}
        onClick={() => void app.nearby.invite(device).then((id) => id && opened(app, id))}
        data-test="nearby-invite"
      >
        {inviting ? "Inviting…" : "Invite"}
      </button>
    </li>
  );
}

/** Joins by a code read from a picture (chosen or pasted) or typed as its text. */
function JoinPanel() {
  const app = useApp();
  const [text, setText] = useState("");
  const [reading, setReading] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const { busy, error, setError, run } = useAction();
  const pastes = usePastedPicture(app.bridge.transfers.clipboardImage);

  async function join(code: PrivateCode | null) {
    setReadError(null);
    if (!code) {
      setError(INVALID_CODE);
      return;
    }
    await run(() => app.bridge.private.scan(code), (id) => opened(app, id));
  }

  async function picture(image: Blob) {
    setError(null);
    if (image.size > PICTURE_LIMIT_BYTES) {
      setReadError(PICTURE_TOO_LARGE);
      return;
    }
    setReading(true);
    setReadError(null);
    const found = await readQrImage(image);
    setReading(false);
    if (found === null) {
      setReadError(NO_CODE_IN_PICTURE);
      return;
    }
    setText(found);
    await join(parseCode(found));
  }

  // Listened for on the whole document: a paste reaches the page wherever the focus is in the
  // dialog, also on its buttons, which are not editable.
  useEffect(() => {
    const paste = (e: ClipboardEvent) => {
      if (!e.defaultPrevented) pastes.paste(e, (image) => void picture(image), setReadError);
    };
    document.addEventListener("paste", paste);
    return () => document.removeEventListener("paste", paste);
  }, []);

  const working = busy || reading;
  return (
    <div class="join-code" data-test="join">
      <p>Scan a room's code from a picture of it, paste a screenshot here, or paste the code's text.</p>
      <label class="button small file-pick">
        <Icon name="image" size={16} /> Choose a picture…
        <input
          type="file"
          accept="image/*"
          class="visually-hidden"
          disabled={working}
          onChange={(e) => {
            const file = e.currentTarget.files?.[0];
            e.currentTarget.value = "";
            if (file) void picture(file);
          }}
          data-test="join-file"
        />
      </label>
      {readError && (
        <p class="error" role="alert" data-test="join-read-error">
          {readError}
        </p>
      )}
      <form
        class="form"
        onSubmit={(e) => {
          e.preventDefault();
          void join(parseCode(text));
        }}
      >
        <label>
          The code's text
          <textarea
            rows={3}
            class="code"
            value={text}
            spellcheck={false}
            placeholder='{"room": "…", "host": "…", "addresses": […], "secret": "…", "expires_at": …}'
            onInput={(e) => {
              setText(e.currentTarget.value);
              setError(null);
            }}
            onMouseUp={pastes.released}
            data-test="join-text"
            data-autofocus
          />
        </label>
        <div class="dialog-actions">
          <button type="submit" class="primary small" disabled={working || text.trim() === ""} data-test="join-submit">
            Join
          </button>
        </div>
      </form>
      {reading && <p class="muted">Reading the picture…</p>}
      {busy && <p class="muted">Joining… each address of the code is tried in turn.</p>}
      {error && (
        <p class="error" role="alert" data-test="join-error">
          {error}
        </p>
      )}
    </div>
  );
}

/** The largest delay a timer takes; an expiry further off is looked at again after it. */
const MAX_DELAY_MS = 2_147_483_647;

/** A room's QR code with its expiry; once it has expired the back end hands out a fresh one. */
export function QrDialog({ roomId, onClose }: { roomId: Uuid; onClose: () => void }) {
  const app = useApp();
  const [code, setCode] = useState<PrivateCode | null>(null);
  const [copied, setCopied] = useState(false);
  const { busy, error, run } = useAction();
  const load = () => run(() => app.bridge.private.qr(roomId), setCode);

  useEffect(() => void load(), [roomId]);
  useEffect(() => {
    if (!code) return;
    const wait = Math.min(MAX_DELAY_MS, Math.max(0, code.expires_at - app.timer.now()) + 50);
    const handle = app.timer.setTimeout(() => void load(), wait);
    return () => app.timer.clearTimeout(handle);
  }, [code?.secret, code?.expires_at]);

  const text = code ? codeText(code) : "";
  return (
    <Dialog title="Private room QR code" onClose={onClose} test="private-qr-dialog">
      <p>Someone on this network scans this code in Pelnix to join the room.</p>
      {busy && !code && <p class="muted">Getting the code…</p>}
      {code && (
        <div class="qr-box">
          <QrCode text={text} label="QR code of the private room" />
          <p class="muted" data-test="qr-expiry">
            Works until {fullTime(code.expires_at)}; a new code follows when it expires.
          </p>
        </div>
      )}
      {error && (
        <p class="error" role="alert" data-test="qr-error">
          {error}
        </p>
      )}
      {code && (
        <div class="dialog-actions">
          <button
            type="button"
            class="small"
            onClick={() => void copyText(text).then(() => setCopied(true))}
            data-test="qr-copy"
          >
            {copied ? "Copied" : "Copy as text"}
          </button>
        </div>
      )}
    </Dialog>
  );
}
