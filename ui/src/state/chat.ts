// The signed-in account's picture of the service: the directory, the recalled messages and the
// history's newest sequence numbers, kept fresh by one `directory` call and then a `sync` pass
// every 1700 ms, each pass starting only after the previous one has finished.
import type { Bridge, Failure } from "../bridge";
import { EMPTY_DIRECTORY, type Directory, type SyncAnswer } from "../records";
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
  /** True after a pass failed (other than an expiry) and until one succeeds. */
  reconnecting: boolean;
}

const initial: ChatState = {
  directory: EMPTY_DIRECTORY,
  loaded: false,
  recalled: new Set(),
  lastSeq: 0,
  latestAiSeq: 0,
  reconnecting: false,
};

export interface ChatHooks {
  /** Is the session that started this work still the current one? */
  current(epoch: number): boolean;
  /** A command failed with `expired`: the session is over. */
  expired(failure: Failure): void;
  /** The history gained messages (new `last_seq` or `latest_ai_seq`). */
  historyChanged(): void;
  /** A pass succeeded, whether or not its answer changed anything. */
  passed(): void;
}

export class ChatController {
  readonly state = new Store<ChatState>(initial);
  private readonly poller: Poller;
  private epoch = -1;
  private started = 0;
  /** Service clock minus local clock, from the last pass. */
  private clockOffset = 0;
  /** The number (in starting order, see `passesStarted`) of the latest pass that succeeded. */
  private lastGood = 0;
  /**
   * The revision of the directory and recalled list the state holds, sent back with each pass:
   * while they stay the same, the answer leaves them out and costs a few bytes whatever their size.
   */
  private revision: number | null = null;
  /** The local day the views last drew with (their day labels follow the clock). */
  private drawnDay = "";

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
    this.forget();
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
    this.forget();
    this.state.set(initial);
  }

  private forget(): void {
    this.clockOffset = 0;
    this.lastGood = 0;
    this.revision = null;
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
      if (!this.hooks.current(epoch)) return;
      // The next pass brings the directory whole: this one may differ from the pass's.
      this.revision = null;
      this.state.update((s) => ({ ...s, directory, loaded: true }));
    } catch (reason) {
      if (this.hooks.current(epoch) && (reason as Failure).expired) this.hooks.expired(reason as Failure);
    }
  }

  setReadReceiptsFlag(enabled: boolean): void {
    this.revision = null;
    this.state.update((s) => ({ ...s, directory: { ...s.directory, read_receipts: enabled } }));
  }

  /** How many passes have started; a pass that succeeds later than now has a larger number. */
  passesStarted(): number {
    return this.started;
  }

  /** The number of the latest pass that succeeded (0 before any). */
  lastGoodPass(): number {
    return this.lastGood;
  }

  /** The service's clock as estimated from the last pass. */
  serverNow(): number {
    return this.timer.now() + this.clockOffset;
  }

  private async pass(): Promise<void> {
    const epoch = this.epoch;
    const number = ++this.started;
    let text: string;
    try {
      text = await this.bridge.syncText(this.revision ?? undefined);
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
    this.apply(text, number);
  }

  /**
   * An answer that leaves out the directory and recalled list (the page holds them), with the
   * same sequence numbers, only moves the clock: the views are left alone, unless the day
   * changed under their day labels.
   */
  private apply(text: string, number: number): void {
    const before = this.state.get();
    const result = JSON.parse(text) as SyncAnswer;
    const changed = result.last_seq !== before.lastSeq || result.latest_ai_seq !== before.latestAiSeq;
    this.clockOffset = result.server_now - this.timer.now();
    this.lastGood = number;
    const held = result.directory === null || result.recalled === null;
    if (held && !changed && before.loaded && !before.reconnecting) {
      if (this.today() !== this.drawnDay) this.redraw();
      this.hooks.passed();
      return;
    }
    let directory = before.directory;
    let recalled = before.recalled;
    if (!held) {
      directory = result.directory!;
      // The set of recalled messages only grows in practice, so its size tells when it moved.
      if (result.recalled!.length !== recalled.size) recalled = new Set(result.recalled);
      this.revision = result.revision;
    }
    this.drawnDay = this.today();
    this.state.set({
      directory,
      loaded: true,
      recalled,
      lastSeq: result.last_seq,
      latestAiSeq: result.latest_ai_seq,
      reconnecting: false,
    });
    if (changed) this.hooks.historyChanged();
    this.hooks.passed();
  }

  private today(): string {
    return new Date(this.serverNow()).toDateString();
  }

  private redraw(): void {
    this.drawnDay = this.today();
    this.state.update((s) => ({ ...s }));
  }
}
