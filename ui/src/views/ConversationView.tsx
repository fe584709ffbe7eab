import { useEffect, useRef, useState } from "preact/hooks";
import { clockTime, shortTime } from "../format/time";
import { conversationTitle, displayName, otherMember } from "../format/names";
import { conversationAvatar, isGroup } from "../state/directory_view";
import { AiPanel } from "./ai/AiPanel";
import { Avatar } from "./Avatar";
import { Composer } from "./Composer";
import { ShareNotes } from "./ComposerShare";
import { Icon } from "./icons";
import { useApp, useStore, useStoreValue } from "./hooks";
import { Timeline } from "./Timeline";
import { Line } from "./Line";
import { isolatedLine } from "../format/text";

/** A changed query is searched once the typing pauses this long; Enter searches at once. */
export const SEARCH_PAUSE_MS = 400;

export function ConversationView({ narrow }: { narrow: boolean }) {
  const app = useApp();
  const t = useStore(app.timeline.state);
  const chat = useStore(app.chat.state);
  const aiOpen = useStoreValue(app.ai.state, (s) => s.open);
  const [searching, setSearching] = useState(false);
  const [focusKey, setFocusKey] = useState(0);
  const searchToggle = useRef<HTMLButtonElement>(null);
  const conversation = app.conversation(t.conversationId);
  useEffect(() => setSearching(false), [t.conversationId]);
  if (!conversation) {
    return (
      <section class="pane empty-pane" aria-label="Conversation">
        <p class="muted">{chat.loaded ? "Choose a conversation, or start a new one." : "Loading…"}</p>
        <ShareNotes />
      </section>
    );
  }
  const selfId = app.selfId();
  const title = conversationTitle(conversation, chat.directory, selfId);
  const group = isGroup(conversation);
  const other = otherMember(conversation, selfId);
  const members = conversation.members.map((m) => (m.id === selfId ? "You" : isolatedLine(displayName(m, chat.directory)))).join(", ");

  return (
    <section class="pane" aria-label={title} data-test="conversation">
      <header class="pane-head">
        {narrow && (
          <button type="button" class="icon-button" aria-label="Back to conversations" onClick={() => {
            // The focus goes to the conversation's row in the list that takes the pane's place.
            const id = conversation.id;
            app.closeConversation();
            requestAnimationFrame(() => document.querySelector<HTMLElement>(`[data-test=conversation-row][data-conversation="${id}"]`)?.focus());
          }} data-test="back">
            <Icon name="back" />
          </button>
        )}
        <button
          type="button"
          class="pane-title"
          disabled={group || !other}
          onClick={() => other && app.openDialog({ kind: "profile", userId: other.id })}
          title={group ? undefined : "Profile"}
        >
          <Avatar place={conversationAvatar(conversation, chat.directory, selfId)} size={34} />
          <span class="pane-title-text">
            <strong data-test="conversation-title"><Line text={title} /></strong>
            {group && <span class="muted members">{members}</span>}
          </span>
        </button>
        <div class="toolbar">
          <button type="button" ref={searchToggle} class={searching ? "icon-button on" : "icon-button"} aria-label="Search in conversation"
            aria-pressed={searching} title="Search" onClick={() => setSearching(!searching)} data-test="search-toggle">
            <Icon name="search" />
          </button>
          <button type="button" class={aiOpen ? "icon-button on" : "icon-button"} aria-label="Ask an AI assistant"
            aria-pressed={aiOpen} title="Ask an AI assistant" data-test="ai-toggle"
            onClick={() => (aiOpen ? app.ai.close() : void app.ai.open(conversation.id))}>
            <Icon name="spark" />
          </button>
          <button type="button" class="icon-button private-button" aria-label="Private room" title="Private room on this network"
            onClick={() => app.openDialog({ kind: "private-start", conversationId: conversation.id })} data-test="private-start">
            <Icon name="nearby" />
          </button>
          {group && (
            <button type="button" class="icon-button" aria-label="Invite code" title="Invite code"
              onClick={() => app.openDialog({ kind: "invite", conversationId: conversation.id })} data-test="invite">
              <Icon name="link" />
            </button>
          )}
        </div>
      </header>
      {searching && (
        <SearchPanel
          conversationId={conversation.id}
          onClose={() => {
            setSearching(false);
            // The panel and the field that had the focus go; the button that opened it takes it.
            searchToggle.current?.focus();
          }}
        />
      )}
      <Timeline onQuote={() => setFocusKey((k) => k + 1)} />
      {aiOpen ? <AiPanel /> : <Composer focusKey={focusKey} />}
    </section>
  );
}

function SearchPanel({ conversationId, onClose }: { conversationId: string; onClose: () => void }) {
  const app = useApp();
  const results = useStore(app.search.state);
  const { directory } = useStore(app.chat.state);
  const [query, setQuery] = useState("");
  const input = useRef<HTMLInputElement>(null);
  // The results shown belong to this query; a pending search waits for the typing to pause.
  const searched = useRef("");
  const pause = useRef<unknown>(null);
  useEffect(() => input.current?.focus(), []);
  useEffect(
    () => () => {
      if (pause.current !== null) app.timer.clearTimeout(pause.current);
      app.search.clear();
    },
    [app],
  );
  const now = app.serverNow();

  function search(text: string) {
    if (pause.current !== null) app.timer.clearTimeout(pause.current);
    pause.current = null;
    const wanted = text.trim();
    searched.current = wanted;
    if (wanted === "") app.search.clear();
    else void app.search.load((before) => app.bridge.messages(conversationId, before, wanted));
  }

  function change(text: string) {
    setQuery(text);
    if (pause.current !== null) app.timer.clearTimeout(pause.current);
    pause.current = null;
    if (text.trim() === searched.current) return;
    // Results of another query would stand under this one as if they were its own.
    searched.current = "";
    app.search.clear();
    if (text.trim() !== "") pause.current = app.timer.setTimeout(() => search(text), SEARCH_PAUSE_MS);
  }

  function submit(e: Event) {
    e.preventDefault();
    search(query);
  }

  return (
    <div class="search-panel" data-test="search-panel">
      <form class="search-form" onSubmit={submit} role="search">
        <input
          ref={input}
          type="search"
          placeholder="Search messages"
          aria-label="Search messages"
          value={query}
          onInput={(e) => change(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.stopPropagation();
              onClose();
            }
          }}
          data-test="search-input"
        />
        <button type="submit" class="small">Search</button>
      </form>
      {results.active && (
        <div class="search-results" aria-live="polite">
          {results.error && <p class="error" role="alert">{results.error}</p>}
          {!results.loading && !results.error && results.items.length === 0 && <p class="muted">No messages found.</p>}
          <ul>
            {results.items.map((m) => (
              <li key={m.seq}>
                <button
                  type="button"
                  class="result"
                  onClick={() => void app.showMessage(m.conversation_id, m.seq)}
                  data-test="search-result"
                >
                  <span class="result-head">
                    <strong><Line text={m.sender.id === app.selfId() ? "You" : displayName(m.sender, directory)} /></strong>
                    <span class="muted" title={clockTime(m.created_at)}>{shortTime(m.created_at, now)}</span>
                  </span>
                  <span class="msg-text">{m.text}</span>
                </button>
              </li>
            ))}
          </ul>
          {results.loading && <p class="muted">Searching…</p>}
          {results.hasMore && !results.loading && (
            <button type="button" class="small" onClick={() => void app.search.more()}>
              More results
            </button>
          )}
        </div>
      )}
    </div>
  );
}
