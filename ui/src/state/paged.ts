// A listing read page by page with a `before` cursor: message search and the files view.
import type { Failure } from "../bridge";
import type { Message, Page } from "../records";
import { Store } from "./store";

export type PageFetch = (before?: number) => Promise<Page>;

export interface PagedState {
  /** False until a listing was asked for. */
  active: boolean;
  items: Message[];
  hasMore: boolean;
  loading: boolean;
  error: string | null;
}

const idle: PagedState = { active: false, items: [], hasMore: false, loading: false, error: null };

export class PagedList {
  readonly state = new Store<PagedState>(idle);
  private fetch: PageFetch | null = null;
  private generation = 0;

  constructor(private readonly onFailure: (failure: Failure) => void = () => {}) {}

  /** Starts a new listing; answers to an earlier one are dropped. */
  load(fetch: PageFetch): Promise<void> {
    this.fetch = fetch;
    this.generation += 1;
    this.state.set({ active: true, items: [], hasMore: false, loading: true, error: null });
    return this.read(undefined);
  }

  more(): Promise<void> {
    const s = this.state.get();
    const last = s.items[s.items.length - 1];
    if (!s.active || s.loading || !s.hasMore || !last) return Promise.resolve();
    this.state.set({ ...s, loading: true });
    // The cursor is the last item of the previous page, in the listing's own order.
    return this.read(last.seq);
  }

  clear(): void {
    this.fetch = null;
    this.generation += 1;
    this.state.set(idle);
  }

  private async read(before: number | undefined): Promise<void> {
    const fetch = this.fetch;
    const generation = this.generation;
    if (!fetch) return;
    try {
      const page = await fetch(before);
      if (generation !== this.generation) return;
      this.state.update((s) => ({ ...s, items: [...s.items, ...page.items], hasMore: page.has_more, loading: false }));
    } catch (reason) {
      if (generation !== this.generation) return;
      const failure = reason as Failure;
      this.state.update((s) => ({ ...s, loading: false, error: failure.message }));
      this.onFailure(failure);
    }
  }
}
