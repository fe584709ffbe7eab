import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { clockTime, fullTime } from "../../format/time";
import { isOver, phaseWords, roomTitle } from "../../private/words";
import { displayName } from "../../format/names";
import { Icon } from "../icons";
import { useApp, useStore } from "../hooks";
import { InvitationCard, SHARED_CONVERSATION } from "./InvitationCard";
import { Line } from "../Line";

/** What the design gives, and no more: the host's device relays and attributes every message. */
export const PRIVATE_NOTICE =
  "Messages go between devices on this network, not through the chat service. The host's device passes each one on and names who wrote it.";

/** Shown where the room no longer had the messages between what this device holds. */
export const GAP_NOTICE = "Earlier messages are no longer available.";
/** Shown once this device is back in a room after losing its connection. */
export const REJOINED_NOTICE = "You were reconnected. Messages sent while you were away may be missing.";

export function PrivateRoomView({ narrow }: { narrow: boolean }) {
  const app = useApp();
  const s = useStore(app.privateRoom.state);
  const { directory } = useStore(app.chat.state);
  const list = useStore(app.privateRooms.state);
  const messagesBox = useRef<HTMLOListElement>(null);
  const atEnd = useRef(true);
  const input = useRef<HTMLTextAreaElement>(null);
  const endButton = useRef<HTMLButtonElement>(null);
  const confirmEnd = useRef<HTMLButtonElement>(null);
  // Ending a hosted room ends it for everyone in it, so it is asked first.
  const [askingToEnd, setAskingToEnd] = useState(false);
  const selfId = app.selfId();

  useEffect(() => input.current?.focus(), [s.id]);
  const wasAsking = useRef(false);
  useEffect(() => {
    wasAsking.current = false;
    setAskingToEnd(false);
  }, [s.id]);
  // The question takes the focus, and gives it back to the button when it is put away.
  useEffect(() => {
    if (askingToEnd) confirmEnd.current?.focus();
    else if (wasAsking.current) endButton.current?.focus();
    wasAsking.current = askingToEnd;
  }, [askingToEnd]);
  // New messages keep the newest in view unless the reader has scrolled up.
  useLayoutEffect(() => {
    const el = messagesBox.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [s.messages, s.unsent]);

  if (s.id === null) return null;
  const room = s.summary;
  const title = room ? roomTitle(room, (id) => app.conversation(id), directory, selfId) : "Private room";
  const phase = room ? phaseWords(room.phase, room.hosted) : null;
  const name = (u: { id: string; handle: string }) => (u.id === selfId ? "You" : displayName(u, directory));
  const over = room !== null && !room.hosted && isOver(room.phase);
  const present = room?.participants ?? [];
  const invited = room?.invited.filter((u) => u.id !== selfId) ?? [];

  function cancelEnd() {
    setAskingToEnd(false);
  }

  function send() {
    void app.privateRoom.send().then((sent) => sent && input.current?.focus());
  }

  return (
    <section class="pane private-pane" aria-label={`Private room: ${title}`} data-test="private-room" data-room={s.id}>
      <header class="pane-head private-head">
        {narrow && (
          <button type="button" class="icon-button" aria-label="Back to conversations" onClick={() => app.privateRoom.close()} data-test="back">
            <Icon name="back" />
          </button>
        )}
        <span class="private-mark" aria-hidden="true">
          <Icon name="nearby" />
        </span>
        <span class="pane-title-text">
          <span class="private-kicker">Private room{room?.hosted ? ", hosted here" : room ? `, hosted by ${name(room.host)}` : ""}</span>
          <strong data-test="private-title"><Line text={title} /></strong>
        </span>
        {phase && (
          <span class={`phase phase-${room!.phase}`} title={phase.detail} data-test="private-phase" data-phase={room!.phase}>
            {phase.label}
          </span>
        )}
        <div class="toolbar">
          {room?.hosted && room.open && (
            <button type="button" class="icon-button" aria-label="QR code" title="QR code"
              onClick={() => app.openDialog({ kind: "private-qr", roomId: s.id! })} data-test="private-qr">
              <Icon name="qr" />
            </button>
          )}
          {askingToEnd ? (
            <div
              class="end-question"
              role="group"
              aria-labelledby="end-question-text"
              onKeyDown={(e) => {
                if (e.key !== "Escape") return;
                e.preventDefault();
                e.stopPropagation();
                cancelEnd();
              }}
              data-test="private-end-question"
            >
              <span id="end-question-text">End this room for everyone in it?</span>
              <button type="button" class="small danger" ref={confirmEnd} disabled={s.ending}
                onClick={() => void app.privateRoom.end()} data-test="private-end-confirm">
                End room
              </button>
              <button type="button" class="small" onClick={cancelEnd} data-test="private-end-cancel">
                Cancel
              </button>
            </div>
          ) : (
            <button type="button" class="small danger" ref={endButton} disabled={s.ending}
              onClick={() => (room?.hosted === false ? void app.privateRoom.end() : setAskingToEnd(true))} data-test="private-end">
              <Icon name="exit" size={16} /> {room?.hosted === false ? "Leave" : "End room"}
            </button>
          )}
        </div>
      </header>
      <p class="private-notice" data-test="private-notice">{PRIVATE_NOTICE}</p>
      {phase && <p class="private-phase-detail muted" data-test="private-phase-detail">{phase.detail}</p>}
      <dl class="private-people">
        {invited.length > 0 && (
          <div>
            <dt>Invited</dt>
            <dd data-test="private-invited">{invited.map(name).join(", ")}</dd>
          </div>
        )}
        <div>
          <dt>Here now</dt>
          <dd data-test="private-present">{present.length > 0 ? present.map(name).join(", ") : "Nobody yet"}</dd>
        </div>
      </dl>
      {s.error && (
        <p class="error private-error" role="alert" data-test="private-error">
          {s.error}
        </p>
      )}
      <ol
        class="private-messages"
        ref={messagesBox}
        aria-label="Private messages"
        aria-live="polite"
        tabIndex={0}
        onScroll={(e) => {
          const el = e.currentTarget;
          atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 2;
        }}
        data-test="private-messages"
      >
        {s.rejoined && (
          <li class="muted private-gap" data-test="private-rejoined">
            {REJOINED_NOTICE}
          </li>
        )}
        {s.messages.length === 0 && s.unsent.length === 0 && <li class="muted private-empty">No messages yet.</li>}
        {s.messages.map((m) => {
          const own = m.sender.id === selfId;
          const gap = s.gaps.includes(m.seq);
          return [
            gap && (
              <li key={`${s.connection}-gap-${m.seq}`} class="muted private-gap" data-test="private-gap">
                {GAP_NOTICE}
              </li>
            ),
            <li key={`${s.connection}-${m.seq}`} class={own ? "msg own" : "msg"} data-test="private-message" data-seq={m.seq}>
              {!own && <span class="msg-sender">{name(m.sender)}</span>}
              <div class="bubble private-bubble">
                <span class="msg-text">{m.text}</span>
              </div>
              <span class="msg-meta" title={fullTime(m.created_at)}>
                {clockTime(m.created_at)}
              </span>
            </li>,
          ];
        })}
        {s.unsent.map((u, i) => (
          <li key={`unsent-${i}`} class={u.failure ? "msg own unsynced failed" : "msg own unsynced"} data-test="private-unsent">
            <div class="bubble private-bubble">
              <span class="msg-text">{u.text}</span>
            </div>
            {u.failure ? (
              <span class="msg-meta error" role="alert" data-test="private-unsent-failure">
                Not sent. {u.failure}
              </span>
            ) : (
              <span class="msg-meta">Sending…</span>
            )}
          </li>
        ))}
      </ol>
      {room?.phase === "invited" && !room.hosted ? (
        // Answered here too: in quiet mode, or with the main window hidden, no window prompts for it.
        <div class="private-answer">
          <InvitationCard
            room={room}
            answer={list.answer}
            directory={directory}
            conversation={room.conversation === null ? null : app.conversation(room.conversation) ? title : SHARED_CONVERSATION}
            selfId={selfId}
            onAnswer={(accept) => void app.privateRooms.respond(room.id, accept)}
          />
        </div>
      ) : over ? (
        <p class="private-over muted" data-test="private-over">
          Nothing more can be written here. Leave the room to remove it from this device.
        </p>
      ) : (
        <div class="composer private-composer" data-test="private-composer">
          <div class="composer-row">
            <textarea
              ref={input}
              rows={1}
              placeholder="Write in the private room"
              aria-label="Private message"
              value={s.draft}
              onInput={(e) => app.privateRoom.setDraft(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                  e.preventDefault();
                  send();
                }
              }}
              data-test="private-input"
            />
            <button type="button" class="send" aria-label="Send" title="Send (Enter)" disabled={s.sending || s.draft.trim() === ""}
              onClick={send} data-test="private-send">
              <Icon name="send" />
            </button>
          </div>
          {s.sendError && (
            <p class="hint error" role="alert" data-test="private-send-error">
              {s.sendError}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
