// Private rooms as the page follows them: the list with the invitation this window is to show
// (polled every 500 ms), the open room with its messages (polled every 300 ms, each time asking
// only for what came after the last message held), and the answers, sends and ends with the
// back end's refusals kept next to what they were about.
import type { Failure } from "../bridge";
import type { PrivateCommands } from "../private/bridge";
import type { PrivateMessage, PrivateRoomSummary, PrivateRooms } from "../private/records";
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
  /** The connection the held messages belong to. */
  connection: Uuid | null;
  /** Oldest first, by their number in the room. */
  messages: PrivateMessage[];
  /** Why the room could not be read or ended (the last view stays). */
  error: string | null;
  draft: string;
  sending: boolean;
  sendError: string | null;
  /** Texts this guest sent that the host has not passed back yet, oldest first. */
  unsent: Unsent[];
  ending: boolean;
}

/** A text the back end of a joined room took, on its way to the host. */
export interface Unsent {
  text: string;
  /** The connection it went out on, and the last message number held when it did. */
  connection: Uuid | null;
  after: number;
  /** Why the room never took it; null while it may still arrive. */
  failure: string | null;
}

const CLOSED: RoomState = {
  id: null,
  summary: null,
  connection: null,
  messages: [],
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
 * What is left of a guest's unsent texts: each one that came back from the host, on its
 * connection after it was sent, is gone; one whose connection has been replaced or whose room
 * is over never will, and keeps the room's failure.
 */
export function settleUnsent(
  unsent: readonly Unsent[],
  messages: readonly PrivateMessage[],
  connection: Uuid | null,
  summary: PrivateRoomSummary | null,
  self: Uuid,
): Unsent[] {
  if (unsent.length === 0) return unsent as Unsent[];
  const used = new Set<number>();
  const over = summary !== null && isOver(summary.phase);
  const lost = phaseWords("failed", false).detail;
  let changed = false;
  const out: Unsent[] = [];
  for (const u of unsent) {
    if (u.failure === null && u.connection === connection) {
      const back = messages.find((m) => m.seq > u.after && !used.has(m.seq) && m.sender.id === self && m.text === u.text);
      if (back) {
        used.add(back.seq);
        changed = true;
        continue;
      }
    }
    if (u.failure === null && (over || u.connection !== connection)) {
      out.push({ ...u, failure: over && summary!.phase !== "failed" ? phaseWords(summary!.phase, false).detail : lost });
      changed = true;
      continue;
    }
    out.push(u);
  }
  return changed ? out : (unsent as Unsent[]);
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
    this.state.set({ ...CLOSED, id, summary: known ?? null });
    this.poller.start();
  }

  close(): void {
    if (this.state.get().id === null) return;
    this.guard.renew();
    this.poller.stop();
    this.state.set(CLOSED);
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
    // Text typed while the send was under way is kept. A guest's text counts as sent only once
    // the host has passed it back; until then it stays in view.
    this.state.update((x) => {
      const out = { ...x, sending: false, draft: x.draft === text ? "" : x.draft };
      if (x.summary?.hosted !== false || x.id !== id) return out;
      const unsent = [...x.unsent, { text, connection: s.connection, after: lastSeq(s.messages), failure: null }];
      return { ...out, unsent: settleUnsent(unsent, x.messages, x.connection, x.summary, this.hooks.self()) };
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
    const answer = await this.guard.run(() => this.commands.view(id, after));
    if (!answer) return;
    const now = this.state.get();
    if (!answer.ok) {
      this.state.set({ ...now, error: answer.failure.message });
      return;
    }
    const { connection, messages, ...summary } = answer.value;
    const summaryOut = same(now.summary, summary) ? now.summary : summary;
    if (now.connection !== null && connection !== now.connection) {
      // A new connection numbers its messages from 1 again: what is held belongs to the old one.
      // An answer asked from a later position of the old one may have skipped some of the new
      // one's, so those are read again from the start.
      const fromStart = after === 0;
      const kept = fromStart ? mergeMessages([], messages) : [];
      const unsent = settleUnsent(now.unsent, kept, connection, summaryOut, this.hooks.self());
      this.state.set({ ...now, summary: summaryOut, connection, messages: kept, unsent, error: null });
      if (!fromStart) this.poller.runNow();
      return;
    }
    const merged = mergeMessages(now.messages, messages);
    const unsent = settleUnsent(now.unsent, merged, connection, summaryOut, this.hooks.self());
    if (merged === now.messages && summaryOut === now.summary && now.connection === connection && now.error === null &&
        unsent === now.unsent)
      return;
    this.state.set({ ...now, summary: summaryOut, connection, messages: merged, unsent, error: null });
  }
}
