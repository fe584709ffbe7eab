// Long lists drawn in part: only the items on screen, with some more above and below, are in
// the document; spacers stand for the rest. Heights are measured once an item is drawn and
// estimated before, so items of any height can be windowed.
import type { RefObject } from "preact";
import { useLayoutEffect, useReducer, useRef } from "preact/hooks";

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
  /** False while the last item is not the list's newest (a timeline read far back): a reader
   *  who scrolls to the end is then held at an item, so that what is added there does not
   *  carry them on. */
  endIsNewest?: boolean;
  /** An item kept in the document while the view is not far from it (the one with the
   *  keyboard focus, so that a little scrolling does not take the focus away). */
  keep?: K | null;
}

/** The drawn items carry their index among `keys` in this attribute. */
export const INDEX_ATTRIBUTE = "data-window-index";

interface Inner<K> {
  identity: unknown;
  options: WindowOptions<K>;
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

/** The window over one scroller; its methods stay the same object across renders. */
class ScrollWindow<K> {
  readonly spacer: RefObject<HTMLElement> = { current: null };
  state!: Inner<K>;
  range: Range = { start: 0, end: 0 };
  before = 0;
  after = 0;

  constructor(
    private readonly scroller: { current: HTMLElement | null },
    private readonly redraw: () => void,
  ) {}

  /** Takes this render's options and lays the items out. */
  render(options: WindowOptions<K>): void {
    const old = this.state as Inner<K> | undefined;
    if (!old || old.identity !== options.identity) {
      this.state = {
        identity: options.identity,
        options,
        heights: new Map(),
        hold: options.hold === "end" ? { kind: "end" } : { kind: "pixels" },
        keys: [],
        offsets: new Float64Array(1),
        range: { start: 0, end: 0 },
        scrollTop: this.scroller.current?.scrollTop ?? 0,
        origin: old?.origin ?? 0,
      };
    }
    const s = this.state;
    s.options = options;
    s.keys = options.keys;
    s.offsets = this.layout();
    s.range = this.rangeNow();
    this.range = s.range;
    this.before = s.offsets[s.range.start]!;
    this.after = s.offsets[s.offsets.length - 1]! - s.offsets[s.range.end]!;
  }

  private height(key: K): number {
    return this.state.heights.get(key) ?? this.state.options.estimate;
  }

  private layout(): Float64Array {
    return offsetsOf(this.state.keys, (key) => this.height(key));
  }

  private viewport(): number {
    return this.scroller.current?.clientHeight || UNLAID_VIEWPORT_PX;
  }

  /** Where the view's top is wanted, in the items' own coordinates. */
  private wantedTop(): number {
    const s = this.state;
    const total = s.offsets[s.offsets.length - 1]!;
    const hold = s.hold;
    if (hold.kind === "end") return Math.max(0, total - this.viewport());
    if (hold.kind === "item") {
      const index = s.keys.indexOf(hold.key);
      if (index >= 0) return s.offsets[index]! - hold.delta;
    }
    return (this.scroller.current?.scrollTop ?? s.scrollTop) - s.origin;
  }

  private rangeNow(): Range {
    const s = this.state;
    const range = rangeFor(s.offsets, this.wantedTop(), this.viewport(), s.options.overscan);
    const keep = s.options.keep;
    const kept = keep === undefined || keep === null ? -1 : s.keys.indexOf(keep);
    // The drawn items stay one run: a kept item not far from the view widens it; one far
    // away is let go (a reader who scrolled that far with the focus on it has moved on).
    if (kept >= 0 && kept < range.start && range.start - kept <= KEEP_REACH) return { start: kept, end: range.end };
    if (kept >= range.end && kept - range.end < KEEP_REACH) return { start: range.start, end: kept + 1 };
    return range;
  }

  /** Holds the view at the item at its top (a timeline; a list keeps its pixel offset). */
  private holdAt(top: number): void {
    const s = this.state;
    if (s.options.hold !== "end") return;
    const index = indexAt(s.offsets, top);
    const key = s.keys[index];
    if (key === undefined) return;
    s.hold = { kind: "item", key, delta: s.offsets[index]! - top };
  }

  /** Reads the drawn items' heights and where they begin; true when one changed. */
  private measure(): boolean {
    const first = this.spacer.current;
    const el = this.scroller.current;
    if (!first || !el) return false;
    const s = this.state;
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
    if (changed) s.offsets = this.layout();
    return changed;
  }

  /** After a render: measure what was drawn, put the view where it is held, draw again when
   *  that shows other items. */
  committed(): void {
    const el = this.scroller.current;
    if (!el) return;
    // A scroll of the reader's own since the last look, not yet told by its event.
    if (Math.abs(el.scrollTop - this.state.scrollTop) > 1) this.follow(el);
    this.measure();
    this.place();
  }

  /** Sets the scroll offset the hold asks for; draws again when other items come into view. */
  private place(): void {
    const el = this.scroller.current;
    if (!el) return;
    const s = this.state;
    if (s.hold.kind !== "pixels") {
      const top = s.hold.kind === "end" ? Math.max(0, el.scrollHeight - el.clientHeight) : s.origin + this.wantedTop();
      if (Math.abs(el.scrollTop - top) > 0.5) el.scrollTop = top;
    }
    s.scrollTop = el.scrollTop;
    this.redrawIfMoved();
  }

  private redrawIfMoved(): void {
    const s = this.state;
    const next = this.rangeNow();
    if (next.start !== s.range.start || next.end !== s.range.end) this.redraw();
  }

  /** For the scroller's scroll event. */
  readonly onScroll = (): void => {
    const el = this.scroller.current;
    if (!el) return;
    this.follow(el);
    this.redrawIfMoved();
  };

  /** Holds the view where the reader scrolled it. */
  private follow(el: HTMLElement): void {
    const s = this.state;
    const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
    const slack = s.options.endSlack ?? 1;
    if (s.hold.kind === "end") {
      // A reader at the end stays there until they scroll up themselves: an item that grows
      // between a scroll to the end and that scroll's event does not take them from it.
      if (el.scrollTop < s.scrollTop - 1 && fromEnd > slack) this.holdAt(el.scrollTop - s.origin);
    } else if (s.options.hold === "end" && s.options.endIsNewest !== false && fromEnd <= slack) {
      s.hold = { kind: "end" };
    } else {
      this.holdAt(el.scrollTop - s.origin);
    }
    s.scrollTop = el.scrollTop;
  }

  /** Keeps the end in view from now on. */
  toEnd(): void {
    if (this.state.hold.kind === "end") return;
    this.state.hold = { kind: "end" };
    this.redraw();
  }

  atEnd(): boolean {
    return this.state.hold.kind === "end";
  }

  /** Brings an item into view and draws it; "center" puts it in the middle of the view. */
  reveal(key: K, block: "center" | "nearest"): void {
    const s = this.state;
    const index = s.keys.indexOf(key);
    if (index < 0) return;
    const top = s.offsets[index]!;
    const h = this.height(key);
    const view = this.viewport();
    const current = this.wantedTop();
    let delta: number;
    if (block === "center") delta = (view - h) / 2;
    else if (top < current) delta = 0;
    else if (top + h > current + view) delta = view - h;
    else return;
    if (s.options.hold === "end") {
      s.hold = { kind: "item", key, delta };
    } else {
      const el = this.scroller.current;
      if (el) el.scrollTop = s.origin + top - delta;
      s.scrollTop = el?.scrollTop ?? s.scrollTop;
    }
    this.redraw();
  }

  /** Measures the drawn items again (their size changed without a render). */
  remeasure(): void {
    if (this.measure() || this.state.hold.kind === "end") this.place();
  }
}

export type Windowed<K> = ScrollWindow<K>;

export function useWindowed<K>(scroller: { current: HTMLElement | null }, options: WindowOptions<K>): Windowed<K> {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const windowed = useRef<ScrollWindow<K> | null>(null);
  windowed.current ??= new ScrollWindow<K>(scroller, () => redraw(0));
  const w = windowed.current;
  w.render(options);
  useLayoutEffect(() => w.committed());
  return w;
}

/**
 * An item to give the focus to once it is drawn (a key moved to one outside the window): set
 * `current` to its selector; after each render it is looked for in the scroller.
 */
export function useFocusWhenDrawn(scroller: { current: HTMLElement | null }, focused: () => void = () => {}) {
  const wanted = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (wanted.current === null) return;
    const el = scroller.current?.querySelector<HTMLElement>(wanted.current);
    if (!el) return;
    wanted.current = null;
    el.focus({ preventScroll: true });
    focused();
  });
  return wanted;
}
