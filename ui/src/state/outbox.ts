// The account's messages written in this page that the local history does not hold yet: those
// being sent, those the service accepted, and those that failed and wait for a retry or a
// delete. A message leaves the box the moment it is sent and shows here in its conversation, so
// that what is typed afterwards is a draft of its own that no send's outcome touches.
//
// Nothing reaches the history but through a sync pass, and passes can fail for a while after a
// send went through, so each message stays here until the synced message takes its place. A
// synced message does not carry the nonce it was sent with: it is recognised as the account's
// own, newer than the history was when that nonce was first sent (a retry of a send that
// failed, which the service may have taken after all, reuses the nonce and so counts from the
// first attempt), with the same text and quote, taken in the order the messages were sent. A
// failed send the service took after all (a time-out) leaves the same way.
import type { Message, SendMessage, Uuid } from "../records";
import { Store } from "./store";

export type OutgoingState = "sending" | "sent" | "failed";

export interface Outgoing {
  conversationId: Uuid;
  /** What is sent, and sent again by a retry (the same nonce). */
  message: SendMessage;
  /** The quoted message, as the composer had it. */
  replyTo: Message | null;
  /** The history's newest sequence number when the send of this nonce first began. */
  after: number;
  /** For a send the page that made it did not live to see fail: written no earlier than this. */
  notBefore?: number;
  state: OutgoingState;
  /** When it was written, or for one sent when the service accepted it (service clock, ms). */
  at: number;
  /** What the last attempt met, while it is worth showing. */
  error: string | null;
  /** A send an earlier page made and did not live to see fail, brought back by this one. */
  kept?: boolean;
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
  readonly state = new Store<Outgoing[]>([]);

  get(nonce: Uuid): Outgoing | undefined {
    return this.state.get().find((o) => o.message.nonce === nonce);
  }

  /** Adds a message unless one of its nonce is here already. */
  add(outgoing: Outgoing): void {
    if (this.get(outgoing.message.nonce) !== undefined) return;
    this.state.update((list) => [...list, outgoing]);
  }

  /** Changes the message of that nonce, if it is still here (a sync pass may have taken it). */
  update(nonce: Uuid, change: Partial<Pick<Outgoing, "state" | "at" | "error" | "kept">>): void {
    if (this.get(nonce) === undefined) return;
    this.state.update((list) => list.map((o) => (o.message.nonce === nonce ? { ...o, ...change } : o)));
  }

  remove(nonce: Uuid): void {
    if (this.get(nonce) === undefined) return;
    this.state.update((list) => list.filter((o) => o.message.nonce !== nonce));
  }

  /** The conversations with a failed send that is not settled yet. */
  failedIn(): Uuid[] {
    return [...new Set(this.state.get().filter((o) => o.state === "failed").map((o) => o.conversationId))];
  }

  /** The service answers again: the failed sends' texts no longer hold (they stay, not sent). */
  clearErrors(): void {
    if (!this.state.get().some((o) => o.error !== null)) return;
    this.state.update((list) => list.map((o) => (o.error === null ? o : { ...o, error: null })));
  }

  /** Drops what the conversation's newest messages (read from the history) now hold; the nonces
   *  of the failed sends among them (the service had taken them after all). */
  settle(conversationId: Uuid, messages: readonly Message[], selfId: Uuid): Uuid[] {
    const list = this.state.get();
    if (!list.some((o) => o.conversationId === conversationId)) return [];
    const taken = new Set<number>();
    const failed: Uuid[] = [];
    const kept = list.filter((o) => {
      if (o.conversationId !== conversationId) return true;
      const mark = { text: o.message.text, replyTo: o.message.reply_to ?? null, after: o.after, notBefore: o.notBefore };
      const synced = findSynced(messages, selfId, mark, taken);
      if (synced === undefined) return true;
      taken.add(synced.seq);
      if (o.state === "failed") failed.push(o.message.nonce);
      return false;
    });
    if (kept.length !== list.length) this.state.set(kept);
    return failed;
  }

  clear(): void {
    this.state.set([]);
  }
}

export interface Placed {
  /** By the sequence number of the message each follows. */
  after: Map<number, Outgoing[]>;
  end: Outgoing[];
}

/**
 * Where each message shows among the history's loaded ones: in its place, after the last one
 * written no later than it (so a send that failed stays before the answers that came since), or
 * at the end when none was written after it or it is older than all that are loaded.
 */
export function placeOutgoing(messages: readonly Message[], outgoing: readonly Outgoing[]): Placed {
  const placed: Placed = { after: new Map(), end: [] };
  const newest = messages.at(-1);
  for (const o of outgoing) {
    let i = messages.length - 1;
    while (i >= 0 && messages[i]!.created_at > o.at) i -= 1;
    const follows = messages[i];
    if (follows === undefined || follows === newest) {
      placed.end.push(o);
    } else {
      placed.after.set(follows.seq, [...(placed.after.get(follows.seq) ?? []), o]);
    }
  }
  return placed;
}
