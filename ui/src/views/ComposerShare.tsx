// The composer's sharing: the two picker buttons, the preview of a pasted image, and what
// became of the last share (its refusal next to what caused it, or a short confirmation).
import { useEffect, useState } from "preact/hooks";
import { conversationTitle } from "../format/names";
import { describeImage } from "../state/sharing";
import type { TransferStatus } from "../transfers/records";
import { Icon } from "./icons";
import { useApp, useStore } from "./hooks";
import { shownLine } from "../format/text";
import { Line } from "./Line";

export function AttachButtons() {
  const app = useApp();
  const s = useStore(app.sharing.state);
  return (
    <div class="attach-buttons">
      <button type="button" class="icon-button" aria-label="Share a file" title="Share a file"
        disabled={s.busy === "file" || s.busy === "folder"} onClick={() => void app.sharing.pick("file")} data-test="share-file">
        <Icon name="attach" />
      </button>
      <button type="button" class="icon-button" aria-label="Share a folder" title="Share a folder"
        disabled={s.busy === "file" || s.busy === "folder"} onClick={() => void app.sharing.pick("folder")} data-test="share-folder">
        <Icon name="folder" />
      </button>
    </div>
  );
}

function usePreviewUrl(bytes: Uint8Array | undefined): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!bytes || typeof URL.createObjectURL !== "function") {
      setUrl(null);
      return;
    }
    const made = URL.createObjectURL(new Blob([bytes as BlobPart]));
    setUrl(made);
    return () => URL.revokeObjectURL(made);
  }, [bytes]);
  return url;
}

export function PastePreview({ onDone }: { onDone: () => void }) {
  const app = useApp();
  const paste = useStore(app.sharing.state).paste;
  const url = usePreviewUrl(paste?.bytes);
  const ready = paste !== null && paste.type !== null;
  // The focus stays where the person pasted: the message box, where another paste replaces it.
  if (!paste) return null;
  return (
    <div
      class="paste-preview"
      role="group"
      aria-label="Pasted image"
      data-test="paste-preview"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          app.sharing.cancelPaste();
          onDone();
        }
      }}
    >
      <div class="paste-thumb">{url ? <img src={url} alt="" /> : <Icon name="image" />}</div>
      <div class="paste-text">
        <strong class="paste-name" data-test="paste-name">{shownLine(paste.name)}</strong>
        <span class="muted" data-test="paste-type">
          {paste.type === null ? "Checking the image…" : describeImage(paste.type, paste.bytes.length)}
        </span>
      </div>
      <div class="paste-actions">
        <button
          type="button"
          class="primary small"
          disabled={!ready || paste.sending}
          onClick={() => void app.sharing.sendPaste().then((sent) => sent && onDone())}
          data-test="paste-send"
        >
          {paste.sending ? "Sending…" : "Send image"}
        </button>
        <button
          type="button"
          class="small"
          onClick={() => {
            app.sharing.cancelPaste();
            onDone();
          }}
          data-test="paste-cancel"
        >
          Cancel
        </button>
      </div>
    </div>
  );
}

const SHARE_STATE_TEXT: Record<TransferStatus, string> = {
  running: "is on its way.",
  paused: "is on its way.",
  complete: "is shared.",
  failed: "could not be shared.",
};

const SUBJECT_TEXT = { file: "Sharing a file", folder: "Sharing a folder", drop: "Sharing the dropped item", paste: "Sending the image" };

export function ShareNotes() {
  const app = useApp();
  const s = useStore(app.sharing.state);
  const transfers = useStore(app.transfers.state);
  if (s.problem) {
    const { problem } = s;
    return (
      <div class="share-note error" role="alert" data-test="share-error" data-about={problem.about}>
        <Icon name={problem.about === "folder" ? "folder" : problem.about === "paste" ? "image" : "file"} size={16} />
        <span class="grow">
          {problem.name ? <strong>{shownLine(problem.name)}: </strong> : <strong>{SUBJECT_TEXT[problem.about]}: </strong>}
          <span data-test="share-error-text">{problem.message}</span>
        </span>
        <button type="button" class="icon-button small" aria-label="Dismiss" onClick={() => app.sharing.dismissProblem()}>
          <Icon name="close" size={16} />
        </button>
      </div>
    );
  }
  if (s.busy === "drop") {
    return (
      <div class="share-note" role="status" data-test="share-busy">
        Preparing the dropped item…
      </div>
    );
  }
  // The confirmation follows its upload, and goes with it when it is discarded.
  const upload = s.shared && transfers.rows.find((r) => r.key === s.shared?.key)?.transfer;
  if (s.shared && upload) {
    return (
      <div class="share-note" role="status" data-test="share-started" data-status={upload.status}>
        <Icon name={upload.status === "complete" ? "check" : "upload"} size={16} />
        <span class="grow">
          <strong>{shownLine(s.shared.name)}</strong> {SHARE_STATE_TEXT[upload.status]}
        </span>
        <button type="button" class="link" onClick={() => app.openDialog({ kind: "transfers" })} data-test="share-show-transfers">
          Show transfers
        </button>
      </div>
    );
  }
  return null;
}

/** Shown over the window while files are dragged over it. */
export function DropZone() {
  const app = useApp();
  const s = useStore(app.sharing.state);
  const open = app.conversation(useStore(app.timeline.state).conversationId);
  const { directory } = useStore(app.chat.state);
  if (!s.dragging) return null;
  const title = open ? conversationTitle(open, directory, app.selfId()) : null;
  return (
    <div class="drop-zone" aria-live="polite" data-test="drop-zone">
      <div class="drop-card">
        <Icon name="upload" size={32} />
        <strong>{title !== null ? <>Drop to share with <Line text={title} /></> : "Open a conversation first"}</strong>
        <span class="muted">{open ? "One file or folder at a time" : "Dropped items are shared into the open conversation"}</span>
      </div>
    </div>
  );
}
