import { useState } from "preact/hooks";
import { normalizeCode } from "../format/text";
import type { GroupInvitePreview, Uuid } from "../records";
import type { App } from "../state/app";
import { displayName } from "../format/names";
import { sortedContacts, userAvatar } from "../state/directory_view";
import { Avatar } from "./Avatar";
import { Dialog } from "./Dialog";
import { useAction, useApp, useStore } from "./hooks";
import { messageContact } from "./PeopleDialog";
import { Tabs } from "./Tabs";
import { Line } from "./Line";

type Tab = "direct" | "group" | "join";

const TABS: { id: Tab; label: string }[] = [
  { id: "direct", label: "Direct" },
  { id: "group", label: "Group" },
  { id: "join", label: "Join with a code" },
];

function opened(app: App, id: Uuid) {
  app.closeDialog("new-conversation");
  app.openWhenListed(id);
}

export function NewConversationDialog({ tab: initial, onClose }: { tab: Tab; onClose: () => void }) {
  const [tab, setTab] = useState<Tab>(initial);
  return (
    <Dialog title="New conversation" onClose={onClose} test="new-conversation-dialog">
      <Tabs tabs={TABS} current={tab} onChange={setTab} />
      <div role="tabpanel">
        {tab === "direct" && <DirectTab />}
        {tab === "group" && <GroupTab />}
        {tab === "join" && <JoinTab />}
      </div>
    </Dialog>
  );
}

function DirectTab() {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const [error, setError] = useState<string | null>(null);
  const contacts = sortedContacts(directory);
  return (
    <>
      {contacts.length === 0 && <p class="muted">Add a contact first (People), then start a conversation here.</p>}
      <ul class="people">
        {contacts.map((c) => (
          <li key={c.id}>
            <button
              type="button"
              class="person pick"
              onClick={() => void messageContact(app, c.id).then((f) => f && setError(f))}
              data-test="direct-pick"
            >
              <Avatar place={userAvatar(c, directory)} size={32} />
              <Line class="grow" text={displayName(c, directory)} />
            </button>
          </li>
        ))}
      </ul>
      {error && <p class="error" role="alert">{error}</p>}
    </>
  );
}

function GroupTab() {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const [title, setTitle] = useState("");
  const [picked, setPicked] = useState<Uuid[]>([]);
  const { busy, error, run } = useAction();
  const contacts = sortedContacts(directory);

  function create(e: Event) {
    e.preventDefault();
    // The contacts go in the order they are listed, which is the order the person sees.
    const ids = contacts.map((c) => c.id).filter((id) => picked.includes(id));
    void run(
      () => app.bridge.createConversation({ kind: "group", title: title.trim(), contact_ids: ids }),
      (id) => opened(app, id),
    );
  }

  return (
    <form class="form" onSubmit={create}>
      <label>
        <span>Title</span>
        <input type="text" value={title} onInput={(e) => setTitle(e.currentTarget.value)} data-test="group-title" data-autofocus required />
      </label>
      <fieldset class="pick-list">
        <legend>Members</legend>
        {contacts.length === 0 && <p class="muted">No contacts yet.</p>}
        {contacts.map((c) => (
          <label key={c.id} class="check">
            <input
              type="checkbox"
              checked={picked.includes(c.id)}
              onChange={(e) => setPicked(e.currentTarget.checked ? [...picked, c.id] : picked.filter((id) => id !== c.id))}
              data-test="group-member"
            />
            <Avatar place={userAvatar(c, directory)} size={28} />
            <Line text={displayName(c, directory)} />
          </label>
        ))}
      </fieldset>
      <button type="submit" class="primary" disabled={busy || title.trim() === ""} data-test="group-create">
        Create group
      </button>
      {error && <p class="error" role="alert">{error}</p>}
    </form>
  );
}

function JoinTab() {
  const app = useApp();
  const [text, setText] = useState("");
  const [preview, setPreview] = useState<{ code: Uuid; group: GroupInvitePreview } | null>(null);
  const { busy, error, setError, run } = useAction();

  function look(e: Event) {
    e.preventDefault();
    const code = normalizeCode(text);
    setPreview(null);
    if (!code) {
      setError("Enter the invite code you were given (a code like 1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed).");
      return;
    }
    void run(() => app.bridge.groupPreview(code), (group) => setPreview({ code, group }));
  }

  function join() {
    if (preview) void run(() => app.bridge.groupJoin(preview.code), (id) => opened(app, id));
  }

  return (
    <>
      <form class="inline-form" onSubmit={look}>
        <input
          type="text"
          placeholder="Invite code"
          aria-label="Invite code"
          spellcheck={false}
          value={text}
          onInput={(e) => {
            setText(e.currentTarget.value);
            setPreview(null);
          }}
          data-test="join-code"
          data-autofocus
        />
        <button type="submit" class="small" disabled={busy || text.trim() === ""} data-test="join-preview">
          Look up
        </button>
      </form>
      {preview && (
        <div class="found" data-test="join-found">
          <Avatar place={{ name: preview.group.title }} size={36} />
          <span class="grow">
            <strong><Line text={preview.group.title ?? ""} /></strong>
            <span class="muted">
              {" "}
              · {preview.group.member_count} {preview.group.member_count === 1 ? "member" : "members"}
            </span>
          </span>
          <button type="button" class="primary small" disabled={busy} onClick={() => void join()} data-test="join-submit">
            Join
          </button>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
    </>
  );
}
