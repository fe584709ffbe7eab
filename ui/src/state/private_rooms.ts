// Private rooms as the page follows them: the list with the invitation this window is to show
// (polled every 500 ms), the open room with its messages (polled every 300 ms, each time asking
// only for what came after the last message held), and the answers, sends and ends with the
// back end's refusals kept next to what they were about.
import type { Failure } from "../bridge";
import type { PrivateCommands } from "../private/bridge";
import type { PrivateMessage, PrivateRoomSummary, PrivateRooms, PrivateUnsentText } from "../private/records";
import { isOver, phaseWords } from "../private/words";
import type { Uuid } from "../records";
import { Guard } from "./guarded";
import { Poller } from "./poller";
import { Store } from "./store";
import type { Timer } from "./timer";

export const PRIVATE_LIST_MS = 500;
export const PRIVATE_VIEW_MS = 300;
/** A long-lived room keeps only this many of the messages the page has seen. */
export const ROOM_MESSAGES_KEPT = 1000;

export interface PrivateHooks {
  /** A failure that ended the session, which no view keeps to itself. */
  failed(failure: Failure): void;
}

export interface Answer {
  id: Uuid;
  busy: boolean;
  accepted: boolean;
  /** The back end's refusal of the answer. */
  error: string | null;
}

export interface PrivateListState extends PrivateRooms {
  loaded: boolean;
  answer: Answer | null;
}

function same<T>(a: T, b: T): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

const NO_ROOMS: PrivateListState = { rooms: [], prompt: null, loaded: false, answer: null };

/** The rooms of this device and the pending invitation; shared by the main page and the invitation window. */
export class PrivateListController {
  readonly state = new Store<PrivateListState>(NO_ROOMS);
  private readonly poller: Poller;
  private readonly guard: Guard;
  /** The text of the last list applied, and the answer as that list left it. */
  private lastText: string | null = null;
  private lastAnswer: Answer | null = null;

  constructor(
    private readonly commands: PrivateCommands,
    timer: Timer,
    hooks: PrivateHooks,
  ) {
    this.poller = new Poller(() => this.poll(), PRIVATE_LIST_MS, timer);
    this.guard = new Guard(hooks.failed);
  }

  begin(): void {
    this.guard.renew();
    this.poller.start();
  }

  end(): void {
    this.guard.renew();
    this.poller.stop();
    this.lastText = null;
    this.lastAnswer = null;
    this.state.set(NO_ROOMS);
  }

  get polling(): boolean {
    return this.poller.isActive;
  }

  refresh(): void {
    this.poller.runNow();
  }

  room(id: Uuid | null): PrivateRoomSummary | undefined {
    return id === null ? undefined : this.state.get().rooms.find((r) => r.id === id);
  }

  /** The invitation to show now, when the back end names one that the list holds. */
  prompted(): PrivateRoomSummary | undefined {
    return this.room(this.state.get().prompt);
  }

  /** Accepts or declines an invitation; true when the back end took the answer. */
  async respond(id: Uuid, accept: boolean): Promise<boolean> {
    const held = this.state.get().answer;
    if (held?.id === id && held.busy) return false;
    this.state.update((s) => ({ ...s, answer: { id, busy: true, accepted: false, error: null } }));
    const answer = await this.guard.run(() => this.commands.respond(id, accept));
    if (!answer) return false;
    const error = answer.ok ? null : answer.failure.message;
    this.state.update((s) => ({ ...s, answer: { id, busy: false, accepted: answer.ok && accept, error } }));
    this.poller.runNow();
    return answer.ok;
  }

  private async poll(): Promise<void> {
    const answered = await this.guard.run(() => this.commands.listText());
    // The list has no failure of its own; a shell that cannot answer is asked again next time.
    if (!answered?.ok) return;
    const s = this.state.get();
    // The same text as last time, with the answer it was weighed against, changes nothing:
    // nothing to parse or compare.
    if (s.loaded && answered.value === this.lastText && s.answer === this.lastAnswer) return;
    const list = JSON.parse(answered.value) as PrivateRooms;
    const a = s.answer;
    // An answer stays while its room is still offered, so that a refusal stays beside it, and an
    // acceptance while the room exists, so that the window says what became of it.
    const answer = a && (a.busy || list.prompt === a.id || (a.accepted && list.rooms.some((r) => r.id === a.id))) ? a : null;
    this.lastText = answered.value;
    this.lastAnswer = answer;
    if (s.loaded && s.prompt === list.prompt && answer === a && same(s.rooms, list.rooms)) return;
    this.state.set({ rooms: list.rooms, prompt: list.prompt, loaded: true, answer });
  }
}

export interface RoomState {
  id: Uuid | null;
  /** The room as the last view told it; null until the first view arrives. */
  summary: PrivateRoomSummary | null;
  connection: Uuid | null;
  /** Oldest first, by their number in the room. */
  messages: PrivateMessage[];
  /** Numbers of held messages before which some are no longer available, ascending. */
  gaps: number[];
  /** This device rejoined the room: texts of the time it was away may be missing. */
  rejoined: boolean;
  /** Why the room could not be read or ended (the last view stays). */
  error: string | null;
  draft: string;
  sending: boolean;
  sendError: string | null;
  /** Texts this device sent that nobody has confirmed yet, or never will, oldest first. */
  unsent: Unsent[];
  ending: boolean;
}

/** A text of this device's own that the room has not confirmed. */
export interface Unsent {
  text: string;
  /** Why nobody will receive it; null while it may still arrive. */
  failure: string | null;
}

/** Why a hosted room's text failed: the one connection that could have confirmed it was lost. */
export const HOST_TEXT_LOST = "No guest's device confirmed it before its connection was lost.";

const CLOSED: RoomState = {
  id: null,
  summary: null,
  connection: null,
  messages: [],
  gaps: [],
  rejoined: false,
  error: null,
  draft: "",
  sending: false,
  sendError: null,
  unsent: [],
  ending: false,
};

function lastSeq(messages: readonly PrivateMessage[]): number {
  return messages.length === 0 ? 0 : messages[messages.length - 1]!.seq;
}

/** Adds the messages numbered after those held, in order, without repeating any. */
export function mergeMessages(held: readonly PrivateMessage[], incoming: readonly PrivateMessage[]): PrivateMessage[] {
  const last = lastSeq(held);
  const fresh = incoming.filter((m) => m.seq > last).sort((a, b) => a.seq - b.seq);
  const unique = fresh.filter((m, i) => i === 0 || m.seq !== fresh[i - 1]!.seq);
  if (unique.length === 0) return held as PrivateMessage[];
  const all = [...held, ...unique];
  return all.length > ROOM_MESSAGES_KEPT ? all.slice(all.length - ROOM_MESSAGES_KEPT) : all;
}

/**
 * The gaps once `merged` holds what a view from position `after` brought: the first new message
 * numbered beyond the one after that position means the room no longer had those between.
 */
export function markGaps(gaps: readonly number[], after: number, merged: readonly PrivateMessage[]): number[] {
  const first = merged.find((m) => m.seq > after);
  const oldest = merged.length === 0 ? 0 : merged[0]!.seq;
  const out = gaps.filter((g) => g >= oldest);
  if (first && first.seq > after + 1 && !out.includes(first.seq)) out.push(first.seq);
  return out.length === gaps.length && out.every((g, i) => g === gaps[i]) ? (gaps as number[]) : out;
}

/** The unsent texts a view names, in words, then those sent since that view was asked for. */
export function unsentInView(
  view: readonly PrivateUnsentText[],
  summary: PrivateRoomSummary,
  local: readonly string[],
): Unsent[] {
  const over = !summary.hosted && isOver(summary.phase);
  const failure = summary.hosted
    ? HOST_TEXT_LOST
    : over && summary.phase !== "failed"
      ? phaseWords(summary.phase, false).detail
      : phaseWords("failed", false).detail;
  return [
    ...view.map((u) => ({ text: u.text, failure: u.failed ? failure : null })),
    ...local.map((text) => ({ text, failure: null })),
  ];
}

export interface RoomHooks extends PrivateHooks {
  /** The room was ended or left on this device. */
  ended(id: Uuid): void;
  /** The signed-in account. */
  self(): Uuid;
}

/** The one private room shown in the conversation pane. */
export class PrivateRoomController {
  readonly state = new Store<RoomState>(CLOSED);
  private readonly poller: Poller;
  private readonly guard: Guard;
  /** Views asked for so far, and the texts sent since the one the last view answered. */
  private asked = 0;
  private local: { text: string; asked: number }[] = [];
  private lastUnsent: PrivateUnsentText[] = [];

  constructor(
    private readonly commands: PrivateCommands,
    timer: Timer,
    private readonly hooks: RoomHooks,
  ) {
    this.poller = new Poller(() => this.poll(), PRIVATE_VIEW_MS, timer);
    this.guard = new Guard(hooks.failed);
  }

  get polling(): boolean {
    return this.poller.isActive;
  }

  /** Shows a room, with what the list knows of it until the first view arrives. */
  open(id: Uuid, known?: PrivateRoomSummary): void {
    if (this.state.get().id === id) return;
    this.poller.stop();
    this.guard.renew();
    this.forget();
    this.state.set({ ...CLOSED, id, summary: known ?? null });
    this.poller.start();
  }

  close(): void {
    if (this.state.get().id === null) return;
    this.guard.renew();
    this.poller.stop();
    this.forget();
    this.state.set(CLOSED);
  }

  private forget(): void {
    this.local = [];
    this.lastUnsent = [];
  }

  setDraft(text: string): void {
    this.state.update((s) => ({ ...s, draft: text, sendError: null }));
  }

  /** Sends the draft; true when the back end took it. */
  async send(): Promise<boolean> {
    const s = this.state.get();
    const text = s.draft;
    if (s.id === null || s.sending || text.trim() === "") return false;
    const id = s.id;
    this.state.update((x) => ({ ...x, sending: true, sendError: null }));
    const answer = await this.guard.run(() => this.commands.send(id, text));
    if (!answer) return false;
    if (!answer.ok) {
      this.state.update((x) => ({ ...x, sending: false, sendError: answer.failure.message }));
      return false;
    }
    // Text typed while the send was under way is kept. A text counts as sent only once the room
    // has confirmed it; until then it stays in view, as the next view will also say.
    if (this.state.get().id === id) this.local.push({ text, asked: this.asked });
    this.state.update((x) => {
      const out = { ...x, sending: false, draft: x.draft === text ? "" : x.draft };
      if (x.id !== id || x.summary === null) return out;
      return { ...out, unsent: unsentInView(this.lastUnsent, x.summary, this.local.map((l) => l.text)) };
    });
    this.poller.runNow();
    return true;
  }

  /** Ends a hosted room, or leaves a joined one; the pane closes. */
  async end(): Promise<void> {
    const s = this.state.get();
    if (s.id === null || s.ending) return;
    const id = s.id;
    this.state.update((x) => ({ ...x, ending: true, error: null }));
    const answer = await this.guard.run(() => this.commands.end(id));
    if (!answer) return;
    if (!answer.ok) {
      this.state.update((x) => ({ ...x, ending: false, error: answer.failure.message }));
      return;
    }
    this.close();
    this.hooks.ended(id);
  }

  private async poll(): Promise<void> {
    const held = this.state.get();
    if (held.id === null) return;
    const id = held.id;
    // Until a view has named the connection, nothing is held that a position could refer to.
    const after = held.connection === null ? 0 : lastSeq(held.messages);
    const request = ++this.asked;
    const answer = await this.guard.run(() => this.commands.view(id, after));
    if (!answer) return;
    const now = this.state.get();
    if (!answer.ok) {
      this.state.set({ ...now, error: answer.failure.message });
      return;
    }
    const { connection, messages, unsent: listed, ...summary } = answer.value;
    // What the view was asked after covers every text sent before it was asked for.
    this.local = this.local.filter((l) => l.asked >= request);
    this.lastUnsent = listed;
    const summaryOut = same(now.summary, summary) ? now.summary : summary;
    const unsentNew = unsentInView(listed, summary, this.local.map((l) => l.text));
    const unsent = same(now.unsent, unsentNew) ? now.unsent : unsentNew;
    if (now.connection !== null && connection !== now.connection) {
      // A new connection numbers its messages from 1 again: what is held belongs to the old one.
      // An answer asked from a later position of the old one may have skipped some of the new
      // one's, so those are read again from the start.
      const fromStart = after === 0;
      const kept = fromStart ? mergeMessages([], messages) : [];
      const gaps = fromStart ? markGaps([], 0, kept) : [];
      this.state.set({ ...now, summary: summaryOut, connection, messages: kept, gaps, rejoined: true, unsent, error: null });
      if (!fromStart) this.poller.runNow();
      return;
    }
    const merged = mergeMessages(now.messages, messages);
    const gaps = merged === now.messages ? now.gaps : markGaps(now.gaps, after, merged);
    if (merged === now.messages && summaryOut === now.summary && now.connection === connection && now.error === null &&
        unsent === now.unsent)
      return;
    this.state.set({ ...now, summary: summaryOut, connection, messages: merged, gaps, unsent, error: null });
  }
}
