// What the person is writing in each conversation, and sending it. A send that failed keeps its
// nonce for the retry of the same message, so the service can tell a retry from a new message.
// A failure can come after the service took the message (a time-out): once that message is in
// the history the send is done, and its draft and error go.
import type { Bridge, Failure } from "../bridge";
import { utf8Length, randomUuid } from "../format/text";
import type { Message, SendMessage, Uuid } from "../records";
import { findSynced, type Accepted } from "./outbox";
import { Store } from "./store";

export const MESSAGE_LIMIT_BYTES = 8192;

export interface Draft {
  text: string;
  replyTo: Message | null;
}

export interface ComposerState {
  conversationId: Uuid | null;
  draft: Draft;
  sending: boolean;
  error: string | null;
}

export type DraftCheck = { ok: true; text: string } | { ok: false; reason: "empty" | "too_long" };

/** The text as it is sent: trimmed at both ends, at most 8192 bytes of UTF-8. */
export function checkDraft(text: string): DraftCheck {
  const trimmed = text.trim();
  if (trimmed === "") return { ok: false, reason: "empty" };
  if (utf8Length(trimmed) > MESSAGE_LIMIT_BYTES) return { ok: false, reason: "too_long" };
  return { ok: true, text: trimmed };
}

interface FailedSend {
  conversationId: Uuid;
  message: SendMessage;
  /** The history's newest sequence number when this message was first sent. */
  after: number;
}

export interface ComposerHooks {
  /** The history's newest sequence number: a message sent now is synced later with a larger one. */
  lastSeq(): number;
  sent(accepted: Accepted): void;
  failed(failure: Failure): void;
}

const EMPTY_DRAFT: Draft = { text: "", replyTo: null };

export class Composer {
  readonly state = new Store<ComposerState>({ conversationId: null, draft: EMPTY_DRAFT, sending: false, error: null });
  private readonly drafts = new Map<Uuid, Draft>();
  private failed: FailedSend | null = null;
  /** The error shown is a failed send's (not the length check's). */
  private sendError = false;

  constructor(
    private readonly bridge: Bridge,
    private readonly hooks: ComposerHooks,
    private readonly newNonce: () => string = randomUuid,
  ) {}

  /** Shows the draft kept for the conversation that is opened. */
  switchTo(conversationId: Uuid | null): void {
    const s = this.state.get();
    if (s.conversationId === conversationId) return;
    if (s.conversationId !== null) this.drafts.set(s.conversationId, s.draft);
    const draft = conversationId === null ? EMPTY_DRAFT : (this.drafts.get(conversationId) ?? EMPTY_DRAFT);
    this.sendError = false;
    this.state.set({ conversationId, draft, sending: false, error: null });
  }

  reset(): void {
    this.drafts.clear();
    this.failed = null;
    this.sendError = false;
    this.state.set({ conversationId: null, draft: EMPTY_DRAFT, sending: false, error: null });
  }

  setText(text: string): void {
    this.sendError = false;
    this.state.update((s) => ({ ...s, draft: { ...s.draft, text }, error: null }));
  }

  /** The service answers again: a failed send's text no longer holds (the draft stays to retry). */
  clearSendError(): void {
    if (!this.sendError) return;
    this.sendError = false;
    this.state.update((s) => (s.error === null ? s : { ...s, error: null }));
  }

  quote(message: Message | null): void {
    this.state.update((s) => ({ ...s, draft: { ...s.draft, replyTo: message } }));
  }

  /** The message to send and where its first send began; the nonce of a failed attempt at the
   *  very same message is reused. */
  private outgoing(conversationId: Uuid, text: string, replyTo: number | undefined): FailedSend {
    const f = this.failed;
    if (f && f.conversationId === conversationId && f.message.text === text && f.message.reply_to === replyTo) {
      return f;
    }
    const message: SendMessage = { nonce: this.newNonce(), text };
    if (replyTo !== undefined) message.reply_to = replyTo;
    return { conversationId, message, after: this.hooks.lastSeq() };
  }

  /** The conversation's newest messages (read from the history): when they hold the message of
   *  the failed send, the service had taken it, so nothing is left to retry. */
  settle(conversationId: Uuid, messages: readonly Message[], selfId: Uuid): void {
    const f = this.failed;
    if (f === null || f.conversationId !== conversationId) return;
    const mark = { text: f.message.text, replyTo: f.message.reply_to ?? null, after: f.after };
    if (findSynced(messages, selfId, mark) === undefined) return;
    this.failed = null;
    const isThatSend = (d: Draft) =>
      d.text.trim() === f.message.text && (d.replyTo?.seq ?? null) === mark.replyTo;
    const s = this.state.get();
    if (s.conversationId === conversationId) {
      if (s.sending || !isThatSend(s.draft)) return;
      const error = this.sendError ? null : s.error;
      this.sendError = false;
      this.state.set({ ...s, draft: EMPTY_DRAFT, error });
    } else {
      const kept = this.drafts.get(conversationId);
      if (kept !== undefined && isThatSend(kept)) this.drafts.delete(conversationId);
    }
  }

  async send(): Promise<boolean> {
    const s = this.state.get();
    if (s.conversationId === null || s.sending) return false;
    const check = checkDraft(s.draft.text);
    if (!check.ok) {
      if (check.reason === "too_long") {
        this.sendError = false;
        this.state.set({ ...s, error: "Messages can be up to 8192 bytes." });
      }
      return false;
    }
    const conversationId = s.conversationId;
    const replyTo = s.draft.replyTo;
    const attempt = this.outgoing(conversationId, check.text, replyTo?.seq);
    const { message, after } = attempt;
    this.sendError = false;
    this.state.set({ ...s, sending: true, error: null });
    try {
      await this.bridge.sendMessage(conversationId, message);
    } catch (reason) {
      this.failed = attempt;
      const failure = reason as Failure;
      if (this.state.get().conversationId === conversationId) {
        this.sendError = true;
        this.state.update((t) => ({ ...t, sending: false, error: failure.message }));
      }
      this.hooks.failed(failure);
      return false;
    }
    this.failed = null;
    if (this.state.get().conversationId === conversationId) {
      this.state.update((t) => ({ ...t, sending: false, draft: EMPTY_DRAFT }));
    } else {
      this.drafts.delete(conversationId);
    }
    this.hooks.sent({ conversationId, message, replyTo, after });
    return true;
  }
}
