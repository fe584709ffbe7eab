import { useEffect, useState } from "preact/hooks";
import { fullTime, shortTime } from "../format/time";
import type { AttachmentKind, FileFilter } from "../records";
import { conversationTitle, displayName } from "../format/names";
import { byActivity } from "../state/directory_view";
import { Dialog } from "./Dialog";
import { AttachmentCard } from "./AttachmentCard";
import { useApp, useStore } from "./hooks";
import { Line } from "./Line";

interface Form {
  conversation: string;
  sender: string;
  kind: "" | AttachmentKind;
  name: string;
  from: string;
  to: string;
  oldestFirst: boolean;
}

const EMPTY: Form = { conversation: "", sender: "", kind: "", name: "", from: "", to: "", oldestFirst: false };

/** A day typed in the form ("2024-05-01"), as the start of that day (or a later one) in the reader's zone. */
export function dayStart(value: string, laterDays = 0): number | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (!match) return undefined;
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]) + laterDays).getTime();
}

/** The filter as the `files` command takes it; blank fields are left out. */
export function fileFilter(form: Form): FileFilter {
  const filter: FileFilter = {};
  if (form.conversation) filter.conversation_id = form.conversation;
  if (form.sender) filter.sender_id = form.sender;
  if (form.kind) filter.kind = form.kind;
  if (form.name.trim()) filter.name = form.name;
  const start = dayStart(form.from);
  if (start !== undefined) filter.start_at = start;
  // "To" names a whole day: everything before the next one.
  const end = dayStart(form.to, 1);
  if (end !== undefined) filter.end_before = end;
  if (form.oldestFirst) filter.oldest_first = true;
  return filter;
}

export function FilesDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const files = useStore(app.files.state);
  const [form, setForm] = useState<Form>(EMPTY);
  const selfId = app.selfId();
  const set = (change: Partial<Form>) => setForm({ ...form, ...change });
  const search = (f: Form) => {
    const filter = fileFilter(f);
    void app.files.load((before) => app.bridge.files(filter, before));
  };
  useEffect(() => {
    search(EMPTY);
    return () => app.files.clear();
  }, []);
  const now = app.serverNow();
  const people = [{ id: selfId, handle: app.session.state.get().account?.handle ?? "" }, ...directory.contacts];
  const titleOf = (id: string) => {
    const c = directory.conversations.find((x) => x.id === id);
    return c ? conversationTitle(c, directory, selfId) : "";
  };

  return (
    <Dialog title="Shared files" onClose={onClose} wide test="files-dialog">
      <form
        class="filters"
        onSubmit={(e) => {
          e.preventDefault();
          search(form);
        }}
      >
        <label>
          <span>Name</span>
          <input type="search" value={form.name} onInput={(e) => set({ name: e.currentTarget.value })} data-test="files-name" data-autofocus />
        </label>
        <label>
          <span>Conversation</span>
          <select value={form.conversation} onChange={(e) => set({ conversation: e.currentTarget.value })}>
            <option value="">All</option>
            {byActivity(directory.conversations).map((c) => (
              <option key={c.id} value={c.id}>
                {conversationTitle(c, directory, selfId)}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Shared by</span>
          <select value={form.sender} onChange={(e) => set({ sender: e.currentTarget.value })}>
            <option value="">Anyone</option>
            {people.map((u) => (
              <option key={u.id} value={u.id}>
                {u.id === selfId ? "You" : displayName(u, directory)}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Kind</span>
          <select value={form.kind} onChange={(e) => set({ kind: e.currentTarget.value as Form["kind"] })}>
            <option value="">Files and folders</option>
            <option value="file">Files</option>
            <option value="folder">Folders</option>
          </select>
        </label>
        <label>
          <span>From</span>
          <input type="date" value={form.from} onInput={(e) => set({ from: e.currentTarget.value })} />
        </label>
        <label>
          <span>To</span>
          <input type="date" value={form.to} onInput={(e) => set({ to: e.currentTarget.value })} />
        </label>
        <label class="check">
          <input type="checkbox" checked={form.oldestFirst} onChange={(e) => set({ oldestFirst: e.currentTarget.checked })} />
          <span>Oldest first</span>
        </label>
        <button type="submit" class="primary small" data-test="files-search">
          Show
        </button>
      </form>
      {files.error && <p class="error" role="alert">{files.error}</p>}
      <ul class="file-list" aria-live="polite" data-test="files-list">
        {files.items.map((m) =>
          m.attachment ? (
            <li key={m.seq} class="file-row" data-test="file-row">
              <AttachmentCard attachment={m.attachment} />
              <span class="file-facts muted">
                <span>
                  <Line text={m.sender.id === selfId ? "You" : displayName(m.sender, directory)} /> · <Line text={titleOf(m.conversation_id)} />
                </span>
                <span title={fullTime(m.created_at)}>{shortTime(m.created_at, now)}</span>
              </span>
            </li>
          ) : null,
        )}
      </ul>
      {!files.loading && !files.error && files.active && files.items.length === 0 && <p class="muted">No shared files match.</p>}
      {files.loading && <p class="muted">Loading…</p>}
      {files.hasMore && !files.loading && (
        <button type="button" class="small" onClick={() => void app.files.more()}>
          More files
        </button>
      )}
    </Dialog>
  );
}
