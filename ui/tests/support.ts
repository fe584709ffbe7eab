// Shared pieces of the page's tests: a clock moved by hand, pictures decoded and brought near the
// screen by hand, and a way to let promises settle.
import type { DrawnPicture, Pictures } from "../src/pictures/pictures";
import { drawnSize, type Size } from "../src/pictures/size";
import type { Timer } from "../src/state/timer";

export class ManualTimer implements Timer {
  private current = 1_700_000_000_000;
  private nextId = 1;
  private readonly pending = new Map<number, { at: number; callback: () => void }>();

  now(): number {
    return this.current;
  }

  setTimeout(callback: () => void, ms: number): unknown {
    const id = this.nextId++;
    this.pending.set(id, { at: this.current + ms, callback });
    return id;
  }

  clearTimeout(handle: unknown): void {
    this.pending.delete(handle as number);
  }

  get scheduled(): number[] {
    return [...this.pending.values()].map((p) => p.at - this.current).sort((a, b) => a - b);
  }

  /** Moves the clock, firing what falls due in order and letting each callback's work settle. */
  async advance(ms: number): Promise<void> {
    const end = this.current + ms;
    for (;;) {
      await settle();
      const due = [...this.pending.entries()].filter(([, p]) => p.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.current = due[1].at;
      due[1].callback();
    }
    this.current = end;
    await settle();
  }
}

/** Lets every promise chain that is ready run to its end. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise<void>((resolve) => setImmediate(resolve));
}

/** A promise resolved from outside, for commands that answer when a test says so. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (r: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (r: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * Counts the Intl formatters made while it is installed (date and time formats, collators);
 * `stop` puts the originals back.
 */
export function countFormatters(): { made(): number; stop(): void } {
  const intl = Intl as unknown as Record<string, unknown>;
  const originals = { DateTimeFormat: Intl.DateTimeFormat, Collator: Intl.Collator };
  let made = 0;
  for (const [name, Original] of Object.entries(originals)) {
    // A subclass, so that instanceof, the prototype and the static members stay as they were.
    intl[name] = class extends (Original as unknown as new (...args: unknown[]) => object) {
      constructor(...args: unknown[]) {
        super(...args);
        made += 1;
      }
    };
  }
  return {
    made: () => made,
    stop: () => Object.assign(intl, originals),
  };
}

/** A decoded picture as the engine hands it over: its pixels' size, and whether it was let go. */
export interface FakeBitmap {
  width: number;
  height: number;
  closed: boolean;
  close(): void;
}

/**
 * The engine's pictures by hand: every picture is far from the screen until `near` says
 * otherwise, and each draw waits until `finish` answers it (with the picture's own size, or
 * null for a file that is no picture).
 */
export class FakePictures implements Pictures {
  readonly draws: { id: string; url: string; scale: number; done?: boolean; answer: (natural: Size | null) => FakeBitmap | null }[] = [];
  private readonly sizes = new Map<string, Size>();
  private readonly watched = new Map<Element, (near: boolean) => void>();

  draw(id: string, url: string, scale: number): Promise<DrawnPicture> {
    return new Promise((resolve, reject) => {
      this.draws.push({
        id,
        url,
        scale,
        answer: (natural) => {
          if (!natural) {
            reject(new Error("The picture is unavailable."));
            return null;
          }
          const shown = drawnSize(natural);
          const bitmap: FakeBitmap = {
            width: Math.round(shown.width * scale),
            height: Math.round(shown.height * scale),
            closed: false,
            close() {
              this.closed = true;
            },
          };
          this.sizes.set(id, natural);
          resolve({ natural, bitmap: bitmap as unknown as ImageBitmap });
          return bitmap;
        },
      });
    });
  }

  knownSize(id: string): Size | undefined {
    return this.sizes.get(id);
  }

  watch(element: Element, near: (near: boolean) => void): () => void {
    this.watched.set(element, near);
    return () => this.watched.delete(element);
  }

  /** Brings `element` near the screen or takes it far away, as the engine's observer would say (to a page that watches it). */
  near(element: Element, near: boolean): void {
    this.watched.get(element)?.(near);
  }

  /** Answers the oldest draw not yet answered. */
  finish(natural: Size | null): FakeBitmap | null {
    const draw = this.draws.find((d) => !d.done);
    if (!draw) throw new Error("no draw is waiting");
    draw.done = true;
    return draw.answer(natural);
  }
}
