import type { JSX } from "preact";
import { formatSize, isolatedLine, percentOf, shownLine } from "../format/text";
import type { Attachment } from "../records";
import { Icon } from "./icons";
import { useAction, useApp, useStore } from "./hooks";
import { ProgressBar, statusText } from "./TransfersDialog";

/** Keys on the card's own controls are theirs, not the message's around it. */
function keepKeys(e: JSX.TargetedKeyboardEvent<HTMLElement>) {
  if (e.key === "Enter" || e.key === " ") e.stopPropagation();
}

/**
 * A shared file or folder: its name, size and a save button, and how its download is going
 * once the person saved it.
 */
export function AttachmentCard({ attachment, compact }: { attachment: Attachment; compact?: boolean }) {
  const app = useApp();
  useStore(app.transfers.state);
  const download = app.transfers.download(attachment.id);
  const { busy, error, run } = useAction();
  const folder = attachment.kind === "folder";
  const t = download?.transfer;

  function save() {
    void run(
      () => app.bridge.transfers.save(attachment.id),
      (transfer) => transfer && app.transfers.add(transfer),
    );
  }

  const saveLabel = t?.status === "complete" ? "Save again" : "Save";
  const name = shownLine(attachment.name);
  return (
    <div class={compact ? "attachment-card compact" : "attachment-card"} data-test="attachment-card">
      <span class={folder ? "attachment-kind folder" : "attachment-kind"}>
        <Icon name={folder ? "folder" : "file"} />
      </span>
      <span class="attachment-text">
        <bdi class="attachment-name" title={name} data-test="attachment-name">
          {name}
        </bdi>
        <span class="muted attachment-size">
          {folder ? `Folder, zipped · ${formatSize(attachment.size)}` : formatSize(attachment.size)}
          {t && (
            <span class={`attachment-state ${t.status}`} data-test="attachment-state">
              {" · "}
              {t.status === "running" ? `${statusText(t)} ${percentOf(t.received, t.attachment.size)}%` : statusText(t)}
            </span>
          )}
        </span>
        {t && (t.status === "running" || t.status === "paused") && (
          <ProgressBar done={t.received} total={t.attachment.size} status={t.status} label={`Saving ${isolatedLine(name)}`} />
        )}
        {error && (
          <span class="error attachment-error" role="alert" data-test="attachment-error">
            {error}
          </span>
        )}
      </span>
      <button
        type="button"
        class="small attachment-save"
        disabled={busy || t?.status === "running"}
        title={folder ? "Save the folder as a zip file" : "Save this file"}
        aria-label={`${saveLabel} ${isolatedLine(name)}`}
        onClick={(e) => {
          e.stopPropagation();
          save();
        }}
        onKeyDown={keepKeys}
        data-test="attachment-save"
      >
        <Icon name="download" size={16} />
        {busy ? "Choosing…" : saveLabel}
      </button>
    </div>
  );
}
