import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { formatRate, formatSize, isolatedLine, percentOf } from "../format/text";
import type { Directory } from "../records";
import { conversationTitle, displayName } from "../format/names";
import type { TransferRow } from "../state/transfers";
import type { Transfer } from "../transfers/records";
import { Dialog } from "./Dialog";
import { Icon } from "./icons";
import { useApp, useStore } from "./hooks";
import { Line } from "./Line";

/** Where a finished download was saved, with the file opened or shown in its folder by the
 *  desktop's own applications. The path is the back end's record of the save, read once. */
function SavedFile({ id }: { id: string }) {
  const app = useApp();
  const t = app.bridge.transfers;
  const [path, setPath] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void app.attempt(() => t.savedPath(id)).then((o) => live && o.ok && setPath(o.value));
    return () => {
      live = false;
    };
  }, [app, t, id]);
  const open = (work: () => Promise<null>) => {
    setError(null);
    void app.attempt(work).then((o) => !o.ok && setError(o.message));
  };
  return (
    <div class="transfer-saved" data-test="transfer-saved">
      {path === null ? (
        <p>Saved to the place you chose in the save dialog.</p>
      ) : (
        <p>
          Saved to <Line class="transfer-path" text={path} data-test="transfer-path" />
        </p>
      )}
      <div class="transfer-saved-actions">
        <button type="button" class="small" onClick={() => open(() => t.openSaved(id))} data-test="transfer-open">
          Open
        </button>
        <button type="button" class="small" onClick={() => open(() => t.showSaved(id))} data-test="transfer-show">
          Show in folder
        </button>
      </div>
      {error && (
        <p class="error" role="alert" data-test="transfer-open-error">
          {error}
        </p>
      )}
    </div>
  );
}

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

/** Unfinished transfers that are not running may be discarded; a running one is paused first. */
function discardable(t: Transfer): boolean {
  return t.status === "paused" || t.status === "failed";
}

/**
 * Where the focus goes once a row has left the list: the row after it, the row before, else the
 * dialog's Close. Taken while the row is still there; called when it has gone.
 */
function focusAfterLeaving(row: HTMLElement): () => void {
  const candidates = [row.nextElementSibling, row.previousElementSibling];
  const close = row.closest("[role=dialog]")?.querySelector<HTMLElement>(".dialog-head button");
  return () => {
    const target =
      candidates
        .filter((e) => e?.isConnected)
        .map((e) => e!.querySelector<HTMLElement>(".transfer-actions button:not([aria-disabled=true])"))
        .find((b) => b) ?? close;
    target?.focus();
  };
}

function TransferItem({ row, directory }: { row: TransferRow; directory: Directory }) {
  const app = useApp();
  const item = useRef<HTMLLIElement>(null);
  const [confirming, setConfirming] = useState(false);
  // A control to take the focus once the row has been drawn again (by its data-test).
  const focusNext = useRef<string | null>(null);
  useLayoutEffect(() => {
    const wanted = focusNext.current;
    if (wanted === null) return;
    focusNext.current = null;
    item.current?.querySelector<HTMLElement>(`[data-test=${wanted}]`)?.focus();
  });
  const t = row.transfer;
  const upload = t.direction === "upload";
  const conversation = app.conversation(t.conversation_id);
  const where = conversation ? conversationTitle(conversation, directory, app.selfId()) : null;
  const who = t.sharer ? (t.sharer.id === app.selfId() ? "you" : displayName(t.sharer, directory)) : null;
  // In a direct conversation the title already names who shared it.
  const context = upload
    ? where && `To ${isolatedLine(where)}`
    : [where && `From ${isolatedLine(where)}`, who && who !== where && `shared by ${isolatedLine(who)}`].filter(Boolean).join(", ");
  const running = t.status === "running";
  const canDiscard = discardable(t);
  const askingToDiscard = confirming && canDiscard;

  // Pause and Resume are one button that changes with the status, so that the focus stays on
  // it; while an action is under way it is only marked unavailable, since a disabled button
  // would drop the focus to the page.
  const toggle = () => void app.transfers.act(row.key, running ? "pause" : "resume");
  function ask(yes: boolean) {
    setConfirming(yes);
    focusNext.current = yes ? "transfer-discard-confirm" : "transfer-discard";
  }
  async function discard() {
    const li = item.current;
    const refocus = li && focusAfterLeaving(li);
    await app.transfers.act(row.key, "discard");
    const gone = !app.transfers.state.get().rows.some((r) => r.key === row.key);
    if (!gone) {
      // Refused: the reason shows on the row, and the focus is back on its Discard.
      ask(false);
      return;
    }
    const active = document.activeElement;
    if (refocus && (active === null || active === document.body || li.contains(active))) refocus();
  }

  return (
    <li ref={item} class={`transfer ${t.status}`} data-test="transfer" data-direction={t.direction} data-status={t.status}>
      <span class={`transfer-icon ${t.direction}`} title={upload ? "Upload" : "Download"}>
        <Icon name={upload ? "upload" : "download"} />
      </span>
      <div class="transfer-main">
        <div class="transfer-top">
          <strong class="transfer-name" data-test="transfer-name">
            <Line text={t.attachment.name || (t.attachment.kind === "folder" ? "Folder" : "File")} />
          </strong>
          <span class="transfer-status" data-test="transfer-status">
            {t.status === "complete" && <Icon name="check" size={14} />}
            {statusText(t)}
            <span class="visually-hidden">{upload ? " (upload)" : " (download)"}</span>
          </span>
        </div>
        {t.status !== "complete" && (
          <ProgressBar done={t.received} total={t.attachment.size} status={t.status} label={`${isolatedLine(t.attachment.name)}: ${statusText(t)}`} />
        )}
        <div class="transfer-facts muted">
          <span data-test="transfer-bytes">{progressText(t)}</span>
          {row.rate !== null && <span data-test="transfer-rate">{formatRate(row.rate)}</span>}
          {context && <span class="transfer-context">{context}</span>}
        </div>
        {t.status === "complete" && !upload && <SavedFile id={t.attachment.id} />}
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
        {askingToDiscard && (
          <p class="transfer-confirm" data-test="transfer-discard-question">
            Discard this transfer? It cannot be resumed afterwards.
          </p>
        )}
      </div>
      <div class="transfer-actions">
        {askingToDiscard ? (
          <>
            <button type="button" class="small danger" aria-disabled={row.busy} onClick={() => !row.busy && void discard()}
              data-test="transfer-discard-confirm">
              <Icon name="trash" size={16} /> Discard
            </button>
            <button type="button" class="small" aria-disabled={row.busy} onClick={() => !row.busy && ask(false)}
              data-test="transfer-discard-cancel">
              Cancel
            </button>
          </>
        ) : (
          <>
            {t.status !== "complete" && (
              <button type="button" class="small" aria-disabled={row.busy} onClick={toggle}
                data-test={running ? "transfer-pause" : "transfer-resume"}>
                <Icon name={running ? "pause" : "play"} size={16} /> {running ? "Pause" : "Resume"}
              </button>
            )}
            {canDiscard && (
              <button type="button" class="small danger" aria-disabled={row.busy} onClick={() => !row.busy && ask(true)}
                data-test="transfer-discard">
                <Icon name="trash" size={16} /> Discard
              </button>
            )}
          </>
        )}
      </div>
    </li>
  );
}
