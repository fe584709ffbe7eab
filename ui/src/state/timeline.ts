// The open conversation: its messages read from the local history page by page, the quoted
// messages they refer to, and what the person does to a message (recall, hide).
import type { Bridge, Failure } from "../bridge";
import type { Message, Uuid } from "../records";
import { olderCursor, withNewestPage, withOlderPage, withoutMessage, type Loaded } from "./pages";
import { Store } from "./store";

/** Recall is offered this long after sending; the service decides in the end. */
export const RECALL_WINDOW_MS = 5 * 60 * 1000;

export interface TimelineState {
  conversationId: Uuid | null;
  messages: Message[];
  hasMore: boolean;
  /** True until the first page of the open conversation has arrived. */
  loading: boolean;
  loadingOlder: boolean;
  /** The history's `last_seq` that the newest page was read at. */
  loadedAtSeq: number;
  error: string | null;
  /** Quoted messages outside the loaded pages: the message, or null when unavailable. */
  quotes: ReadonlyMap<number, Message | null>;
}

const closed: TimelineState = {
  conversationId: null,
  messages: [],
  hasMore: false,
  loading: false,
  loadingOlder: false,
  loadedAtSeq: -1,
  error: null,
  quotes: new Map(),
};

export interface TimelineHooks {
  lastSeq(): number;
  failed(failure: Failure): void;
  /** Hiding changes previews and unread counts, which come with the directory. */
  hidden(): void;
  recalled(): void;
}

export function canRecall(message: Message, selfId: Uuid, serverNow: number, recalled: ReadonlySet<number>): boolean {
  return (
    message.sender.id === selfId &&
    !message.recalled &&
    !recalled.has(message.seq) &&
    serverNow - message.created_at < RECALL_WINDOW_MS
  );
}

export class TimelineController {
  readonly state = new Store<TimelineState>(closed);
  /** Bumped on every open, so that answers for a conversation left behind are dropped. */
  private generation = 0;
  private refreshing: Promise<void> | null = null;
  private refreshAgain = false;
  private readonly quoteRequests = new Set<number>();

  constructor(
    private readonly bridge: Bridge,
    private readonly hooks: TimelineHooks,
  ) {}

  private patch(change: Partial<TimelineState>): void {
    this.state.update((s) => ({ ...s, ...change }));
  }

  open(conversationId: Uuid): void {
    if (this.state.get().conversationId === conversationId) return;
    this.generation += 1;
    this.quoteRequests.clear();
    this.refreshing = null;
    this.refreshAgain = false;
    this.state.set({ ...closed, conversationId, loading: true, quotes: new Map() });
    void this.refresh();
  }

  close(): void {
    this.generation += 1;
    this.quoteRequests.clear();
    this.refreshing = null;
    this.state.set(closed);
  }

  /** Re-reads the newest page; a call while one runs makes one more read after it. */
  refresh(): Promise<void> {
    if (this.refreshing) {
      this.refreshAgain = true;
      return this.refreshing;
    }
    const generation = this.generation;
    const run = async () => {
      do {
        this.refreshAgain = false;
        await this.readNewest();
      } while (this.refreshAgain && generation === this.generation);
    };
    this.refreshing = run().finally(() => {
      if (this.generation === generation) this.refreshing = null;
    });
    return this.refreshing;
  }

  private async readNewest(): Promise<void> {
    const generation = this.generation;
    const id = this.state.get().conversationId;
    if (id === null) return;
    const atSeq = this.hooks.lastSeq();
    try {
      const page = await this.bridge.messages(id);
      if (generation !== this.generation) return;
      const s = this.state.get();
      const loaded = withNewestPage(s, page);
      this.patch({ ...loaded, loading: false, loadedAtSeq: atSeq, error: null });
    } catch (reason) {
      if (generation !== this.generation) return;
      this.patch({ loading: false, error: (reason as Failure).message });
      this.hooks.failed(reason as Failure);
    }
  }

  async loadOlder(): Promise<void> {
    const s = this.state.get();
    const before = olderCursor(s);
    if (s.conversationId === null || !s.hasMore || s.loadingOlder || s.loading || before === undefined) return;
    const generation = this.generation;
    this.patch({ loadingOlder: true });
    try {
      const page = await this.bridge.messages(s.conversationId, before);
      if (generation !== this.generation) return;
      const current: Loaded = this.state.get();
      this.patch({ ...withOlderPage(current, page), loadingOlder: false });
    } catch (reason) {
      if (generation !== this.generation) return;
      this.patch({ loadingOlder: false });
      this.hooks.failed(reason as Failure);
    }
  }

  /** The message a reply quotes: from the loaded pages, else asked for once. */
  quoted(seq: number): Message | null | undefined {
    const s = this.state.get();
    const inPages = s.messages.find((m) => m.seq === seq);
    if (inPages) return inPages;
    if (s.quotes.has(seq)) return s.quotes.get(seq);
    if (s.conversationId !== null && !this.quoteRequests.has(seq)) {
      this.quoteRequests.add(seq);
      const generation = this.generation;
      this.bridge.quotedMessage(s.conversationId, seq).then(
        (message) => {
          if (generation !== this.generation) return;
          this.state.update((t) => ({ ...t, quotes: new Map(t.quotes).set(seq, message) }));
        },
        (reason) => {
          if (generation !== this.generation) return;
          // Asked once per opening: a lookup that fails shows its text once, not at every render.
          this.state.update((t) => ({ ...t, quotes: new Map(t.quotes).set(seq, null) }));
          this.hooks.failed(reason as Failure);
        },
      );
    }
    return undefined;
  }

  async hide(seq: number): Promise<boolean> {
    const id = this.state.get().conversationId;
    if (id === null) return false;
    try {
      await this.bridge.hideMessage(id, seq);
    } catch (reason) {
      this.hooks.failed(reason as Failure);
      return false;
    }
    if (this.state.get().conversationId === id) {
      this.state.update((s) => {
        const quotes = new Map(s.quotes).set(seq, null);
        return { ...s, ...withoutMessage(s, seq), quotes };
      });
    }
    this.hooks.hidden();
    return true;
  }

  async recall(seq: number): Promise<boolean> {
    const id = this.state.get().conversationId;
    if (id === null) return false;
    try {
      await this.bridge.recallMessage(id, seq);
    } catch (reason) {
      this.hooks.failed(reason as Failure);
      return false;
    }
    this.hooks.recalled();
    return true;
  }
}
