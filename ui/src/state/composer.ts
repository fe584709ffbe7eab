// What the person is writing in each conversation, and sending it. A send that failed keeps its
// nonce for the retry of the same message, so the service can tell a retry from a new message;
// each conversation keeps its own failed send, with its draft and its error, however many others
// failed since. A failure can come after the service took the message (a time-out): once that
// message is in the history the send is done, and its draft and error go, in whichever
// conversation it was.
import type { Bridge, Failure } from "../bridge";
import { utf8Length, randomUuid } from "../format/text";
import type { KeptSend } from "../kept_outcomes";
import type { Message, SendMessage, Uuid } from "../records";
import { findSynced, type Accepted } from "./outbox";
import { Store } from "./store";

export const MESSAGE_LIMIT_BYTES = 8192;
const CLOCK_SLACK_MS = 30_000;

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

export interface FailedSend {
  conversationId: Uuid;
  message: SendMessage;
  /** The history's newest sequence number when this message was first sent. */
  after: number;
  /** What the send met, shown with the draft until the draft changes or the service is back. */
  error: string | null;
  /** For a send the page that made it did not live to see fail: written no earlier than this. */
  notBefore?: number;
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
  /** Per conversation, the send that failed last there and is not settled yet. */
  private readonly failed = new Map<Uuid, FailedSend>();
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
    const f = conversationId === null ? undefined : this.failed.get(conversationId);
    const error = f !== undefined && isDraftOf(draft, f) ? f.error : null;
    this.sendError = error !== null;
    this.state.set({ conversationId, draft, sending: false, error });
  }

  reset(): void {
    this.drafts.clear();
    this.failed.clear();
    this.sendError = false;
    this.state.set({ conversationId: null, draft: EMPTY_DRAFT, sending: false, error: null });
  }

  setText(text: string): void {
    this.sendError = false;
    const open = this.state.get().conversationId;
    const f = open === null ? undefined : this.failed.get(open);
    if (f !== undefined) f.error = null;
    this.state.update((s) => ({ ...s, draft: { ...s.draft, text }, error: null }));
  }

  /** The service answers again: a failed send's text no longer holds (the draft stays to retry). */
  clearSendError(): void {
    for (const f of this.failed.values()) f.error = null;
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
    const f = this.failed.get(conversationId);
    if (f && f.message.text === text && f.message.reply_to === replyTo) return f;
    const message: SendMessage = { nonce: this.newNonce(), text };
    if (replyTo !== undefined) message.reply_to = replyTo;
    return { conversationId, message, after: this.hooks.lastSeq(), error: null };
  }

  /**
   * A send that failed while the page that made it was gone: its draft and error come back, and a
   * retry carries its nonce. A draft written since in that conversation is not overwritten.
   * `quoted` is the quoted message when it is still there.
   */
  restore(kept: KeptSend, quoted: Message | null): void {
    const message: SendMessage = { nonce: kept.message.nonce, text: kept.message.text };
    if (quoted !== null) message.reply_to = quoted.seq;
    // The service's clock may run a little apart from the estimate the send was stamped with.
    const notBefore = kept.started_at - CLOCK_SLACK_MS;
    const f: FailedSend = { conversationId: kept.conversation, message, after: 0, notBefore, error: kept.error };
    const s = this.state.get();
    const open = s.conversationId === kept.conversation;
    const draft = open ? s.draft : (this.drafts.get(kept.conversation) ?? EMPTY_DRAFT);
    if (draft.text.trim() !== "" && !isDraftOf(draft, f)) return;
    this.failed.set(kept.conversation, f);
    const restored: Draft = { text: kept.message.text, replyTo: quoted };
    if (open) {
      this.sendError = true;
      this.state.set({ ...s, draft: restored, error: kept.error });
    } else {
      this.drafts.set(kept.conversation, restored);
    }
  }

  /** The conversations with a failed send that is not settled yet. */
  unsettled(): Uuid[] {
    return [...this.failed.keys()];
  }

  /** The conversation's newest messages (read from the history): when they hold the message of
   *  the failed send, the service had taken it, so nothing is left to retry. */
  settle(conversationId: Uuid, messages: readonly Message[], selfId: Uuid): void {
    const f = this.failed.get(conversationId);
    if (f === undefined) return;
    const mark = { text: f.message.text, replyTo: f.message.reply_to ?? null, after: f.after, notBefore: f.notBefore };
    if (findSynced(messages, selfId, mark) === undefined) return;
    const s = this.state.get();
    // A retry under way settles by its own answer.
    if (s.conversationId === conversationId && s.sending) return;
    this.failed.delete(conversationId);
    const isThatSend = (d: Draft) => isDraftOf(d, f);
    if (s.conversationId === conversationId) {
      if (!isThatSend(s.draft)) return;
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
      const failure = reason as Failure;
      this.failed.set(conversationId, { ...attempt, error: failure.message });
      if (this.state.get().conversationId === conversationId) {
        this.sendError = true;
        this.state.update((t) => ({ ...t, sending: false, error: failure.message }));
      }
      this.hooks.failed(failure);
      return false;
    }
    // A failed send that was edited into this one is given up with it.
    this.failed.delete(conversationId);
    if (this.state.get().conversationId === conversationId) {
      this.state.update((t) => ({ ...t, sending: false, draft: EMPTY_DRAFT }));
    } else {
      this.drafts.delete(conversationId);
    }
    this.hooks.sent({ conversationId, message, replyTo, after });
    return true;
  }
}

/** Does the draft still hold the failed send's message? */
function isDraftOf(draft: Draft, f: FailedSend): boolean {
  return draft.text.trim() === f.message.text && (draft.replyTo?.seq ?? null) === (f.message.reply_to ?? null);
}
