// A repeating task that never overlaps itself: each run starts a fixed interval after the
// previous one has finished, however long that one took.
import type { Timer } from "./timer";

export class Poller {
  private handle: unknown = null;
  private running = false;
  private active = false;
  private again = false;

  constructor(
    private readonly task: () => Promise<void>,
    private readonly intervalMs: number,
    private readonly timer: Timer,
  ) {}

  /** Starts the cycle with a run at once. */
  start(): void {
    if (this.active) return;
    this.active = true;
    this.runNow();
  }

  stop(): void {
    this.active = false;
    this.again = false;
    this.cancelTimer();
  }

  get isActive(): boolean {
    return this.active;
  }

  /**
   * Runs the task at once instead of waiting for the interval; when a run is under way, one
   * more run follows right after it, since that run may have started before the change that
   * asked for this one.
   */
  runNow(): void {
    if (!this.active) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.cancelTimer();
    this.running = true;
    let done: Promise<void>;
    try {
      done = this.task();
    } catch {
      done = Promise.resolve();
    }
    done.catch(() => {}).then(() => this.finished());
  }

  private finished(): void {
    this.running = false;
    if (!this.active) return;
    if (this.again) {
      this.again = false;
      this.runNow();
      return;
    }
    this.handle = this.timer.setTimeout(() => {
      this.handle = null;
      this.runNow();
    }, this.intervalMs);
  }

  private cancelTimer(): void {
    if (this.handle !== null) {
      this.timer.clearTimeout(this.handle);
      this.handle = null;
    }
  }
}
