// The signed-in account's picture of the service: the directory, the recalled messages and the
// history's newest sequence numbers, kept fresh by one `directory` call and then a `sync` pass
// every 1700 ms, each pass starting only after the previous one has finished.
import type { Bridge, Failure } from "../bridge";
import { EMPTY_DIRECTORY, type Directory, type SyncState } from "../records";
import { Poller } from "./poller";
import { Store } from "./store";
import type { Timer } from "./timer";

export const SYNC_INTERVAL_MS = 1700;

export interface ChatState {
  directory: Directory;
  /** False until the first directory arrived for this session. */
  loaded: boolean;
  recalled: ReadonlySet<number>;
  lastSeq: number;
  latestAiSeq: number;
  /** Service clock minus local clock, from the last pass. */
  clockOffset: number;
  /** True after a pass failed (other than an expiry) and until one succeeds. */
  reconnecting: boolean;
  /** Counts successful passes, so that views can tell "synced since" from "stale". */
  passes: number;
  /** The number (in starting order, see `passesStarted`) of the latest pass that succeeded. */
  lastGoodPass: number;
}

const initial: ChatState = {
  directory: EMPTY_DIRECTORY,
  loaded: false,
  recalled: new Set(),
  lastSeq: 0,
  latestAiSeq: 0,
  clockOffset: 0,
  reconnecting: false,
  passes: 0,
  lastGoodPass: 0,
};

export interface ChatHooks {
  /** Is the session that started this work still the current one? */
  current(epoch: number): boolean;
  /** A command failed with `expired`: the session is over. */
  expired(failure: Failure): void;
  /** The history gained messages (new `last_seq` or `latest_ai_seq`). */
  historyChanged(): void;
}

export class ChatController {
  readonly state = new Store<ChatState>(initial);
  private readonly poller: Poller;
  private epoch = -1;
  private started = 0;

  constructor(
    private readonly bridge: Bridge,
    private readonly timer: Timer,
    private readonly hooks: ChatHooks,
  ) {
    this.poller = new Poller(() => this.pass(), SYNC_INTERVAL_MS, timer);
  }

  /** The signed-in view opens: the stored directory at once, then the sync cycle. */
  async begin(epoch: number): Promise<void> {
    this.epoch = epoch;
    this.state.set(initial);
    try {
      const directory = await this.bridge.directory();
      if (!this.hooks.current(epoch)) return;
      this.state.update((s) => ({ ...s, directory, loaded: true }));
    } catch (reason) {
      if (!this.hooks.current(epoch)) return;
      const failure = reason as Failure;
      if (failure.expired) {
        this.hooks.expired(failure);
        return;
      }
    }
    this.poller.start();
  }

  end(): void {
    this.poller.stop();
    this.epoch = -1;
    this.state.set(initial);
  }

  /** A pass at once (after a send, a recall, a contact decision), or right after the running one. */
  syncNow(): void {
    this.poller.runNow();
  }

  /** Re-reads the stored directory, as after hiding a message (previews and unread change). */
  async reloadDirectory(): Promise<void> {
    const epoch = this.epoch;
    try {
      const directory = await this.bridge.directory();
      if (this.hooks.current(epoch)) this.state.update((s) => ({ ...s, directory, loaded: true }));
    } catch (reason) {
      if (this.hooks.current(epoch) && (reason as Failure).expired) this.hooks.expired(reason as Failure);
    }
  }

  setReadReceiptsFlag(enabled: boolean): void {
    this.state.update((s) => ({ ...s, directory: { ...s.directory, read_receipts: enabled } }));
  }

  /** How many passes have started; a pass that succeeds later than now has a larger number. */
  passesStarted(): number {
    return this.started;
  }

  /** The service's clock as estimated from the last pass. */
  serverNow(): number {
    return this.timer.now() + this.state.get().clockOffset;
  }

  private async pass(): Promise<void> {
    const epoch = this.epoch;
    const number = ++this.started;
    let result: SyncState;
    try {
      result = await this.bridge.sync();
    } catch (reason) {
      if (!this.hooks.current(epoch)) return;
      const failure = reason as Failure;
      if (failure.expired) {
        this.poller.stop();
        this.hooks.expired(failure);
      } else {
        this.state.update((s) => (s.reconnecting ? s : { ...s, reconnecting: true }));
      }
      return;
    }
    if (!this.hooks.current(epoch)) return;
    this.apply(result, number);
  }

  private apply(result: SyncState, number: number): void {
    const before = this.state.get();
    const changed = result.last_seq !== before.lastSeq || result.latest_ai_seq !== before.latestAiSeq;
    // The set of recalled messages only grows in practice, so its size tells when it moved.
    const recalled = result.recalled.length !== before.recalled.size ? new Set(result.recalled) : before.recalled;
    this.state.set({
      directory: result.directory,
      loaded: true,
      recalled,
      lastSeq: result.last_seq,
      latestAiSeq: result.latest_ai_seq,
      clockOffset: result.server_now - this.timer.now(),
      reconnecting: false,
      passes: before.passes + 1,
      lastGoodPass: number,
    });
    if (changed) this.hooks.historyChanged();
  }
}
