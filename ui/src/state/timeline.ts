// The open conversation: its messages read from the local history page by page, the quoted
// messages they refer to, and what the person does to a message (recall, hide).
import type { Bridge, Failure } from "../bridge";
import type { Message, Uuid } from "../records";
import { olderCursor, withNewestPage, withOlderPage, withoutMessage, type Loaded } from "./pages";
import { Store } from "./store";
import { systemTimer, type Timer } from "./timer";

/** Recall is offered this long after sending; the service decides in the end. */
export const RECALL_WINDOW_MS = 5 * 60 * 1000;
/** How long a message that was shown on request stays marked. */
export const HIGHLIGHT_MS = 2000;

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
  /** The message just shown on request (from a search result or a quote), for a moment. */
  highlight: number | null;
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
  highlight: null,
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
  private older: Promise<void> | null = null;
  private highlightHandle: unknown = null;
  private readonly quoteRequests = new Set<number>();

  constructor(
    private readonly bridge: Bridge,
    private readonly hooks: TimelineHooks,
    private readonly timer: Timer = systemTimer,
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
    this.older = null;
    this.stopHighlight();
    this.state.set({ ...closed, conversationId, loading: true, quotes: new Map() });
    void this.refresh();
  }

  close(): void {
    this.generation += 1;
    this.quoteRequests.clear();
    this.refreshing = null;
    this.older = null;
    this.stopHighlight();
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

  /** Reads the next older page; a call while one is read waits for that one. */
  loadOlder(): Promise<void> {
    if (this.older) return this.older;
    const s = this.state.get();
    const before = olderCursor(s);
    if (s.conversationId === null || !s.hasMore || s.loading || before === undefined) return Promise.resolve();
    const generation = this.generation;
    const conversationId = s.conversationId;
    this.patch({ loadingOlder: true });
    const read = async () => {
      try {
        const page = await this.bridge.messages(conversationId, before);
        if (generation !== this.generation) return;
        const current: Loaded = this.state.get();
        this.patch({ ...withOlderPage(current, page), loadingOlder: false });
      } catch (reason) {
        if (generation !== this.generation) return;
        this.patch({ loadingOlder: false });
        this.hooks.failed(reason as Failure);
      }
    };
    const older = read().finally(() => {
      if (this.older === older) this.older = null;
    });
    this.older = older;
    return older;
  }

  /**
   * Brings a message of the open conversation into the loaded pages, reading older pages as far
   * as needed, and marks it for a moment. False when the history no longer shows it.
   */
  async reveal(seq: number): Promise<boolean> {
    const generation = this.generation;
    let refreshed = false;
    for (;;) {
      const s = this.state.get();
      if (generation !== this.generation || s.conversationId === null) return false;
      if (s.messages.some((m) => m.seq === seq)) break;
      const newest = s.messages[s.messages.length - 1]?.seq ?? -1;
      if (s.loading || (seq > newest && !refreshed)) {
        // Not read yet, or newer than the newest page read so far.
        refreshed = true;
        await (this.refreshing ?? this.refresh());
        continue;
      }
      const oldest = s.messages[0]?.seq;
      if (!s.hasMore || oldest === undefined || seq > oldest) return false;
      await this.loadOlder();
      if (this.state.get().messages[0]?.seq === oldest) return false; // the read failed
    }
    this.stopHighlight();
    this.patch({ highlight: seq });
    this.highlightHandle = this.timer.setTimeout(() => {
      this.highlightHandle = null;
      if (generation === this.generation) this.patch({ highlight: null });
    }, HIGHLIGHT_MS);
    return true;
  }

  private stopHighlight(): void {
    if (this.highlightHandle !== null) this.timer.clearTimeout(this.highlightHandle);
    this.highlightHandle = null;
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
