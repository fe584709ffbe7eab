import { decodeDrawn } from "./decode";
import type { Size } from "./size";

/** A picture decoded at its drawn size, and the size it has itself. */
export interface DrawnPicture {
  natural: Size;
  bitmap: ImageBitmap;
}

/**
 * What the timeline's pictures need of the engine: the picture read and decoded at the size it
 * is drawn, the sizes of those decoded before, and word of when an element comes near the screen
 * or goes far from it.
 */
export interface Pictures {
  /** Reads the picture at `url` and decodes it at its drawn size; rejects when there is none to show. */
  draw(id: string, url: string, scale: number): Promise<DrawnPicture>;
  /** The size of a picture drawn before (its room is kept before it is drawn again). */
  knownSize(id: string): Size | undefined;
  /** Calls `near(true)` when `element` comes within a few screens of the view, `near(false)` when it leaves; returns the stop. */
  watch(element: Element, near: (near: boolean) => void): () => void;
}

/** How far around the view a picture stays drawn: a few screens, so that wheeling meets drawn pictures. */
const NEAR_MARGIN = "1500px 0px";
/** The files kept after their decode, newest first, so that wheeling back does not read them again. */
const KEPT_BYTES = 32 * 1024 * 1024;
const WORKER_URL = "picture-worker.js";
/**
 * Pictures read and decoded at once. A page of older messages brings dozens near together; one
 * or two at a time keeps their answers, each a few megabytes for the page's thread to take in,
 * from piling into one frame.
 */
const AT_ONCE = 2;

/** The nearest ancestor of `element` that scrolls its content, or null (the window). */
function scrollingParent(element: Element): Element | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(parent).overflowY)) return parent;
  }
  return null;
}

interface Answer {
  id: number;
  natural: Size | null;
  bitmap?: ImageBitmap;
}

/**
 * The engine's: the file read through the media scheme (the scheme answers the page's origin),
 * its decode in a worker (`createImageBitmap` with the drawn size, so that neither the
 * full-size picture nor its decode is ever on the page's thread), and one IntersectionObserver
 * for every picture.
 */
export class BrowserPictures implements Pictures {
  private worker: Worker | null | undefined;
  private next = 1;
  private busy = 0;
  private readonly queue: (() => void)[] = [];
  private readonly waiting = new Map<number, { resolve: (p: DrawnPicture) => void; reject: (e: Error) => void }>();
  private readonly sizes = new Map<string, Size>();
  private readonly kept = new Map<string, Blob>();
  private keptBytes = 0;
  private readonly observers = new Map<Element | null, IntersectionObserver>();
  private readonly watchers = new Map<Element, (near: boolean) => void>();

  async draw(id: string, url: string, scale: number): Promise<DrawnPicture> {
    while (this.busy >= AT_ONCE) await new Promise<void>((go) => this.queue.push(go));
    this.busy += 1;
    try {
      const blob = await this.read(id, url);
      const drawn = await this.decode(blob, scale);
      this.sizes.set(id, drawn.natural);
      this.keep(id, blob);
      return drawn;
    } finally {
      this.busy -= 1;
      this.queue.shift()?.();
    }
  }

  knownSize(id: string): Size | undefined {
    return this.sizes.get(id);
  }

  watch(element: Element, near: (near: boolean) => void): () => void {
    if (typeof IntersectionObserver === "undefined") {
      near(true);
      return () => {};
    }
    // The margin holds for the observer's root only: an element scrolled out of a list that
    // scrolls by itself is clipped by that list, whatever the margin around the window. So the
    // list is the root.
    const root = scrollingParent(element);
    let observer = this.observers.get(root);
    if (!observer) {
      observer = new IntersectionObserver(
        (entries) => {
          for (const entry of entries) this.watchers.get(entry.target)?.(entry.isIntersecting);
        },
        { root, rootMargin: NEAR_MARGIN },
      );
      this.observers.set(root, observer);
    }
    this.watchers.set(element, near);
    observer.observe(element);
    return () => {
      this.watchers.delete(element);
      observer.unobserve(element);
    };
  }

  private async read(id: string, url: string): Promise<Blob> {
    const kept = this.kept.get(id);
    if (kept) {
      this.kept.delete(id);
      this.keptBytes -= kept.size;
      return kept;
    }
    const answer = await fetch(url);
    if (!answer.ok) throw new Error("The picture is unavailable.");
    return answer.blob();
  }

  private keep(id: string, blob: Blob) {
    if (blob.size > KEPT_BYTES / 4) return;
    this.kept.set(id, blob);
    this.keptBytes += blob.size;
    for (const [oldest, old] of this.kept) {
      if (this.keptBytes <= KEPT_BYTES) break;
      this.kept.delete(oldest);
      this.keptBytes -= old.size;
    }
  }

  private decode(blob: Blob, scale: number): Promise<DrawnPicture> {
    const worker = this.startWorker();
    // Without a worker the engine still decodes asynchronously, wherever it does that.
    if (!worker) return decodeDrawn(blob, scale);
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      worker.postMessage({ id, blob, scale });
    });
  }

  private startWorker(): Worker | null {
    if (this.worker !== undefined) return this.worker;
    try {
      const worker = new Worker(WORKER_URL);
      worker.onmessage = ({ data }: MessageEvent<Answer>) => {
        const waiting = this.waiting.get(data.id);
        this.waiting.delete(data.id);
        if (data.natural && data.bitmap) waiting?.resolve({ natural: data.natural, bitmap: data.bitmap });
        else waiting?.reject(new Error("The picture is unavailable."));
      };
      // A worker that fails to start leaves every picture to the page's own decode.
      worker.onerror = () => {
        worker.terminate();
        this.worker = null;
        for (const { reject } of this.waiting.values()) reject(new Error("The picture is unavailable."));
        this.waiting.clear();
      };
      this.worker = worker;
    } catch {
      this.worker = null;
    }
    return this.worker;
  }
}
