// The account's uploads and downloads as the transfers panel shows them: the list read by a poll
// that never overlaps itself, the rate of each running transfer, and the pause, resume and
// discard actions with the back end's refusals kept next to the transfer they were about.
import type { Failure } from "../bridge";
import type { Uuid } from "../records";
import { isolatedLine } from "../format/text";
import type { TransferCommands } from "../transfers/bridge";
import { transferKey, type Transfer } from "../transfers/records";
import { Poller } from "./poller";
import { Store } from "./store";
import type { Timer } from "./timer";

export const TRANSFERS_POLL_MS = 450;
/** The rate is the bytes moved over about this long, so that one slow chunk does not swing it. */
export const RATE_WINDOW_MS = 3000;

export interface TransferRow {
  key: string;
  transfer: Transfer;
  /** Bytes per second while running, once two readings tell it; null otherwise. */
  rate: number | null;
  /** The back end's refusal of the last action on this transfer. */
  error: string | null;
  busy: boolean;
}

export interface TransfersState {
  rows: TransferRow[];
  loaded: boolean;
  /** Why the list could not be read; the last list read stays. */
  error: string | null;
}

interface Sample {
  at: number;
  received: number;
}

export type TransferAction = "pause" | "resume" | "discard";

export interface TransfersHooks {
  failed(failure: Failure): void;
  /** The list may reveal newly finished uploads: the conversation should be read again. */
  finished(): void;
}

/** Bytes per second over the samples kept, or null when they do not span any time. */
export function rateOf(samples: readonly Sample[]): number | null {
  const first = samples[0];
  const last = samples[samples.length - 1];
  if (!first || !last || last.at <= first.at) return null;
  return Math.max(0, ((last.received - first.received) * 1000) / (last.at - first.at));
}

function sameRows(a: readonly TransferRow[], b: readonly TransferRow[]): boolean {
  return a.length === b.length && a.every((row, i) => JSON.stringify(row) === JSON.stringify(b[i]));
}

export class TransfersController {
  readonly state = new Store<TransfersState>({ rows: [], loaded: false, error: null });
  private readonly poller: Poller;
  private readonly samples = new Map<string, Sample[]>();
  /** Bumped on every start and stop, so an answer of an earlier session is dropped. */
  private generation = 0;
  /** The text of the list the rows were last made from; forgotten when the rows change otherwise. */
  private lastText: string | null = null;

  constructor(
    private readonly commands: TransferCommands,
    private readonly timer: Timer,
    private readonly hooks: TransfersHooks,
  ) {
    this.poller = new Poller(() => this.poll(), TRANSFERS_POLL_MS, timer);
  }

  begin(): void {
    this.generation += 1;
    this.poller.start();
  }

  end(): void {
    this.generation += 1;
    this.lastText = null;
    this.poller.stop();
    this.samples.clear();
    this.state.set({ rows: [], loaded: false, error: null });
  }

  get polling(): boolean {
    return this.poller.isActive;
  }

  /** The download of an attachment, when the list has one. */
  download(attachmentId: Uuid): TransferRow | undefined {
    return this.state.get().rows.find((r) => r.transfer.direction === "download" && r.transfer.attachment.id === attachmentId);
  }

  /** A transfer a command has just started: shown at once, before the next poll lists it. */
  add(transfer: Transfer): void {
    const key = transferKey(transfer);
    this.lastText = null;
    this.state.update((s) => {
      const old = s.rows.find((r) => r.key === key);
      const row: TransferRow = { key, transfer, rate: null, error: null, busy: old?.busy ?? false };
      return { ...s, rows: [row, ...s.rows.filter((r) => r.key !== key)] };
    });
    this.poller.runNow();
  }

  async act(key: string, action: TransferAction): Promise<void> {
    const row = this.state.get().rows.find((r) => r.key === key);
    if (!row || row.busy) return;
    const { id } = row.transfer.attachment;
    const { direction } = row.transfer;
    const generation = this.generation;
    this.patch(key, { busy: true, error: null });
    try {
      if (action === "pause") await this.commands.pause(id, direction);
      else if (action === "discard") await this.commands.discard(id, direction);
      else {
        const view = await this.commands.resume(id, direction);
        if (generation === this.generation) this.patch(key, { transfer: view });
      }
      if (generation !== this.generation) return;
      this.patch(key, { busy: false });
      if (action === "discard") {
        this.lastText = null;
        this.state.update((s) => ({ ...s, rows: s.rows.filter((r) => r.key !== key) }));
      }
    } catch (reason) {
      if (generation !== this.generation) return;
      const failure = reason as Failure;
      this.patch(key, { busy: false, error: failure.message });
      if (failure.expired) this.hooks.failed(failure);
    }
    this.poller.runNow();
  }

  private patch(key: string, change: Partial<TransferRow>): void {
    this.lastText = null;
    this.state.update((s) => ({ ...s, rows: s.rows.map((r) => (r.key === key ? { ...r, ...change } : r)) }));
  }

  private async poll(): Promise<void> {
    const generation = this.generation;
    let text: string;
    try {
      text = await this.commands.listText();
    } catch (reason) {
      if (generation !== this.generation) return;
      const failure = reason as Failure;
      this.state.update((s) => ({ ...s, error: failure.message }));
      if (failure.expired) this.hooks.failed(failure);
      return;
    }
    if (generation !== this.generation) return;
    // The list as it was last applied, with no running transfer whose rate moves with the
    // clock, changes nothing: it is not parsed again.
    const held = this.state.get();
    if (text === this.lastText && held.loaded && held.error === null && !held.rows.some((r) => r.transfer.status === "running"))
      return;
    const list = JSON.parse(text) as Transfer[];
    this.lastText = text;
    const now = this.timer.now();
    const before = new Map(this.state.get().rows.map((r) => [r.key, r]));
    let finished = false;
    const rows = list.map((transfer): TransferRow => {
      const key = transferKey(transfer);
      const old = before.get(key);
      if (old && old.transfer.status !== "complete" && transfer.status === "complete") finished = true;
      return { key, transfer, rate: this.sample(key, transfer, now), error: old?.error ?? null, busy: old?.busy ?? false };
    });
    for (const key of this.samples.keys()) if (!rows.some((r) => r.key === key)) this.samples.delete(key);
    // Nothing moved: the cards and the panel that watch the list are left alone.
    const s = this.state.get();
    if (s.loaded && s.error === null && sameRows(s.rows, rows)) return;
    this.state.set({ rows, loaded: true, error: null });
    if (finished) this.hooks.finished();
  }

  /** Keeps the readings of the last few seconds of a running transfer; others have no rate. */
  private sample(key: string, transfer: Transfer, now: number): number | null {
    if (transfer.status !== "running") {
      this.samples.delete(key);
      return null;
    }
    const kept = (this.samples.get(key) ?? []).filter((s) => now - s.at <= RATE_WINDOW_MS && s.received <= transfer.received);
    kept.push({ at: now, received: transfer.received });
    this.samples.set(key, kept);
    return rateOf(kept);
  }
}

/**
 * What signing out would stop, as the question asked first: the running transfers by name
 * ("Uploading “a.pdf” and 1 more. Signing out pauses them."), or null when none runs. Sign-out
 * stops every worker of the session; what was running stays paused in the list.
 */
export function underWayAtSignOut(rows: readonly TransferRow[]): string | null {
  const running = rows.filter((r) => r.transfer.status === "running");
  if (running.length === 0) return null;
  const uploads = running.filter((r) => r.transfer.direction === "upload").length;
  const verb = uploads === running.length ? "Uploading" : uploads === 0 ? "Downloading" : "Transferring";
  const first = isolatedLine(running[0]!.transfer.attachment.name);
  const more = running.length > 1 ? ` and ${running.length - 1} more` : "";
  return `${verb} “${first}”${more}. Signing out pauses ${running.length > 1 ? "them" : "it"}.`;
}
