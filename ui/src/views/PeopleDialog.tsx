import { useState } from "preact/hooks";
import type { User, Uuid } from "../records";
import type { App } from "../state/app";
import { displayName } from "../format/names";
import { directConversationWith, sortedContacts, userAvatar } from "../state/directory_view";
import { Avatar } from "./Avatar";
import { Dialog } from "./Dialog";
import { useAction, useApp, useStore } from "./hooks";
import { Line } from "./Line";
import { shownLine } from "../format/text";

/** Opens the direct conversation with a contact, making it first when there is none. */
export async function messageContact(app: App, userId: Uuid): Promise<string | null> {
  const existing = directConversationWith(app.chat.state.get().directory, app.selfId(), userId);
  if (existing) {
    app.dialogs.set(app.dialogs.get().filter((d) => d.kind === "close-question"));
    app.openConversation(existing.id);
    return null;
  }
  const outcome = await app.attempt(() => app.bridge.createConversation({ kind: "direct", contact_id: userId }));
  if (!outcome.ok) return outcome.message;
  app.dialogs.set(app.dialogs.get().filter((d) => d.kind === "close-question"));
  app.openWhenListed(outcome.value);
  return null;
}

export function PeopleDialog({ onClose }: { onClose: () => void }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const [handle, setHandle] = useState("");
  const [found, setFound] = useState<User | null>(null);
  const { busy, error, setError, run } = useAction();
  const contacts = sortedContacts(directory);

  function find(e: Event) {
    e.preventDefault();
    setFound(null);
    void run(() => app.bridge.findUser(handle), setFound);
  }

  async function message(userId: Uuid) {
    const failure = await messageContact(app, userId);
    if (failure) setError(failure);
  }

  return (
    <Dialog title="People" onClose={onClose} test="people-dialog">
      <form class="inline-form" onSubmit={find} role="search">
        <input
          type="search"
          placeholder="Find by handle"
          aria-label="Find by handle"
          autoCapitalize="none"
          spellcheck={false}
          value={handle}
          onInput={(e) => setHandle(e.currentTarget.value)}
          data-test="find-handle"
          data-autofocus
        />
        <button type="submit" class="primary small" disabled={busy || handle.trim() === ""} data-test="find-submit">
          Find
        </button>
      </form>
      {error && (
        <p class="error" role="alert" data-test="people-error">
          {error}
        </p>
      )}
      {found && (
        <div class="found" data-test="found-user">
          <Avatar place={userAvatar(found, directory)} size={36} />
          <span class="grow">
            <strong><Line text={displayName(found, directory)} /></strong>
            <span class="muted"> @<Line text={found.handle} /></span>
          </span>
          <button type="button" class="small" onClick={() => app.openDialog({ kind: "profile", userId: found.id })} data-test="found-profile">
            View profile
          </button>
        </div>
      )}

      <h3 class="section-title">Contacts</h3>
      {contacts.length === 0 && <p class="muted">No contacts yet. Find someone by their handle.</p>}
      <ul class="people">
        {contacts.map((c) => (
          <li key={c.id} class="person" data-test="contact">
            <Avatar place={userAvatar(c, directory)} size={36} />
            <span class="grow">
              <strong><Line text={displayName(c, directory)} /></strong>
              {displayName(c, directory) !== shownLine(c.handle) && <span class="muted"> @<Line text={c.handle} /></span>}
            </span>
            <button type="button" class="small" onClick={() => void message(c.id)}>
              Message
            </button>
            <button type="button" class="small" onClick={() => app.openDialog({ kind: "profile", userId: c.id })}>
              Profile
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
