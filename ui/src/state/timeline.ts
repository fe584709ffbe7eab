// The open conversation: its messages read from the local history page by page, the quoted
// messages they refer to, and what the person does to a message (recall, hide).
import type { Bridge, Failure } from "../bridge";
import type { Message, Page, Uuid } from "../records";
import {
  aroundMessage,
  compareMessages,
  keptWithin,
  newerCursor,
  olderCursor,
  withNewerPage,
  withNewestPage,
  withOlderPage,
  withoutMessage,
} from "./pages";
import { Store } from "./store";
import { systemTimer, type Timer } from "./timer";

/** Recall is offered this long after sending; the service decides in the end. */
export const RECALL_WINDOW_MS = 5 * 60 * 1000;
/** How long a message that was shown on request stays marked. */
export const HIGHLIGHT_MS = 2000;
/** At most this many messages stay loaded: ten pages. A reader who scrolls further one way lets
 *  go of the far end, which is read again on the way back. */
export const KEPT_MESSAGES = 600;

export interface TimelineState {
  conversationId: Uuid | null;
  messages: Message[];
  hasMore: boolean;
  /** Newer messages than the loaded ones follow: the reader is far back (a jump to a quote or a
   *  search result, or a long scroll up), and the newest page is read on the way back. */
  hasNewer: boolean;
  /** True until the first page of the open conversation has arrived. */
  loading: boolean;
  loadingOlder: boolean;
  loadingNewer: boolean;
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
  hasNewer: false,
  loading: false,
  loadingOlder: false,
  loadingNewer: false,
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
  private newer: Promise<void> | null = null;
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
    this.newer = null;
    this.stopHighlight();
    this.state.set({ ...closed, conversationId, loading: true, quotes: new Map() });
    void this.refresh();
  }

  close(): void {
    this.generation += 1;
    this.quoteRequests.clear();
    this.refreshing = null;
    this.older = null;
    this.newer = null;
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
      // Far back, the newest page is not laid over what the reader is reading; they meet it on
      // the way back (or go to it at once with latest()).
      if (s.hasNewer) return;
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
    return this.readBeside("older");
  }

  /** Reads the next newer page of a run that stops short of the newest; a call while one is
   *  read waits for that one. */
  loadNewer(): Promise<void> {
    return this.readBeside("newer");
  }

  private readBeside(side: "older" | "newer"): Promise<void> {
    const running = side === "older" ? this.older : this.newer;
    if (running) return running;
    const s = this.state.get();
    const cursor = side === "older" ? olderCursor(s) : newerCursor(s);
    const more = side === "older" ? s.hasMore : s.hasNewer;
    if (s.conversationId === null || !more || s.loading || cursor === undefined) return Promise.resolve();
    const generation = this.generation;
    const conversationId = s.conversationId;
    const atSeq = this.hooks.lastSeq();
    const flag = side === "older" ? "loadingOlder" : "loadingNewer";
    this.patch({ [flag]: true });
    const read = async () => {
      try {
        const page =
          side === "older"
            ? await this.bridge.messages(conversationId, cursor)
            : await this.bridge.messagesAfter(conversationId, cursor);
        if (generation !== this.generation) return;
        const current = this.state.get();
        const joined =
          side === "older" ? { ...withOlderPage(current, page), hasNewer: current.hasNewer } : withNewerPage(current, page);
        const span = keptWithin(joined, KEPT_MESSAGES, side);
        // Once the newest are let go the polls' newest page no longer counts as read here, and
        // once they are read again it does.
        const loadedAtSeq = span.hasNewer ? -1 : current.hasNewer ? atSeq : current.loadedAtSeq;
        this.patch({ ...span, loadedAtSeq, [flag]: false });
      } catch (reason) {
        if (generation !== this.generation) return;
        this.patch({ [flag]: false });
        this.hooks.failed(reason as Failure);
      }
    };
    const done = read().finally(() => {
      if (side === "older" && this.older === done) this.older = null;
      if (side === "newer" && this.newer === done) this.newer = null;
    });
    if (side === "older") this.older = done;
    else this.newer = done;
    return done;
  }

  /** Goes back to the newest page from far back (a message sent, "Newest messages"). */
  latest(): Promise<void> {
    const s = this.state.get();
    if (s.conversationId === null || !s.hasNewer) return this.refreshing ?? Promise.resolve();
    this.startSpan();
    this.patch({ messages: [], hasMore: false, hasNewer: false, loading: true, loadingOlder: false, loadingNewer: false, loadedAtSeq: -1 });
    return this.refresh();
  }

  /** Answers read for the run being replaced are dropped; the conversation stays open. */
  private startSpan(): void {
    this.generation += 1;
    this.refreshing = null;
    this.refreshAgain = false;
    this.older = null;
    this.newer = null;
  }

  /**
   * Brings a message of the open conversation into the loaded pages and marks it for a moment.
   * One far back is read with the pages around it, in a bounded number of reads whatever the
   * distance. False when the history no longer shows it.
   */
  async reveal(seq: number): Promise<boolean> {
    let generation = this.generation;
    const loaded = () => this.state.get().messages.some((m) => m.seq === seq);
    let s = this.state.get();
    if (s.conversationId === null) return false;
    const newest = s.messages[s.messages.length - 1]?.seq ?? -1;
    if (!loaded() && (s.loading || (!s.hasNewer && seq > newest))) {
      // Not read yet, or newer than the newest page read so far.
      await (this.refreshing ?? this.refresh());
    }
    s = this.state.get();
    if (generation !== this.generation || s.conversationId === null) return false;
    if (!loaded()) {
      const conversationId = s.conversationId;
      const atSeq = this.hooks.lastSeq();
      let around: [Message | null, Page, Page];
      try {
        around = await Promise.all([
          this.bridge.quotedMessage(conversationId, seq),
          this.bridge.messages(conversationId, seq),
          this.bridge.messagesAfter(conversationId, seq),
        ]);
      } catch (reason) {
        if (generation === this.generation) this.hooks.failed(reason as Failure);
        return false;
      }
      if (generation !== this.generation) return false;
      const [target, older, newer] = around;
      if (target === null) return false;
      const current = this.state.get();
      const first = current.messages[0];
      const keep = first === undefined || compareMessages(target, first) < 0 ? "older" : "newer";
      const span = keptWithin(aroundMessage(current, older, target, newer), KEPT_MESSAGES, keep);
      // What was being read for the run before no longer fits the one now loaded.
      this.startSpan();
      generation = this.generation;
      this.patch({
        ...span,
        loading: false,
        loadingOlder: false,
        loadingNewer: false,
        error: null,
        loadedAtSeq: span.hasNewer ? -1 : current.hasNewer ? atSeq : current.loadedAtSeq,
      });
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
