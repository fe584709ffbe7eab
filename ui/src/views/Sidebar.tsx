import type { JSX, RefObject } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { conversationTitle, displayName } from "../format/names";
import { shortTime } from "../format/time";
import type { Conversation, Directory, PendingContact, Uuid } from "../records";
import { conversationAvatar, filterIndex, listIndex, type ListIndex, pendingRows, userAvatar } from "../state/directory_view";
import { Avatar } from "./Avatar";
import { ShareNotes } from "./ComposerShare";
import { memo, useAction, useApp, useStore } from "./hooks";
import { Icon } from "./icons";
import { Line } from "./Line";
import { PrivateRooms } from "./private/PrivateRooms";
import { INDEX_ATTRIBUTE, useFocusWhenDrawn, useWindowed } from "./windowed";

/** The filtered list follows the field this soon after a key; the keys in between only type. */
export const FILTER_FOLLOW_MS = 40;
/** A row's height before it is measured. */
const ROW_ESTIMATE_PX = 58;
const LIST_OVERSCAN_PX = 480;

/**
 * The account, the filter and the conversations. `shareNotes`: no conversation pane is shown
 * (the narrow window), so what became of a drop on the list is said here.
 */
export function Sidebar({ shareNotes }: { shareNotes: boolean }) {
  const app = useApp();
  const session = useStore(app.session.state);
  const chat = useStore(app.chat.state);
  const openId = useStore(app.timeline.state).conversationId;
  // What the field shows, and what the list is filtered by: the list follows a moment later,
  // so that a key is drawn at once however long the list is.
  const [query, setQuery] = useState("");
  const [applied, setApplied] = useState("");
  const typed = useRef("");
  const follow = useRef<unknown>(null);
  useEffect(
    () => () => {
      if (follow.current !== null) app.timer.clearTimeout(follow.current);
    },
    [app],
  );
  const account = session.account;
  const { directory } = chat;
  const selfId = account?.id ?? "";
  // Lower-casing is the costly part, so the keys of titles and previews seen before are reused.
  const lastIndex = useRef<ListIndex | undefined>(undefined);
  const index = useMemo(() => (lastIndex.current = listIndex(directory.conversations, directory, selfId, lastIndex.current)), [directory, selfId]);
  const rows = useMemo(() => filterIndex(index, applied), [index, applied]);
  const pending = useMemo(() => pendingRows(directory.pending_contacts, directory, applied), [directory, applied]);
  if (!account) return null;

  function type(text: string) {
    setQuery(text);
    typed.current = text;
    if (follow.current !== null) return;
    follow.current = app.timer.setTimeout(() => {
      follow.current = null;
      setApplied(typed.current);
    }, FILTER_FOLLOW_MS);
  }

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
          onInput={(e) => type(e.currentTarget.value)}
          data-test="filter"
        />
      </div>
      {shareNotes && (
        <div class="sidebar-notes">
          <ShareNotes />
        </div>
      )}
      <PrivateRooms />
      <ConversationList
        rows={rows}
        pending={pending}
        openId={openId}
        query={applied}
        loaded={chat.loaded}
        directory={directory}
        selfId={selfId}
        today={new Date(app.serverNow()).toDateString()}
      />
    </aside>
  );
}

interface ListProps {
  rows: readonly Conversation[];
  pending: readonly PendingContact[];
  openId: Uuid | null;
  /** What the rows are filtered by. */
  query: string;
  loaded: boolean;
  directory: Directory;
  selfId: Uuid;
  /** The day the row times are written for ("Yesterday" moves on at midnight). */
  today: string;
}

/**
 * The rows on screen and a few more; spacers stand for the rest. One row is in the Tab order;
 * the arrow keys, Page Up and Down, Home and End move between the rows, drawing them as needed.
 */
const ConversationList = memo(function ConversationList(p: ListProps) {
  const scroller = useRef<HTMLUListElement>(null);
  const ids = useMemo(() => p.rows.map((c) => c.id), [p.rows]);
  const [focused, setFocused] = useState<Uuid | null>(null);
  const wantFocus = useFocusWhenDrawn(scroller);
  const windowed = useWindowed(scroller, {
    keys: ids,
    identity: "conversations",
    estimate: ROW_ESTIMATE_PX,
    overscan: LIST_OVERSCAN_PX,
    hold: "pixels",
    keep: focused,
  });
  const { start, end } = windowed.range;
  const latest = useRef({ ids, windowed });
  latest.current = { ids, windowed };

  // Another filter shows its matches from the top.
  const shownQuery = useRef(p.query);
  useEffect(() => {
    if (shownQuery.current === p.query) return;
    shownQuery.current = p.query;
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [p.query]);

  const onKey = useCallback((e: JSX.TargetedKeyboardEvent<HTMLButtonElement>, id: Uuid) => {
    const { ids: all, windowed: w } = latest.current;
    const at = all.indexOf(id);
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight || 0) / ROW_ESTIMATE_PX) - 1);
    const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + page, PageUp: at - page, Home: 0, End: all.length - 1 };
    const to = moves[e.key];
    if (to === undefined || all.length === 0) return;
    e.preventDefault();
    const target = all[Math.max(0, Math.min(all.length - 1, to))]!;
    wantFocus.current = `[data-conversation="${target}"]`;
    setFocused(target);
    w.reveal(target, "nearest");
  }, []);
  const onFocus = useCallback((id: Uuid) => setFocused(id), []);

  // The row in the Tab order: the one last focused, else the open one, else the first drawn.
  const drawn = (id: Uuid | null) => id !== null && ids.slice(start, end).includes(id);
  const tabStop = drawn(focused) ? focused : drawn(p.openId) ? p.openId : ids[start];

  return (
    <ul class="conversation-list" data-test="conversation-list" ref={scroller} onScroll={windowed.onScroll}>
      {p.pending.map((pending) => (
        <PendingRow key={`pending-${pending.user.id}`} pending={pending} />
      ))}
      <li ref={windowed.spacer as RefObject<HTMLLIElement>} class="spacer" role="none" aria-hidden="true" style={{ height: `${windowed.before}px` }} />
      {p.rows.slice(start, end).map((c, i) => {
        const avatar = conversationAvatar(c, p.directory, p.selfId);
        return (
          <li key={c.id} {...{ [INDEX_ATTRIBUTE]: start + i }} aria-setsize={p.rows.length} aria-posinset={start + i + 1}>
            <ConversationRow
              id={c.id}
              title={conversationTitle(c, p.directory, p.selfId)}
              preview={c.preview ?? ""}
              unread={c.unread}
              activityAt={c.activity_at}
              today={p.today}
              open={c.id === p.openId}
              tabStop={c.id === tabStop}
              avatarName={avatar.name}
              avatarUser={avatar.userId}
              avatarImage={avatar.imageId}
              onKey={onKey}
              onFocus={onFocus}
            />
          </li>
        );
      })}
      <li class="spacer" role="none" aria-hidden="true" style={{ height: `${windowed.after}px` }} />
      {p.loaded && p.rows.length === 0 && p.pending.length === 0 && (
        <li class="empty muted">{p.query.trim() ? "Nothing matches." : "No conversations yet. Start one with the + button."}</li>
      )}
    </ul>
  );
});

interface RowProps {
  id: Uuid;
  title: string;
  preview: string;
  unread: number;
  activityAt: number;
  today: string;
  open: boolean;
  tabStop: boolean;
  avatarName: string;
  avatarUser: Uuid | undefined;
  avatarImage: Uuid | undefined;
  onKey: (e: JSX.TargetedKeyboardEvent<HTMLButtonElement>, id: Uuid) => void;
  onFocus: (id: Uuid) => void;
}

/** One conversation's row: drawn again only when what it shows changed. */
const ConversationRow = memo(function ConversationRow(p: RowProps) {
  const app = useApp();
  return (
    <button
      type="button"
      class={p.open ? "row open" : "row"}
      aria-current={p.open ? "true" : undefined}
      tabIndex={p.tabStop ? 0 : -1}
      onClick={() => app.openConversation(p.id)}
      onKeyDown={(e) => p.onKey(e, p.id)}
      onFocus={() => p.onFocus(p.id)}
      data-test="conversation-row"
      data-conversation={p.id}
    >
      <Avatar place={{ name: p.avatarName, userId: p.avatarUser, imageId: p.avatarImage }} />
      <span class="row-main">
        <span class="row-top">
          <Line class="row-title" text={p.title} />
          {p.activityAt > 0 && <span class="row-time">{shortTime(p.activityAt, app.serverNow())}</span>}
        </span>
        <span class="row-bottom">
          <Line class="row-preview" text={p.preview} />
          {p.unread > 0 && (
            <span class="badge" aria-label={`${p.unread} unread`} data-test="unread">
              {p.unread > 99 ? "99+" : p.unread}
            </span>
          )}
        </span>
      </span>
    </button>
  );
});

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
