// Commands run for a store whose session can restart or stop while they are under way: an
// answer that arrives after that belongs to nobody and is dropped.
import type { Failure } from "../bridge";

export type Answered<T> = { ok: true; value: T } | { ok: false; failure: Failure };

export class Guard {
  private generation = 0;

  constructor(private readonly expired: (failure: Failure) => void) {}

  /** A start or stop: every answer still on its way is stale from now on. */
  renew(): void {
    this.generation += 1;
  }

  /**
   * The command's value or failure, or null when it has gone stale. A failure that ended the
   * session is also reported, since no view keeps that one to itself.
   */
  async run<T>(work: () => Promise<T>): Promise<Answered<T> | null> {
    const token = this.generation;
    let answer: Answered<T>;
    try {
      answer = { ok: true, value: await work() };
    } catch (reason) {
      answer = { ok: false, failure: reason as Failure };
    }
    if (token !== this.generation) return null;
    if (!answer.ok && answer.failure.expired) this.expired(answer.failure);
    return answer;
  }
}
