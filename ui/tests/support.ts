// Shared pieces of the page's tests: a clock moved by hand and a way to let promises settle.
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
