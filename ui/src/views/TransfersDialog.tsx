import { formatRate, formatSize, percentOf } from "../format/text";
import type { Directory } from "../records";
import { conversationTitle, displayName } from "../state/directory_view";
import type { TransferRow } from "../state/transfers";
import type { Transfer } from "../transfers/records";
import { Dialog } from "./Dialog";
import { Icon } from "./icons";
import { useApp, useStore } from "./hooks";

/** What a transfer is doing, in a word or two. */
export function statusText(t: Transfer): string {
  switch (t.status) {
    case "running":
      return t.direction === "upload" ? "Uploading" : "Downloading";
    case "paused":
      return "Paused";
    case "failed":
      return "Failed";
    case "complete":
      return t.direction === "upload" ? "Shared" : "Saved";
  }
}

/** "1.2 MiB of 4.0 MiB", or the size alone once it is done. */
export function progressText(t: Transfer): string {
  if (t.status === "complete") return formatSize(t.attachment.size);
  return `${formatSize(t.received)} of ${formatSize(t.attachment.size)}`;
}

export function ProgressBar({ done, total, status, label }: { done: number; total: number; status: Transfer["status"]; label: string }) {
  const percent = percentOf(done, total);
  return (
    <div
      class={`progress ${status}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      data-test="transfer-progress"
    >
      <span style={{ width: `${percent}%` }} />
    </div>
  );
}

export function TransfersDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const s = useStore(app.transfers.state);
  const { directory } = useStore(app.chat.state);
  return (
    <Dialog title="Transfers" onClose={onClose} wide test="transfers-dialog">
      {s.error && (
        <p class="error" role="alert" data-test="transfers-error">
          {s.error}
        </p>
      )}
      {!s.loaded && !s.error && <p class="muted">Loading…</p>}
      {s.loaded && s.rows.length === 0 && (
        <p class="muted transfers-empty">
          Nothing is moving. Files you share and files you save appear here with their progress.
        </p>
      )}
      <ul class="transfer-list" aria-live="polite" data-test="transfer-list">
        {s.rows.map((row) => (
          <TransferItem key={row.key} row={row} directory={directory} />
        ))}
      </ul>
      <p class="muted transfers-note">At most two transfers run at a time; paused ones wait until you resume them.</p>
    </Dialog>
  );
}

function TransferItem({ row, directory }: { row: TransferRow; directory: Directory }) {
  const app = useApp();
  const t = row.transfer;
  const upload = t.direction === "upload";
  const conversation = app.conversation(t.conversation_id);
  const where = conversation ? conversationTitle(conversation, directory, app.selfId()) : null;
  const who = t.sharer ? (t.sharer.id === app.selfId() ? "you" : displayName(t.sharer, directory)) : null;
  // In a direct conversation the title already names who shared it.
  const context = upload
    ? where && `To ${where}`
    : [where && `From ${where}`, who && who !== where && `shared by ${who}`].filter(Boolean).join(", ");
  const act = (action: "pause" | "resume" | "discard") => void app.transfers.act(row.key, action);
  return (
    <li class={`transfer ${t.status}`} data-test="transfer" data-direction={t.direction} data-status={t.status}>
      <span class={`transfer-icon ${t.direction}`} title={upload ? "Upload" : "Download"}>
        <Icon name={upload ? "upload" : "download"} />
      </span>
      <div class="transfer-main">
        <div class="transfer-top">
          <strong class="transfer-name" data-test="transfer-name">
            {t.attachment.name || (t.attachment.kind === "folder" ? "Folder" : "File")}
          </strong>
          <span class="transfer-status" data-test="transfer-status">
            {t.status === "complete" && <Icon name="check" size={14} />}
            {statusText(t)}
            <span class="visually-hidden">{upload ? " (upload)" : " (download)"}</span>
          </span>
        </div>
        {t.status !== "complete" && (
          <ProgressBar done={t.received} total={t.attachment.size} status={t.status} label={`${t.attachment.name}: ${statusText(t)}`} />
        )}
        <div class="transfer-facts muted">
          <span data-test="transfer-bytes">{progressText(t)}</span>
          {row.rate !== null && <span data-test="transfer-rate">{formatRate(row.rate)}</span>}
          {context && <span class="transfer-context">{context}</span>}
        </div>
        {t.status === "complete" && !upload && (
          <p class="transfer-saved" data-test="transfer-saved">
            Saved to the place you chose in the save dialog.
          </p>
        )}
        {t.status === "failed" && t.error && (
          <p class="error" data-test="transfer-failure">
            {t.error}
          </p>
        )}
        {row.error && (
          <p class="error" role="alert" data-test="transfer-action-error">
            {row.error}
          </p>
        )}
      </div>
      <div class="transfer-actions">
        {t.status === "running" && (
          <button type="button" class="small" disabled={row.busy} onClick={() => act("pause")} data-test="transfer-pause">
            <Icon name="pause" size={16} /> Pause
          </button>
        )}
        {(t.status === "paused" || t.status === "failed") && (
          <>
            <button type="button" class="small" disabled={row.busy} onClick={() => act("resume")} data-test="transfer-resume">
              <Icon name="play" size={16} /> Resume
            </button>
            <button type="button" class="small danger" disabled={row.busy} onClick={() => act("discard")} data-test="transfer-discard">
              <Icon name="trash" size={16} /> Discard
            </button>
          </>
        )}
      </div>
    </li>
  );
}
