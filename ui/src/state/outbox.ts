// Messages the service has accepted that the local history does not hold yet. Nothing reaches
// the history but through a sync pass, and passes can fail for a while after a send went
// through, so the page shows each such message at the end of its conversation until the synced
// message takes its place. A synced message does not carry the nonce it was sent with: it is
// recognised as the account's own, newer than the history was when that nonce was first sent
// (a retry of a send that failed, which the service may have taken after all, reuses the nonce
// and so counts from the first attempt), with the same text and quote, taken in the order the
// messages were sent.
import type { Message, SendMessage, Uuid } from "../records";
import { Store } from "./store";

export interface Unsynced {
  conversationId: Uuid;
  nonce: Uuid;
  text: string;
  /** The quoted message, as the composer had it. */
  replyTo: Message | null;
  /** The history's newest sequence number when the send of this nonce first began. */
  after: number;
  /** When the service accepted it, on the service's clock. */
  sentAt: number;
}

export interface Accepted {
  conversationId: Uuid;
  message: SendMessage;
  replyTo: Message | null;
  after: number;
}

/** What a synced message is recognised by: the text and quote of a send, and where it began. */
export interface SendMark {
  text: string;
  replyTo: number | null;
  after: number;
  /** Written no earlier than this (service clock): for a send whose `after` the page never saw. */
  notBefore?: number;
}

/** The account's own message in `messages` that stands for `sent`, skipping those in `taken`. */
export function findSynced(
  messages: readonly Message[],
  selfId: Uuid,
  sent: SendMark,
  taken: ReadonlySet<number> = new Set(),
): Message | undefined {
  return messages.find(
    (m) =>
      !taken.has(m.seq) &&
      m.sender.id === selfId &&
      m.seq > sent.after &&
      m.created_at >= (sent.notBefore ?? -Infinity) &&
      m.text === sent.text &&
      (m.reply_to ?? null) === sent.replyTo,
  );
}

export class Outbox {
  readonly state = new Store<Unsynced[]>([]);

  add(accepted: Accepted, sentAt: number): void {
    const { conversationId, message, replyTo, after } = accepted;
    this.state.update((list) => [...list, { conversationId, nonce: message.nonce, text: message.text, replyTo, after, sentAt }]);
  }

  /** Drops what the conversation's newest messages (read from the history) now hold. */
  settle(conversationId: Uuid, messages: readonly Message[], selfId: Uuid): void {
    const list = this.state.get();
    if (!list.some((u) => u.conversationId === conversationId)) return;
    const taken = new Set<number>();
    const kept = list.filter((u) => {
      if (u.conversationId !== conversationId) return true;
      const synced = findSynced(messages, selfId, { text: u.text, replyTo: u.replyTo?.seq ?? null, after: u.after }, taken);
      if (synced === undefined) return true;
      taken.add(synced.seq);
      return false;
    });
    if (kept.length !== list.length) this.state.set(kept);
  }

  clear(): void {
    this.state.set([]);
  }
}
