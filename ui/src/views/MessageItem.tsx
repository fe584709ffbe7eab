import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { clockTime, fullTime } from "../format/time";
import { PROVIDERS } from "../ai/providers";
import type { Directory, Message, MessageReceipt } from "../records";
import { displayName } from "../format/names";
import { userAvatar } from "../state/directory_view";
import type { Outgoing } from "../state/outbox";
import { AttachmentCard } from "./AttachmentCard";
import { ImagePreview, VideoPreview, previewKind } from "./AttachmentPreview";
import { Avatar } from "./Avatar";
import { memo, shallowSame } from "./hooks";
import { Icon } from "./icons";
import { isolatedLine } from "../format/text";
import { Line } from "./Line";
import { MessageBody } from "./MessageBody";

export function senderName(message: Message, selfId: string, directory: Directory): string {
  return message.sender.id === selfId ? "You" : displayName(message.sender, directory);
}

export function isRecalled(message: Message, recalled: ReadonlySet<number>): boolean {
  return message.recalled || recalled.has(message.seq);
}

/** A short stand-in for a message inside a quote or a reply bar. */
export function snippet(message: Message, recalled: ReadonlySet<number>): string {
  if (isRecalled(message, recalled)) return "Message recalled";
  if (message.text !== null && message.text !== "") return message.text;
  return message.attachment?.name ?? "";
}

interface Props {
  message: Message;
  own: boolean;
  /** Show who wrote it (the first of a run of messages by the same sender). */
  showSender: boolean;
  directory: Directory;
  recalled: ReadonlySet<number>;
  /** The quoted message: undefined while it is looked up, null when unavailable. */
  quoted: Message | null | undefined;
  receipt: MessageReceipt | null;
  selfId: string;
  focusable: boolean;
  /** Shown on request a moment ago (a search result or a quote led here). */
  highlighted: boolean;
  /** Shows the quoted message in the conversation. */
  onOpenQuote: (seq: number) => void;
  /** `link`: the address of the link the menu was opened over, if any. */
  onMenu: (message: Message, anchor: { x: number; y: number }, link?: string) => void;
  onKeyDown: (event: JSX.TargetedKeyboardEvent<HTMLDivElement>, message: Message) => void;
  /** While messages are chosen for an AI request: whether this one is chosen, and its toggle. */
  choice?: { chosen: boolean; toggle: () => void };
}

/** Only stored text counts as context for an AI request. */
export function choosable(message: Message, recalled: ReadonlySet<number>): boolean {
  return !isRecalled(message, recalled) && message.attachment === null && message.text !== null;
}

/** What of the directory and the recalled list a message shows: its sender's name and picture, and
 *  whether it and the message it quotes are recalled. */
function shownOf(p: Props): string {
  const quoted = p.quoted ? `${senderName(p.quoted, p.selfId, p.directory)}\u0000${isRecalled(p.quoted, p.recalled)}` : "";
  const sender = p.message.sender;
  return `${senderName(p.message, p.selfId, p.directory)}\u0000${p.directory.avatars[sender.id] ?? ""}\u0000${isRecalled(p.message, p.recalled)}\u0000${quoted}`;
}

const LOOKED_UP = new Set(["directory", "recalled", "choice"]);

/** A drawn message is drawn again only when something it shows changed. */
function sameMessage(a: Props, b: Props): boolean {
  if (!shallowSame(a, b, LOOKED_UP)) return false;
  if (a.choice?.chosen !== b.choice?.chosen || !a.choice !== !b.choice) return false;
  return (a.directory === b.directory && a.recalled === b.recalled) || shownOf(a) === shownOf(b);
}

export const MessageItem = memo(function MessageItem(p: Props) {
  const { message, own, directory, recalled } = p;
  const gone = isRecalled(message, recalled);
  const provider = message.ai_provider ? PROVIDERS[message.ai_provider] : null;
  const sender = senderName(message, p.selfId, directory);

  function openMenuAt(element: HTMLElement) {
    const r = element.getBoundingClientRect();
    p.onMenu(message, { x: own ? r.left : r.right, y: r.bottom });
  }

  return (
    <div
      class={`msg${own ? " own" : ""}${p.highlighted ? " highlight" : ""}${p.choice ? " choosing" : ""}${p.choice?.chosen ? " chosen" : ""}`}
      role="article"
      aria-label={`${isolatedLine(sender)}, ${clockTime(message.created_at)}${p.choice?.chosen ? ", chosen for the AI request" : ""}`}
      onClick={
        p.choice
          ? (e) => {
              // A quote or the actions button inside keeps its own meaning.
              if (!(e.target as Element).closest("button")) p.choice?.toggle();
            }
          : undefined
      }
      tabIndex={p.focusable ? 0 : -1}
      data-seq={message.seq}
      data-test="message"
      onContextMenu={(e) => {
        // Over text selected in it, the engine's own menu (Copy) keeps the selection.
        const selection = window.getSelection();
        if (selection && !selection.isCollapsed && selection.anchorNode && e.currentTarget.contains(selection.anchorNode)) return;
        e.preventDefault();
        const link = (e.target as Element).closest?.("a.msg-link")?.getAttribute("href") ?? undefined;
        p.onMenu(message, { x: e.clientX, y: e.clientY }, link);
      }}
      onKeyDown={(e) => p.onKeyDown(e, message)}
    >
      {p.showSender && !own && (
        <div class="msg-sender">
          <Avatar place={userAvatar(message.sender, directory)} size={22} />
          <Line text={sender} />
        </div>
      )}
      {p.choice && (
        <input
          type="checkbox"
          class="msg-choice"
          tabIndex={-1}
          checked={p.choice.chosen}
          aria-label="Include in the AI request"
          onClick={(e) => e.stopPropagation()}
          onChange={p.choice.toggle}
          data-test="message-choice"
        />
      )}
      <div class="bubble">
        {/* A recalled message keeps nothing of what it said, the message it quoted included. */}
        {message.reply_to !== undefined && !gone && (
          <Quote quoted={p.quoted} directory={directory} recalled={recalled} selfId={p.selfId} onOpen={p.onOpenQuote} />
        )}
        {gone ? (
          <p class="msg-text recalled" data-test="recalled">
            Message recalled
          </p>
        ) : (
          <>
            {message.text !== null && message.text !== "" && (
              <MessageBody text={message.text} />
            )}
            {message.attachment && previewKind(message.attachment) === "image" && (
              <ImagePreview attachment={message.attachment} />
            )}
            {message.attachment && previewKind(message.attachment) === "video" && (
              <VideoPreview attachment={message.attachment} />
            )}
            {message.attachment && <AttachmentCard attachment={message.attachment} compact={previewKind(message.attachment) !== null} />}
          </>
        )}
        <div class="msg-meta">
          {provider && (
            <span class="ai-badge" title={`AI reply from ${provider.label}`}>
              <img src={provider.mark} alt="" width={14} height={14} />
              AI
            </span>
          )}
          <time dateTime={new Date(message.created_at).toISOString()} title={fullTime(message.created_at)}>
            {clockTime(message.created_at)}
          </time>
          <button
            type="button"
            class="msg-more"
            aria-label="Message actions"
            tabIndex={-1}
            onClick={(e) => openMenuAt(e.currentTarget)}
          >
            <Icon name="more" size={16} />
          </button>
        </div>
      </div>
      {p.receipt && (
        <div class="receipt" data-test="receipt">
          {p.receipt.status === "read" ? "Read" : "Delivered"}
        </div>
      )}
    </div>
  );
}, sameMessage);

const OUTGOING_STATES = {
  sending: { label: "sending", shown: "Sending…" },
  sent: { label: "not synced yet", shown: "Sent, not synced yet" },
  failed: { label: "not sent", shown: "Not sent." },
} as const;

/**
 * A message of the account's that no sync pass has brought yet: being sent, sent, or not sent
 * with its retry and delete. Without the message actions, which need the message's place in the
 * history.
 */
export function OutgoingItem(p: {
  item: Outgoing;
  directory: Directory;
  recalled: ReadonlySet<number>;
  selfId: string;
  onOpenQuote: (seq: number) => void;
  onRetry: () => void;
  onDelete: () => void;
}) {
  const { item } = p;
  const state = OUTGOING_STATES[item.state];
  const retry = useRef<HTMLButtonElement>(null);
  // A send an earlier page made comes back with its retry in the focus, as a kept AI answer
  // comes back with its publishing.
  useEffect(() => {
    if (item.kept) retry.current?.focus();
  }, [item.kept]);
  return (
    <div
      class={`msg own unsynced ${item.state}`}
      role="article"
      aria-label={`You, ${clockTime(item.at)}, ${state.label}`}
      data-test="unsynced-message"
      data-state={item.state}
    >
      <div class="bubble">
        {item.replyTo && (
          <Quote quoted={item.replyTo} directory={p.directory} recalled={p.recalled} selfId={p.selfId} onOpen={p.onOpenQuote} />
        )}
        <MessageBody text={item.message.text} />
        <div class="msg-meta">
          <time dateTime={new Date(item.at).toISOString()} title={fullTime(item.at)}>
            {clockTime(item.at)}
          </time>
        </div>
      </div>
      <div class={item.state === "failed" ? "receipt error" : "receipt"} role={item.state === "failed" ? "alert" : undefined} data-test="unsynced-state">
        <span data-test="outgoing-line">
          {state.shown}
          {item.state === "failed" && item.error !== null && ` ${item.error}`}
        </span>
        {item.state === "failed" && (
          <span class="outgoing-actions">
            <button type="button" class="link" ref={retry} onClick={p.onRetry} data-test="unsent-retry">
              Retry
            </button>
            <button type="button" class="link" onClick={p.onDelete} data-test="unsent-delete">
              Delete
            </button>
          </span>
        )}
      </div>
    </div>
  );
}

function Quote(props: {
  quoted: Message | null | undefined;
  directory: Directory;
  recalled: ReadonlySet<number>;
  selfId: string;
  onOpen: (seq: number) => void;
}) {
  const { quoted } = props;
  if (quoted === undefined) return <div class="quote muted">…</div>;
  if (quoted === null) return <div class="quote muted" data-test="quote">Quoted message unavailable</div>;
  const open = () => props.onOpen(quoted.seq);
  return (
    <button
      type="button"
      class="quote"
      title="Show the quoted message"
      onClick={open}
      onKeyDown={(e) => {
        // Enter belongs to the quote here, not to the message's own actions around it.
        if (e.key !== "Enter") return;
        e.preventDefault();
        e.stopPropagation();
        open();
      }}
      data-test="quote"
    >
      <Line class="quote-sender" text={senderName(quoted, props.selfId, props.directory)} />
      <Line class="quote-text" text={snippet(quoted, props.recalled)} />
    </button>
  );
}
