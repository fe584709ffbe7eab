import { useState } from "preact/hooks";
import { shortTime } from "../format/time";
import type { Conversation, PendingContact } from "../records";
import {
  conversationAvatar,
  conversationTitle,
  displayName,
  filterConversations,
  pendingRows,
  userAvatar,
} from "../state/directory_view";
import { Avatar } from "./Avatar";
import { ShareNotes } from "./ComposerShare";
import { useAction, useApp, useStore } from "./hooks";
import { Icon } from "./icons";
import { PrivateRooms } from "./private/PrivateRooms";
import { Line } from "./Line";

/**
 * The account, the filter and the conversations. `shareNotes`: no conversation pane is shown
 * (the narrow window), so what became of a drop on the list is said here.
 */
export function Sidebar({ shareNotes }: { shareNotes: boolean }) {
  const app = useApp();
  const session = useStore(app.session.state);
  const chat = useStore(app.chat.state);
  const openId = useStore(app.timeline.state).conversationId;
  const [query, setQuery] = useState("");
  const account = session.account;
  if (!account) return null;
  const { directory } = chat;
  const rows = filterConversations(directory.conversations, directory, account.id, query);
  const pending = pendingRows(directory.pending_contacts, directory, query);
  const now = app.serverNow();

  return (
    <aside class="sidebar" aria-label="Conversations">
      <header class="account-bar">
        <button
          type="button"
          class="account"
          onClick={() => app.openDialog({ kind: "profile", userId: account.id })}
          title="Your profile"
          data-test="account"
        >
          <Avatar place={userAvatar(account, directory)} size={34} />
          <Line class="account-handle" text={account.handle} />
        </button>
        <div class="toolbar">
          <button type="button" class="icon-button" aria-label="New conversation" title="New conversation"
            onClick={() => app.openDialog({ kind: "new-conversation", tab: "direct" })} data-test="new-conversation">
            <Icon name="plus" />
          </button>
          <button type="button" class="icon-button" aria-label="People" title="People"
            onClick={() => app.openDialog({ kind: "people" })} data-test="people">
            <Icon name="people" />
          </button>
          <button type="button" class="icon-button" aria-label="Shared files" title="Shared files"
            onClick={() => app.openDialog({ kind: "files" })} data-test="files">
            <Icon name="folder" />
          </button>
          <TransfersButton />
          <button type="button" class="icon-button" aria-label="Settings" title="Settings"
            onClick={() => app.openDialog({ kind: "settings" })} data-test="settings">
            <Icon name="gear" />
          </button>
        </div>
      </header>
      {chat.reconnecting && (
        <p class="banner" role="status" data-test="reconnecting">
          Reconnecting…
        </p>
      )}
      {session.notice && (
        <p class="banner notice" role="status">
          <span>{session.notice}</span>
          <button type="button" class="link" onClick={() => app.session.dismissNotice()}>
            Dismiss
          </button>
        </p>
      )}
      <div class="filter">
        <input
          type="search"
          placeholder="Filter conversations"
          aria-label="Filter conversations"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
          data-test="filter"
        />
      </div>
      {shareNotes && (
        <div class="sidebar-notes">
          <ShareNotes />
        </div>
      )}
      <PrivateRooms />
      <ul class="conversation-list" data-test="conversation-list">
        {pending.map((p) => (
          <PendingRow key={`pending-${p.user.id}`} pending={p} />
        ))}
        {rows.map((c) => (
          <ConversationRow key={c.id} conversation={c} open={c.id === openId} now={now} />
        ))}
        {chat.loaded && rows.length === 0 && pending.length === 0 && (
          <li class="empty muted">{query.trim() ? "Nothing matches." : "No conversations yet. Start one with the + button."}</li>
        )}
      </ul>
    </aside>
  );
}

function ConversationRow({ conversation, open, now }: { conversation: Conversation; open: boolean; now: number }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const selfId = app.selfId();
  const title = conversationTitle(conversation, directory, selfId);
  return (
    <li>
      <button
        type="button"
        class={open ? "row open" : "row"}
        aria-current={open ? "true" : undefined}
        onClick={() => app.openConversation(conversation.id)}
        data-test="conversation-row"
        data-conversation={conversation.id}
      >
        <Avatar place={conversationAvatar(conversation, directory, selfId)} />
        <span class="row-main">
          <span class="row-top">
            <Line class="row-title" text={title} />
            {conversation.activity_at > 0 && <span class="row-time">{shortTime(conversation.activity_at, now)}</span>}
          </span>
          <span class="row-bottom">
            <Line class="row-preview" text={conversation.preview ?? ""} />
            {conversation.unread > 0 && (
              <span class="badge" aria-label={`${conversation.unread} unread`} data-test="unread">
                {conversation.unread > 99 ? "99+" : conversation.unread}
              </span>
            )}
          </span>
        </span>
      </button>
    </li>
  );
}

function PendingRow({ pending }: { pending: PendingContact }) {
  const app = useApp();
  const { directory } = useStore(app.chat.state);
  const { busy, run } = useAction();
  const name = displayName(pending.user, directory);

  async function act(work: () => Promise<null>) {
    const outcome = await run(work);
    if (!outcome.ok) app.showToast(outcome.message);
    app.chat.syncNow();
  }

  return (
    <li class="pending" data-test="pending-row">
      <button type="button" class="pending-who" onClick={() => app.openDialog({ kind: "profile", userId: pending.user.id })}>
        <Avatar place={userAvatar(pending.user, directory)} size={34} />
        <span class="row-main">
          <Line class="row-title" text={name} />
          <span class="row-preview">{pending.incoming ? "Wants to be your contact" : "Contact request sent"}</span>
        </span>
      </button>
      {pending.greeting && <p class="greeting">{pending.greeting}</p>}
      <div class="actions">
        {pending.incoming ? (
          <>
            <button type="button" class="primary small" disabled={busy} data-test="accept-contact"
              onClick={() => act(() => app.bridge.respondContact(pending.user.id, true, pending.request_id))}>
              Accept
            </button>
            <button type="button" class="small" disabled={busy} data-test="decline-contact"
              onClick={() => act(() => app.bridge.respondContact(pending.user.id, false, pending.request_id))}>
              Decline
            </button>
          </>
        ) : (
          <button type="button" class="small" disabled={busy} onClick={() => act(() => app.bridge.removeContact(pending.user.id))}>
            Withdraw
          </button>
        )}
      </div>
    </li>
  );
}

/** Opens the transfers panel; its badge counts the transfers that are moving now. */
function TransfersButton() {
  const app = useApp();
  const { rows } = useStore(app.transfers.state);
  const running = rows.filter((r) => r.transfer.status === "running").length;
  const stalled = rows.some((r) => r.transfer.status === "failed");
  const label = running > 0 ? `Transfers, ${running} running` : stalled ? "Transfers, one has failed" : "Transfers";
  return (
    <button type="button" class="icon-button with-badge" aria-label={label} title="Transfers"
      onClick={() => app.openDialog({ kind: "transfers" })} data-test="transfers">
      <Icon name="transfers" />
      {running > 0 && <span class="mini-badge" data-test="transfers-running">{running}</span>}
      {running === 0 && stalled && <span class="mini-badge failed" aria-hidden="true">!</span>}
    </button>
  );
}
