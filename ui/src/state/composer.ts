// What the person is writing in each conversation, and sending it. A message leaves the box the
// moment it is sent and goes into the outbox (outbox.ts), shown in its conversation as being
// sent, then as sent or as not sent with its retry; the box is free for the next message at
// once, and no send's outcome touches what is typed after it. A retry of a failed send carries
// its nonce, so the service can tell a retry from a new message.
import type { Bridge, Failure } from "../bridge";
import { utf8Length, randomUuid } from "../format/text";
import type { KeptSend } from "../kept_outcomes";
import type { Message, SendMessage, Uuid } from "../records";
import type { Outbox, Outgoing } from "./outbox";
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
  /** What stops the draft from being sent (its length). */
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

export interface ComposerHooks {
  /** The history's newest sequence number: a message sent now is synced later with a larger one. */
  lastSeq(): number;
  /** Now, on the service's clock. */
  now(): number;
  /** A message is sent: the person has gone on from what came before. */
  sending?(): void;
  sent(outgoing: Outgoing): void;
  failed(failure: Failure): void;
}

const EMPTY_DRAFT: Draft = { text: "", replyTo: null };

export class Composer {
  readonly state = new Store<ComposerState>({ conversationId: null, draft: EMPTY_DRAFT, error: null });
  private readonly drafts = new Map<Uuid, Draft>();

  constructor(
    private readonly bridge: Bridge,
    private readonly outbox: Outbox,
    private readonly hooks: ComposerHooks,
    private readonly newNonce: () => string = randomUuid,
  ) {}

  /** Shows the draft kept for the conversation that is opened. */
  switchTo(conversationId: Uuid | null): void {
    const s = this.state.get();
    if (s.conversationId === conversationId) return;
    if (s.conversationId !== null) this.drafts.set(s.conversationId, s.draft);
    const draft = conversationId === null ? EMPTY_DRAFT : (this.drafts.get(conversationId) ?? EMPTY_DRAFT);
    this.state.set({ conversationId, draft, error: null });
  }

  reset(): void {
    this.drafts.clear();
    this.state.set({ conversationId: null, draft: EMPTY_DRAFT, error: null });
  }

  setText(text: string): void {
    this.state.update((s) => ({ ...s, draft: { ...s.draft, text }, error: null }));
  }

  quote(message: Message | null): void {
    this.state.update((s) => ({ ...s, draft: { ...s.draft, replyTo: message } }));
  }

  /**
   * A send that failed and was neither sent nor deleted since (kept in the account's profile, or
   * by the back end for a page that was gone when it failed): it comes back into its
   * conversation as not sent, and a retry carries its nonce. `quoted` is the quoted message when
   * it is still there; `kept` marks one an earlier page of this window made and did not live to
   * see fail.
   */
  restore(kept: KeptSend, quoted: Message | null, brought: boolean): void {
    const message: SendMessage = { nonce: kept.message.nonce, text: kept.message.text };
    if (quoted !== null) message.reply_to = quoted.seq;
    // The service's clock may run a little apart from the estimate the send was stamped with.
    const notBefore = kept.started_at - CLOCK_SLACK_MS;
    this.outbox.add({
      conversationId: kept.conversation,
      message,
      replyTo: quoted,
      after: 0,
      notBefore,
      state: "failed",
      at: kept.started_at,
      error: kept.error,
      kept: brought,
    });
  }

  /** Sends the draft: it leaves the box at once and shows in the outbox until it settles. */
  async send(): Promise<boolean> {
    const s = this.state.get();
    if (s.conversationId === null) return false;
    const check = checkDraft(s.draft.text);
    if (!check.ok) {
      if (check.reason === "too_long") this.state.set({ ...s, error: "Messages can be up to 8192 bytes." });
      return false;
    }
    const replyTo = s.draft.replyTo;
    const message: SendMessage = { nonce: this.newNonce(), text: check.text };
    if (replyTo !== null) message.reply_to = replyTo.seq;
    const outgoing: Outgoing = {
      conversationId: s.conversationId,
      message,
      replyTo,
      after: this.hooks.lastSeq(),
      state: "sending",
      at: this.hooks.now(),
      error: null,
    };
    this.state.set({ ...s, draft: EMPTY_DRAFT, error: null });
    this.outbox.add(outgoing);
    this.hooks.sending?.();
    return this.deliver(outgoing);
  }

  /** Sends a failed message again, as the same message (its nonce). */
  async retry(nonce: Uuid): Promise<boolean> {
    const outgoing = this.outbox.get(nonce);
    if (outgoing === undefined || outgoing.state !== "failed") return false;
    this.outbox.update(nonce, { state: "sending", error: null, kept: false });
    return this.deliver(outgoing);
  }

  /** Gives a failed message up: it was never sent, and it goes, from the profile too. */
  discard(nonce: Uuid): void {
    if (this.outbox.get(nonce)?.state !== "failed") return;
    this.outbox.remove(nonce);
    this.forget(nonce);
  }

  /** The profile keeps a failed send until it goes; a failure to forget it shows it again later. */
  forget(nonce: Uuid): void {
    void this.bridge.discardUnsent(nonce).catch(() => {});
  }

  private async deliver(outgoing: Outgoing): Promise<boolean> {
    const nonce = outgoing.message.nonce;
    try {
      await this.bridge.sendMessage(outgoing.conversationId, outgoing.message);
    } catch (reason) {
      const failure = reason as Failure;
      this.outbox.update(nonce, { state: "failed", error: failure.message });
      this.hooks.failed(failure);
      return false;
    }
    this.outbox.update(nonce, { state: "sent", at: this.hooks.now() });
    this.hooks.sent(outgoing);
    return true;
  }
}
