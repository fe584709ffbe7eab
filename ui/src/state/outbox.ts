// Messages the service has accepted that the local history does not hold yet. Nothing reaches
// the history but through a sync pass, and passes can fail for a while after a send went
// through, so the page shows each such message at the end of its conversation until the synced
// message takes its place. A synced message does not carry the nonce it was sent with: it is
// recognised as the account's own, newer than the history was when the send began, with the
// same text and quote, taken in the order the messages were sent.
import type { Message, SendMessage, Uuid } from "../records";
import { Store } from "./store";

export interface Unsynced {
  conversationId: Uuid;
  nonce: Uuid;
  text: string;
  /** The quoted message, as the composer had it. */
  replyTo: Message | null;
  /** The history's newest sequence number when the send began. */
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
      const synced = messages.find(
        (m) =>
          !taken.has(m.seq) &&
          m.sender.id === selfId &&
          m.seq > u.after &&
          m.text === u.text &&
          (m.reply_to ?? null) === (u.replyTo?.seq ?? null),
      );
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
