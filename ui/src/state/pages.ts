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
