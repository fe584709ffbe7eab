// Read state of the open conversation: how far the person has read, the receipt for their own
// last message, and the incoming message on screen. `read_update` runs 1700 ms after the
// previous one finished, and only while there is something to report or a receipt to watch.
import type { Bridge, Failure } from "../bridge";
import type { Conversation, Message, MessageReceipt, ReadUpdate, Uuid } from "../records";
import { Poller } from "./poller";
import { Store } from "./store";
import type { Timer } from "./timer";

export const READ_INTERVAL_MS = 1700;

export interface ReadInputs {
  conversation: Conversation;
  /** The loaded messages, oldest first. */
  messages: readonly Message[];
  selfId: Uuid;
  recalled: ReadonlySet<number>;
  /** The message list was read from the history as of the latest sync. */
  loadedCurrent: boolean;
  /** The view is scrolled to within 100 px of its end. */
  atEnd: boolean;
  /** The newest message is visible in the view. */
  newestOnScreen: boolean;
  /** The window is visible and focused and no dialog is open. */
  attentive: boolean;
  receiptsEnabled: boolean;
  connected: boolean;
  /** What this page already reported for the conversation. */
  reportedThrough: number;
  reportedViewed: number | null;
  /** The receipt last returned for the watched message. */
  receipt: MessageReceipt | null;
}

/** The message whose receipt is shown or reported, when the conversation has one. */
export function receiptSubject(input: ReadInputs): Message | null {
  if (!input.receiptsEnabled || !input.connected || input.conversation.title !== null) return null;
  const newest = input.messages[input.messages.length - 1];
  if (!newest || newest.seq !== input.conversation.preview_seq) return null;
  if (newest.recalled || input.recalled.has(newest.seq) || newest.ai_provider !== undefined) return null;
  return newest;
}

/** The update to send now, or null when there is nothing to report or to watch. */
export function decideReadUpdate(input: ReadInputs): ReadUpdate | null {
  const update: ReadUpdate = { sent: [] };
  const { conversation } = input;
  const latest = conversation.latest_seq;
  if (
    input.atEnd &&
    input.loadedCurrent &&
    input.attentive &&
    latest > conversation.read_through &&
    latest > input.reportedThrough &&
    input.messages.some((m) => m.seq === latest)
  ) {
    update.through = latest;
  }
  const subject = receiptSubject(input);
  if (subject) {
    if (subject.sender.id === input.selfId) {
      // A read receipt is final; until then the receipt is watched.
      const settled = input.receipt?.seq === subject.seq && input.receipt.status === "read";
      if (!settled) update.sent = [subject.seq];
    } else if (input.atEnd && input.newestOnScreen && input.attentive && input.reportedViewed !== subject.seq) {
      update.viewed = subject.seq;
    }
  }
  if (update.through === undefined && update.sent.length === 0 && update.viewed === undefined) return null;
  return update;
}

export interface ReceiptState {
  conversationId: Uuid | null;
  receipt: MessageReceipt | null;
}

/** What the page knows of the open conversation; the controller adds what it has reported. */
export type ViewInputs = Omit<ReadInputs, "reportedThrough" | "reportedViewed" | "receipt">;

export interface ReceiptHooks {
  /** The inputs for the open conversation, or null when none is open and ready. */
  inputs(): ViewInputs | null;
  current(epoch: number): boolean;
  failed(failure: Failure): void;
}

export class ReceiptController {
  readonly state = new Store<ReceiptState>({ conversationId: null, receipt: null });
  private readonly poller: Poller;
  private reportedThrough = 0;
  private reportedViewed: number | null = null;
  private epoch = -1;

  constructor(
    private readonly bridge: Bridge,
    timer: Timer,
    private readonly hooks: ReceiptHooks,
  ) {
    this.poller = new Poller(() => this.tick(), READ_INTERVAL_MS, timer);
  }

  begin(epoch: number): void {
    this.epoch = epoch;
    this.poller.start();
  }

  end(): void {
    this.poller.stop();
    this.switchTo(null);
  }

  switchTo(conversationId: Uuid | null): void {
    if (this.state.get().conversationId === conversationId) return;
    this.reportedThrough = 0;
    this.reportedViewed = null;
    this.state.set({ conversationId, receipt: null });
  }

  private async tick(): Promise<void> {
    const base = this.hooks.inputs();
    const conversationId = this.state.get().conversationId;
    if (!base || conversationId === null || base.conversation.id !== conversationId) return;
    const input: ReadInputs = {
      ...base,
      reportedThrough: this.reportedThrough,
      reportedViewed: this.reportedViewed,
      receipt: this.state.get().receipt,
    };
    const update = decideReadUpdate(input);
    if (!update) return;
    const epoch = this.epoch;
    let receipt: MessageReceipt | null;
    try {
      receipt = await this.bridge.readUpdate(conversationId, update);
    } catch (reason) {
      if (this.hooks.current(epoch)) this.hooks.failed(reason as Failure);
      return;
    }
    if (!this.hooks.current(epoch) || this.state.get().conversationId !== conversationId) return;
    if (update.through !== undefined) this.reportedThrough = Math.max(this.reportedThrough, update.through);
    if (update.viewed !== undefined) this.reportedViewed = update.viewed;
    const watched = update.sent[0];
    this.state.update((s) => ({ ...s, receipt: receipt && receipt.seq === watched ? receipt : s.receipt }));
  }
}
