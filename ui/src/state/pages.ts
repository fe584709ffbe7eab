// Putting pages of a conversation's history together. The history answers newest first in
// (created_at, seq) order; the timeline keeps its messages oldest first in the same order.
import type { Message, Page } from "../records";

export function compareMessages(a: Message, b: Message): number {
  return a.created_at - b.created_at || a.seq - b.seq;
}

export interface Loaded {
  messages: Message[];
  hasMore: boolean;
}

function sorted(messages: Iterable<Message>): Message[] {
  return [...messages].sort(compareMessages);
}

/** A run of loaded messages that may stop short of the newest: a page read around a message
 *  far back, and what the reader scrolled to from there. */
export interface Span extends Loaded {
  /** Newer messages than the last loaded follow in the history. */
  hasNewer: boolean;
}

/** The cursor for the next older page: the oldest message loaded so far. */
export function olderCursor(loaded: Loaded): number | undefined {
  return loaded.messages[0]?.seq;
}

/** Adds a page of older messages below what is loaded. */
export function withOlderPage(loaded: Loaded, page: Page): Loaded {
  // The page read before the oldest loaded message goes in front as it is, without the loaded
  // messages (thousands, after a long scroll back) being sorted again.
  const oldest = loaded.messages[0];
  const items = sorted(page.items);
  const last = items[items.length - 1];
  if (oldest === undefined || last === undefined || compareMessages(last, oldest) < 0) {
    return { messages: [...items, ...loaded.messages], hasMore: page.has_more };
  }
  const bySeq = new Map(loaded.messages.map((m) => [m.seq, m]));
  for (const m of page.items) if (!bySeq.has(m.seq)) bySeq.set(m.seq, m);
  return { messages: sorted(bySeq.values()), hasMore: page.has_more };
}

/** The cursor for the next newer page: the newest message loaded so far. */
export function newerCursor(loaded: Loaded): number | undefined {
  return loaded.messages[loaded.messages.length - 1]?.seq;
}

/** Adds a page of newer messages (read oldest first after the newest loaded) above what is loaded. */
export function withNewerPage(span: Span, page: Page): Span {
  const newest = span.messages[span.messages.length - 1];
  const fresh = sorted(page.items).filter((m) => newest === undefined || compareMessages(m, newest) > 0);
  return { messages: [...span.messages, ...fresh], hasMore: span.hasMore, hasNewer: page.has_more };
}

/**
 * The pages around one message, read apart from what is loaded: the page before it, the message
 * and the page after it. When what is loaded meets them (a message not far back), the two
 * become one run; otherwise the run read replaces what was loaded.
 */
export function aroundMessage(span: Span, older: Page, target: Message, newer: Page): Span {
  const read = [...sorted(older.items), target, ...sorted(newer.items)];
  const alone: Span = { messages: read, hasMore: older.has_more, hasNewer: newer.has_more };
  const known = new Set(span.messages.map((m) => m.seq));
  const first = span.messages[0];
  const last = span.messages[span.messages.length - 1];
  if (first === undefined || last === undefined || !read.some((m) => known.has(m.seq))) return alone;
  const bySeq = new Map(span.messages.map((m) => [m.seq, m]));
  for (const m of read) if (!bySeq.has(m.seq)) bySeq.set(m.seq, m);
  return {
    messages: sorted(bySeq.values()),
    hasMore: compareMessages(read[0]!, first) <= 0 ? older.has_more : span.hasMore,
    hasNewer: compareMessages(read[read.length - 1]!, last) >= 0 ? newer.has_more : span.hasNewer,
  };
}

/**
 * Lets go of the messages furthest from where the reader is going once more than `limit` are
 * loaded: reading older pages drops the newest, reading newer ones the oldest. What is dropped
 * is read again when the reader comes back to it.
 */
export function keptWithin(span: Span, limit: number, keep: "older" | "newer"): Span {
  const extra = span.messages.length - limit;
  if (extra <= 0) return span;
  return keep === "older"
    ? { messages: span.messages.slice(0, limit), hasMore: span.hasMore, hasNewer: true }
    : { messages: span.messages.slice(extra), hasMore: true, hasNewer: span.hasNewer };
}

/**
 * Lays a fresh newest page over what is loaded. Within the span the page covers it is the
 * truth (a message missing there was hidden); older loaded pages stay. When the page does not
 * reach what is loaded and more lies between, the older part is dropped rather than shown
 * with a hole in it.
 */
export function withNewestPage(loaded: Loaded, page: Page): Loaded {
  const known = new Map(loaded.messages.map((m) => [m.seq, m]));
  // A message read again as it was stays the same object, so that what shows it is not drawn again.
  const fresh = sorted(page.items.map((m) => {
    const old = known.get(m.seq);
    return old !== undefined && sameRecord(old, m) ? old : m;
  }));
  const oldestFresh = fresh[0];
  if (oldestFresh === undefined) return { messages: [], hasMore: false };
  const touches = fresh.some((m) => known.has(m.seq));
  if (page.has_more && !touches) return { messages: fresh, hasMore: true };
  const older = page.has_more ? loaded.messages.filter((m) => compareMessages(m, oldestFresh) < 0) : [];
  const messages = [...older, ...fresh];
  const hasMore = page.has_more && loaded.hasMore;
  const unchanged = messages.length === loaded.messages.length && messages.every((m, i) => m === loaded.messages[i]);
  return { messages: unchanged ? loaded.messages : messages, hasMore };
}

/** Two readings of one record that say the same (records are plain JSON). */
function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => sameRecord((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function withoutMessage(loaded: Loaded, seq: number): Loaded {
  return { ...loaded, messages: loaded.messages.filter((m) => m.seq !== seq) };
}
