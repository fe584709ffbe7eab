// Long lists drawn in part: only the items on screen, with some more above and below, are in
// the document; spacers stand for the rest. Heights are measured once an item is drawn and
// estimated before, so items of any height can be windowed.
import type { RefObject } from "preact";
import { useCallback, useLayoutEffect, useReducer, useRef } from "preact/hooks";

/** The height to window for when the scroller has no layout (a document without a browser). */
export const UNLAID_VIEWPORT_PX = 800;
/** How many items the view may be widened by to keep the focused one drawn. */
const KEEP_REACH = 60;

/** The tops of the items, with the end of the last one as the last entry. */
export function offsetsOf<K>(keys: readonly K[], height: (key: K) => number): Float64Array {
  const offsets = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) offsets[i + 1] = offsets[i]! + height(keys[i]!);
  return offsets;
}

/** The index of the item that covers `y` (clamped to the items there are). */
export function indexAt(offsets: Float64Array, y: number): number {
  const count = offsets.length - 1;
  let low = 0;
  let high = count - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (offsets[mid]! <= y) low = mid;
    else high = mid - 1;
  }
  return Math.max(0, low);
}

export interface Range {
  start: number;
  end: number;
}

/** The items that meet the span from `top` down `height` pixels, widened by `overscan` each way. */
export function rangeFor(offsets: Float64Array, top: number, height: number, overscan: number): Range {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const start = indexAt(offsets, Math.max(0, top - overscan));
  const end = Math.min(count, indexAt(offsets, top + height + overscan) + 1);
  return { start, end };
}

/**
 * Where the view is held: at the end (new items and growing ones keep the end in view), at an
 * item (its top `delta` pixels above the view's top, whatever is added or measured above it),
 * or at a pixel offset (a list that reorders, where no item is a landmark).
 */
type Hold<K> = { kind: "end" } | { kind: "item"; key: K; delta: number } | { kind: "pixels" };

export interface WindowOptions<K> {
  keys: readonly K[];
  /** A new value starts over: heights are forgotten and the hold goes back to its first kind. */
  identity: unknown;
  estimate: number;
  /** Pixels drawn beyond each edge of the view. */
  overscan: number;
  /** "end": a timeline that opens at its newest item and keeps items where they are when more
   *  come above; "pixels": a list that keeps its scroll offset. */
  hold: "end" | "pixels";
  /** How close to the end counts as at the end. */
  endSlack?: number;
  /** An item kept in the document wherever the view is (the one with the keyboard focus). */
  keep?: K | null;
}

export interface Windowed<K> {
  range: Range;
  /** The heights the spacers before and after the drawn items stand for. */
  before: number;
  after: number;
  /** On the spacer before the items: where the items begin within the scroller. */
  spacer: RefObject<HTMLElement>;
  /** For the scroller's scroll event. */
  onScroll(): void;
  /** Keeps the end in view from now on (also when called while rendering). */
  toEnd(): void;
  atEnd(): boolean;
  /** Brings an item into view and draws it; "center" puts it in the middle of the view. */
  reveal(key: K, block: "center" | "nearest"): void;
  /** Measures the drawn items again (their size changed without a render). */
  remeasure(): void;
}

/** The drawn items carry their index among `keys` in this attribute. */
export const INDEX_ATTRIBUTE = "data-window-index";

interface Inner<K> {
  identity: unknown;
  heights: Map<K, number>;
  hold: Hold<K>;
  keys: readonly K[];
  offsets: Float64Array;
  range: Range;
  /** The scroll offset last seen or set, to tell a scroll of the reader's own. */
  scrollTop: number;
  /** Where item 0 begins in the scroller's content. */
  origin: number;
}

export function useWindowed<K>(scroller: { current: HTMLElement | null }, options: WindowOptions<K>): Windowed<K> {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const spacer = useRef<HTMLElement>(null);
  const initialHold = (): Hold<K> => (options.hold === "end" ? { kind: "end" } : { kind: "pixels" });
  const inner = useRef<Inner<K> | null>(null);
  if (inner.current === null || inner.current.identity !== options.identity) {
    inner.current = {
      identity: options.identity,
      heights: new Map(),
      hold: initialHold(),
      keys: [],
      offsets: new Float64Array(1),
      range: { start: 0, end: 0 },
      scrollTop: scroller.current?.scrollTop ?? 0,
      origin: inner.current?.origin ?? 0,
    };
  }
  const state = inner.current;
  const slack = options.endSlack ?? 1;
  const height = (key: K) => state.heights.get(key) ?? options.estimate;
  const viewport = () => scroller.current?.clientHeight || UNLAID_VIEWPORT_PX;

  /** Where the view's top is wanted, in the items' own coordinates. */
  function wantedTop(offsets: Float64Array, keys: readonly K[]): number {
    const total = offsets[offsets.length - 1]!;
    const hold = state.hold;
    if (hold.kind === "end") return Math.max(0, total - viewport());
    if (hold.kind === "item") {
      const index = keys.indexOf(hold.key);
      if (index >= 0) return offsets[index]! - hold.delta;
    }
    return (scroller.current?.scrollTop ?? state.scrollTop) - state.origin;
  }

  /** Holds the view at the item at its top, as the layout of `offsets` places it. */
  function holdAt(top: number): void {
    if (options.hold !== "end") return;
    const index = indexAt(state.offsets, top);
    const key = state.keys[index];
    if (key === undefined) return;
    state.hold = { kind: "item", key, delta: state.offsets[index]! - top };
  }

  function rangeWith(offsets: Float64Array, keys: readonly K[]): Range {
    const range = rangeFor(offsets, wantedTop(offsets, keys), viewport(), options.overscan);
    const kept = options.keep === undefined || options.keep === null ? -1 : keys.indexOf(options.keep);
    // The drawn items stay one run: a kept item not far from the view widens it; one far
    // away is let go (a reader who scrolled that far with the focus on it has moved on).
    if (kept >= 0 && kept < range.start && range.start - kept <= KEEP_REACH) return { start: kept, end: range.end };
    if (kept >= range.end && kept - range.end < KEEP_REACH) return { start: range.start, end: kept + 1 };
    return range;
  }

  // The layout as this render sees it.
  const keys = options.keys;
  const offsets = offsetsOf(keys, height);
  state.keys = keys;
  state.offsets = offsets;
  const range = rangeWith(offsets, keys);
  state.range = range;

  /** Reads the drawn items' heights; true when one changed. */
  const measure = useCallback((): boolean => {
    const first = spacer.current;
    const el = scroller.current;
    if (!first || !el) return false;
    const s = inner.current!;
    let changed = false;
    for (let node = first.nextElementSibling; node; node = node.nextElementSibling) {
      const index = node.getAttribute(INDEX_ATTRIBUTE);
      if (index === null) break;
      const key = s.keys[Number(index)];
      const h = (node as HTMLElement).offsetHeight;
      // No layout (a document without a browser): the estimate stands.
      if (key === undefined || h <= 0) continue;
      if (s.heights.get(key) !== h) {
        s.heights.set(key, h);
        changed = true;
      }
    }
    const box = el.getBoundingClientRect();
    const origin = first.getBoundingClientRect().top - box.top + el.scrollTop;
    if (box.height > 0 && Math.abs(origin - s.origin) > 0.5) {
      s.origin = origin;
      changed = true;
    }
    return changed;
  }, [scroller]);

  // After each render: measure what was drawn, put the view where it is held, and draw again
  // when that shows other items.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const s = inner.current!;
    // A scroll of the reader's own since the last look, not yet told by its event.
    if (Math.abs(el.scrollTop - s.scrollTop) > 1 && s.hold.kind !== "end") holdAt(el.scrollTop - s.origin);
    measure();
    place();
  });

  /** Sets the scroll offset the hold asks for; draws again when other items come into view. */
  function place(): void {
    const el = scroller.current;
    if (!el) return;
    const s = inner.current!;
    const fresh = offsetsOf(s.keys, height);
    s.offsets = fresh;
    if (s.hold.kind !== "pixels") {
      const top = s.hold.kind === "end" ? el.scrollHeight : s.origin + wantedTop(fresh, s.keys);
      if (Math.abs(el.scrollTop - top) > 0.5) el.scrollTop = top;
    }
    s.scrollTop = el.scrollTop;
    const next = rangeWith(fresh, s.keys);
    if (next.start !== s.range.start || next.end !== s.range.end) redraw(0);
  }

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const s = inner.current!;
    const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (s.hold.kind === "end") {
      // A reader at the end stays there until they scroll up themselves: an item that grows
      // between a scroll to the end and that scroll's event does not take them from it.
      if (el.scrollTop < s.scrollTop - 1 && fromEnd > slack) holdAt(el.scrollTop - s.origin);
    } else if (options.hold === "end" && fromEnd <= slack) {
      s.hold = { kind: "end" };
    } else {
      holdAt(el.scrollTop - s.origin);
    }
    s.scrollTop = el.scrollTop;
    const next = rangeWith(s.offsets, s.keys);
    if (next.start !== s.range.start || next.end !== s.range.end) redraw(0);
  };

  const remeasure = () => {
    if (measure()) place();
    else if (inner.current!.hold.kind === "end") place();
  };

  return {
    range,
    before: offsets[range.start]!,
    after: offsets[offsets.length - 1]! - offsets[range.end]!,
    spacer,
    onScroll,
    toEnd() {
      if (state.hold.kind === "end") return;
      state.hold = { kind: "end" };
      redraw(0);
    },
    atEnd: () => state.hold.kind === "end",
    reveal(key, block) {
      const index = state.keys.indexOf(key);
      if (index < 0) return;
      const top = state.offsets[index]!;
      const h = height(key);
      const view = viewport();
      const current = wantedTop(state.offsets, state.keys);
      let delta: number;
      if (block === "center") delta = (view - h) / 2;
      else if (top < current) delta = 0;
      else if (top + h > current + view) delta = view - h;
      else delta = top - current;
      if (options.hold === "end") state.hold = { kind: "item", key, delta };
      else {
        const el = scroller.current;
        if (el) el.scrollTop = state.origin + top - delta;
        state.scrollTop = el?.scrollTop ?? state.scrollTop;
      }
      redraw(0);
    },
    remeasure,
  };
}
