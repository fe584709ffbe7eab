// An AI request about the open conversation: the AI view and its draft in the back end, what the
// person chooses (assistant, prompt, messages, files), the review of exactly what would be
// disclosed, the one send it approves, and publishing the answer into the conversation.
//
// The back end names the view and the draft by ids the page makes; every answer is checked
// against the ids that are current when it arrives, so a late answer never lands in a newer
// request. Any change after a review makes that review stale: it can no longer be sent and asks
// to be prepared again; so does a recall or hide of a message it holds.
//
// A request sent and its answer belong to the conversation, not to the panel: leaving the
// conversation or closing the panel while the provider works, or before the answer is published
// or discarded, keeps them, and the panel shows them again when the person comes back.
import type { Failure } from "../bridge";
import type { AiCommands } from "../ai/bridge";
import { STALE_REVIEW_TEXTS, requestField, type RequestField } from "../ai/fields";
import type { AiProvider, AiReply, AiScope, Assistant, PickedFile, PreparedRequest, Selection } from "../ai/records";
import { randomUuid, utf8Length } from "../format/text";
import type { KeptAiAnswer } from "../kept_outcomes";
import type { Message, Uuid } from "../records";
import { Store } from "./store";

export const MAX_FILES = 3;
export const MAX_CONTEXT_MESSAGES = 60;
export const DEFAULT_RECENT = 10;
/** The longest answer that can be published as an AI reply. */
export const REPLY_LIMIT_BYTES = 24 * 1024;

export type ScopeMode = "prompt" | "recent" | "selected";

export interface Review {
  request: PreparedRequest;
  /** The choice's generation it was prepared from; a later change makes it stale. */
  generation: number;
  /** The messages chosen for it, by sequence number (none unless chosen one by one). */
  sequences: number[];
}

export interface Answer {
  reply: AiReply;
  assistant: Assistant;
  /** The reply's id: the disclosure id of the request, so that publishing it again (a retry, a
   *  second click) makes no second reply. */
  nonce: Uuid;
  /** Came while the person was elsewhere (another conversation, or an earlier page). */
  kept?: boolean;
}

export interface AiRequestState {
  open: boolean;
  conversationId: Uuid | null;
  /** A failure of opening the view itself (the conversation cannot be asked about). */
  openError: string | null;
  provider: AiProvider | null;
  prompt: string;
  mode: ScopeMode;
  recent: number;
  /** Chosen message sequence numbers, in the order they were chosen. */
  selected: number[];
  files: PickedFile[];
  picking: boolean;
  preparing: boolean;
  /** Bumped by every change of the choice. */
  generation: number;
  review: Review | null;
  /** The back end said the review is no longer the one it would send. */
  reviewRefused: boolean;
  /** A message of the review was recalled or hidden since it was prepared. */
  contextGone: boolean;
  sending: boolean;
  /** Cancel was asked for while the provider works. */
  cancelling: boolean;
  answer: Answer | null;
  readers: Uuid[];
  publishing: boolean;
  errors: Partial<Record<RequestField | "send" | "publish", string>>;
  /** Said after a send failed: the files went with the request that was given up. */
  filesDropped: boolean;
}

const CLOSED: AiRequestState = {
  open: false,
  conversationId: null,
  openError: null,
  provider: null,
  prompt: "",
  mode: "recent",
  recent: DEFAULT_RECENT,
  selected: [],
  files: [],
  picking: false,
  preparing: false,
  generation: 0,
  review: null,
  reviewRefused: false,
  contextGone: false,
  sending: false,
  cancelling: false,
  answer: null,
  readers: [],
  publishing: false,
  errors: {},
  filesDropped: false,
};

export function isStale(s: AiRequestState): boolean {
  return s.review !== null && (s.reviewRefused || s.contextGone || s.review.generation !== s.generation);
}

export function scopeOf(s: AiRequestState): AiScope {
  if (s.mode === "recent") return { kind: "recent", limit: s.recent };
  if (s.mode === "selected") return { kind: "selected", sequences: [...s.selected] };
  return { kind: "prompt" };
}

/**
 * The exact text the request carries as its context: the snapshot written compactly, members in
 * the back end's order. JSON.stringify escapes what JSON requires and nothing more, as the back
 * end does.
 */
export function contextText(request: PreparedRequest): string {
  return JSON.stringify(request.snapshot);
}

export interface AiRequestHooks {
  failed(failure: Failure): void;
  /** The members who may read a published reply, other than the account itself; null while the
   *  directory holds no such conversation. */
  others(conversationId: Uuid): Uuid[] | null;
  published(): void;
}

/** A conversation's panel as the person left it, while a request is with the provider or its
 *  answer waits to be published. */
interface Parked {
  state: AiRequestState;
  /** The draft whose request the provider works on; null once it answered. */
  sentDraft: Uuid | null;
}

type SendOutcome = { ok: true; reply: AiReply } | { ok: false; reason: unknown };

export class AiRequestController {
  readonly state = new Store<AiRequestState>(CLOSED);
  private view: Uuid | null = null;
  private draft: Uuid | null = null;
  /** The draft whose request the panel shown waits for. */
  private sentDraft: Uuid | null = null;
  private prepareToken = 0;
  private readonly parked = new Map<Uuid, Parked>();
  /** Bumped at sign-out: nothing asked before reaches the panel after. */
  private epoch = 0;

  constructor(
    private readonly ai: AiCommands,
    private readonly assistants: Store<Assistant[] | null>,
    private readonly hooks: AiRequestHooks,
    private readonly newId: () => Uuid = randomUuid,
  ) {
    assistants.subscribe(() => this.assistantsChanged());
  }

  private patch(change: Partial<AiRequestState>): void {
    this.state.update((s) => ({ ...s, ...change }));
  }

  /** A change of what the request holds: any review made before is stale from here on. */
  private edit(change: Partial<AiRequestState>): void {
    this.state.update((s) => ({ ...s, ...change, generation: s.generation + 1, errors: {}, filesDropped: false }));
  }

  private expire(reason: unknown): string {
    const failure = reason as Failure;
    if (failure.expired) this.hooks.failed(failure);
    return failure.message;
  }

  private current(view: Uuid | null, draft?: Uuid | null): boolean {
    return this.view !== null && this.view === view && (draft === undefined || this.draft === draft);
  }

  // ---- the view ------------------------------------------------------------------------

  /** Whether a request or an answer waits for the person in this conversation's panel. */
  keeps(conversationId: Uuid): boolean {
    return this.parked.has(conversationId);
  }

  async open(conversationId: Uuid): Promise<void> {
    this.park();
    const view = this.newId();
    const draft = this.newId();
    this.view = view;
    this.draft = draft;
    const parked = this.parked.get(conversationId);
    this.parked.delete(conversationId);
    this.sentDraft = parked?.sentDraft ?? null;
    if (parked) this.state.set({ ...parked.state, open: true, conversationId, openError: null });
    else this.state.set({ ...CLOSED, open: true, conversationId, provider: this.defaultProvider(null) });
    if (parked) this.membersMoved();
    try {
      await this.ai.openView(view, conversationId);
      if (!this.current(view)) return;
      await this.ai.begin(view, draft);
    } catch (reason) {
      if (this.current(view)) this.patch({ openError: this.expire(reason) });
      return;
    }
    if (this.assistants.get() === null) void this.loadAssistants();
  }

  close(): void {
    const view = this.view;
    this.park();
    this.view = null;
    this.draft = null;
    this.sentDraft = null;
    this.state.set(CLOSED);
    if (view !== null) this.ai.closeView(view).catch(() => {});
  }

  /** What the panel waits for, or the answer not yet published or discarded, stays with its
   *  conversation. */
  private park(): void {
    const s = this.state.get();
    if (s.conversationId === null) return;
    const waiting = s.sending && this.sentDraft !== null;
    if (!waiting && s.answer === null) return;
    const state = { ...s, open: false, publishing: false, cancelling: false, errors: {} };
    this.parked.set(s.conversationId, { state, sentDraft: waiting ? this.sentDraft : null });
  }

  /** Signing out already cleared the back end's view; only the page forgets it, with every
   *  request and answer of the account. */
  forget(): void {
    this.epoch++;
    this.view = null;
    this.draft = null;
    this.sentDraft = null;
    this.parked.clear();
    this.state.set(CLOSED);
  }

  /** Reads the account's assistants; the failure's text when they could not be read. */
  async loadAssistants(): Promise<string | null> {
    try {
      this.assistants.set(await this.ai.assistants());
      return null;
    } catch (reason) {
      return this.expire(reason);
    }
  }

  private defaultProvider(current: AiProvider | null): AiProvider | null {
    const list = this.assistants.get() ?? [];
    if (current !== null && list.some((a) => a.provider === current)) return current;
    return list[0]?.provider ?? null;
  }

  private assistantsChanged(): void {
    const s = this.state.get();
    if (!s.open) return;
    const provider = this.defaultProvider(s.provider);
    if (provider !== s.provider) this.edit({ provider });
  }

  // ---- the choice ------------------------------------------------------------------------

  setProvider(provider: AiProvider): void {
    this.edit({ provider });
  }

  setPrompt(prompt: string): void {
    this.edit({ prompt });
  }

  setMode(mode: ScopeMode): void {
    this.edit({ mode });
  }

  setRecent(recent: number): void {
    this.edit({ recent });
  }

  /** Whether the timeline offers its messages for choosing. */
  selecting(): boolean {
    const s = this.state.get();
    return s.open && s.mode === "selected" && s.answer === null && s.openError === null;
  }

  toggleMessage(seq: number): void {
    const s = this.state.get();
    const selected = s.selected.includes(seq) ? s.selected.filter((x) => x !== seq) : [...s.selected, seq];
    this.edit({ selected });
  }

  async pickFile(): Promise<void> {
    const view = this.view;
    const draft = this.draft;
    if (view === null || draft === null || this.state.get().picking) return;
    this.patch({ picking: true, errors: {} });
    try {
      const picked = await this.ai.pickFile(view, draft);
      if (!this.current(view, draft)) return;
      // A cancelled dialog changes nothing.
      if (picked === null) this.patch({ picking: false });
      else this.edit({ picking: false, files: [...this.state.get().files, picked] });
    } catch (reason) {
      if (this.current(view, draft)) this.patch({ picking: false, errors: { files: this.expire(reason) } });
    }
  }

  async removeFile(id: Uuid): Promise<void> {
    const view = this.view;
    const draft = this.draft;
    if (view === null || draft === null) return;
    try {
      await this.ai.removeFile(view, draft, id);
      if (this.current(view, draft)) this.edit({ files: this.state.get().files.filter((f) => f.id !== id) });
    } catch (reason) {
      if (this.current(view, draft)) this.patch({ errors: { files: this.expire(reason) } });
    }
  }

  // ---- review and send -------------------------------------------------------------------

  async prepare(): Promise<void> {
    const view = this.view;
    const draft = this.draft;
    const s = this.state.get();
    if (view === null || draft === null) return;
    if (s.provider === null) {
      this.patch({ errors: { provider: "Configure this AI assistant in Settings" } });
      return;
    }
    const scope = scopeOf(s);
    const selection: Selection = { provider: s.provider, prompt: s.prompt, scope, files: s.files.map((f) => f.id) };
    const sequences = scope.kind === "selected" ? scope.sequences : [];
    const token = ++this.prepareToken;
    const generation = s.generation;
    this.patch({ preparing: true, errors: {} });
    try {
      const request = await this.ai.prepare(view, draft, selection);
      if (token !== this.prepareToken || !this.current(view, draft)) return;
      this.patch({ preparing: false, review: { request, generation, sequences }, reviewRefused: false, contextGone: false });
    } catch (reason) {
      if (token !== this.prepareToken || !this.current(view, draft)) return;
      const message = this.expire(reason);
      this.patch({ preparing: false, review: null, errors: { [requestField(message)]: message } });
    }
  }

  /** Back from the review to the choice; nothing was sent. */
  leaveReview(): void {
    this.prepareToken++;
    this.patch({ review: null, reviewRefused: false, contextGone: false, preparing: false });
  }

  async send(): Promise<void> {
    const view = this.view;
    const draft = this.draft;
    const s = this.state.get();
    if (view === null || draft === null || s.review === null || s.conversationId === null || isStale(s) || s.sending) return;
    const review = s.review;
    const conversationId = s.conversationId;
    const epoch = this.epoch;
    this.sentDraft = draft;
    this.patch({ sending: true, errors: {} });
    let outcome: SendOutcome;
    try {
      outcome = { ok: true, reply: await this.ai.send(view, draft, review.request.id) };
    } catch (reason) {
      outcome = { ok: false, reason };
    }
    if (epoch === this.epoch) await this.settleSend(conversationId, draft, review, outcome);
  }

  /** Stops the request the panel waits for; its send then ends without an answer. */
  async cancelSend(): Promise<void> {
    const view = this.view;
    const draft = this.sentDraft;
    const s = this.state.get();
    if (view === null || draft === null || !s.sending || s.cancelling) return;
    this.patch({ cancelling: true });
    try {
      await this.ai.cancel(view, draft);
    } catch (reason) {
      if (this.sentDraft === draft) this.patch({ cancelling: false, errors: { send: this.expire(reason) } });
    }
  }

  private answered(conversationId: Uuid, review: Review, reply: AiReply, kept: boolean): Partial<AiRequestState> {
    return {
      sending: false,
      cancelling: false,
      review: null,
      answer: { reply, assistant: review.request.assistant, nonce: review.request.id, kept },
      readers: this.hooks.others(conversationId) ?? [],
      files: [],
    };
  }

  /** The send's outcome goes to the panel that waits for it: the one shown, or the one its
   *  conversation keeps while the person is elsewhere. */
  private async settleSend(conversationId: Uuid, draft: Uuid, review: Review, outcome: SendOutcome): Promise<void> {
    const s = this.state.get();
    const view = this.view;
    if (view === null || s.conversationId !== conversationId || !s.sending || this.sentDraft !== draft) {
      const parked = this.parked.get(conversationId);
      if (parked === undefined || parked.sentDraft !== draft) return;
      if (outcome.ok) {
        this.parked.set(conversationId, { sentDraft: null, state: { ...parked.state, ...this.answered(conversationId, review, outcome.reply, true) } });
      } else {
        // Nothing came that could be published; the failure still ends an expired session.
        this.expire(outcome.reason);
        this.parked.delete(conversationId);
      }
      return;
    }
    this.sentDraft = null;
    // The sent draft is gone from the back end; a panel shown again after leaving has its own.
    const newDraft = this.draft === draft;
    if (outcome.ok) {
      this.patch(this.answered(conversationId, review, outcome.reply, false));
      if (newDraft) await this.beginNewDraft(view);
      return;
    }
    const message = this.expire(outcome.reason);
    if (STALE_REVIEW_TEXTS.has(message)) {
      // The draft is still there; only this review may not be sent.
      this.patch({ sending: false, cancelling: false, reviewRefused: true });
      return;
    }
    // The back end gave the request up with the send: a new one starts without its files.
    const hadFiles = this.state.get().files.length > 0;
    this.edit({ sending: false, cancelling: false, review: null, files: [] });
    this.patch({ errors: { send: message }, filesDropped: hadFiles });
    if (newDraft) await this.beginNewDraft(view);
  }

  private async beginNewDraft(view: Uuid): Promise<void> {
    const draft = this.newId();
    this.draft = draft;
    try {
      await this.ai.begin(view, draft);
    } catch (reason) {
      if (this.current(view, draft)) this.patch({ openError: this.expire(reason) });
    }
  }

  // ---- the answer ------------------------------------------------------------------------

  setReaders(readers: Uuid[]): void {
    this.patch({ readers });
  }

  /** Only members read a reply: one who left is no reader any more (one who joined may be
   *  chosen). Left as they are while the directory holds no such conversation. */
  private onlyMembers(conversationId: Uuid, readers: Uuid[]): Uuid[] {
    const others = this.hooks.others(conversationId);
    return others === null ? readers : readers.filter((r) => others.includes(r));
  }

  /** The directory moved: the readers of every answer follow its members. */
  membersMoved(): void {
    const s = this.state.get();
    if (s.answer !== null && s.conversationId !== null) {
      const readers = this.onlyMembers(s.conversationId, s.readers);
      if (readers.length !== s.readers.length) this.patch({ readers });
    }
    for (const [id, parked] of this.parked) {
      const readers = this.onlyMembers(id, parked.state.readers);
      if (readers.length !== parked.state.readers.length) parked.state = { ...parked.state, readers };
    }
  }

  /**
   * The open conversation's messages as the timeline now holds them: a message chosen for the
   * review that is recalled, or no longer there (hidden), makes the review out of date. What was
   * prepared is still what would be sent; the person reviews again before sending.
   */
  messagesMoved(
    conversationId: Uuid,
    messages: readonly Message[],
    recalled: ReadonlySet<number>,
    span: { hasMore: boolean; hasNewer: boolean },
  ): void {
    const s = this.state.get();
    const review = s.review;
    if (review === null || s.sending || s.contextGone || s.conversationId !== conversationId) return;
    const held = new Map(messages.map((m) => [m.seq, m]));
    // A hidden message leaves the loaded run from within it; one outside the run was let go of
    // (the timeline keeps a bounded run: read from a jump far back, or scrolled past) and says
    // nothing of its state, unless the run reaches the conversation's end on that side.
    let oldest = Infinity;
    let newest = -Infinity;
    for (const m of messages) {
      oldest = Math.min(oldest, m.seq);
      newest = Math.max(newest, m.seq);
    }
    const gone = review.sequences.filter((seq) => {
      if (recalled.has(seq)) return true;
      const message = held.get(seq);
      if (message !== undefined) return message.recalled;
      return (seq > oldest || !span.hasMore) && (seq < newest || !span.hasNewer);
    });
    if (gone.length === 0) return;
    this.patch({ contextGone: true, selected: s.selected.filter((seq) => !gone.includes(seq)) });
  }

  canPublish(): boolean {
    const s = this.state.get();
    return s.answer !== null && !s.publishing && utf8Length(s.answer.reply.text) <= REPLY_LIMIT_BYTES;
  }

  async publish(): Promise<void> {
    const s = this.state.get();
    const view = this.view;
    if (view === null || !this.canPublish() || s.answer === null || s.conversationId === null) return;
    const answer = s.answer;
    const conversationId = s.conversationId;
    this.patch({ publishing: true, errors: {} });
    try {
      await this.ai.publishReply(view, conversationId, {
        nonce: answer.nonce,
        provider: answer.assistant.provider,
        text: answer.reply.text,
        created_at: answer.reply.created_at,
        readers: this.onlyMembers(conversationId, s.readers),
      });
      // Published while the person went elsewhere: the conversation keeps it no longer.
      if (this.parked.get(conversationId)?.state.answer?.nonce === answer.nonce) this.parked.delete(conversationId);
      if (!this.current(view)) return;
      this.finishAnswer();
      this.hooks.published();
    } catch (reason) {
      if (this.current(view)) this.patch({ publishing: false, errors: { publish: this.expire(reason) } });
    }
  }

  /** An answer that arrived while the page that asked for it was gone: shown in the
   *  conversation's panel, ready to be reviewed and published. */
  async showKept(kept: KeptAiAnswer): Promise<void> {
    const { conversation } = kept;
    const s = this.state.get();
    if (!s.open || s.conversationId !== conversation) await this.open(conversation);
    if (this.state.get().conversationId !== conversation) return;
    this.patch(this.keptAnswer(kept));
  }

  /** An answer an earlier page asked for, kept with its conversation until the person opens it. */
  keepKept(kept: KeptAiAnswer): void {
    const s = this.state.get();
    if (s.open && s.conversationId === kept.conversation) {
      this.patch(this.keptAnswer(kept));
      return;
    }
    const state = { ...CLOSED, conversationId: kept.conversation, provider: this.defaultProvider(null), ...this.keptAnswer(kept) };
    this.parked.set(kept.conversation, { state, sentDraft: null });
  }

  private keptAnswer(kept: KeptAiAnswer): Partial<AiRequestState> {
    return {
      answer: { reply: kept.reply, assistant: kept.assistant, nonce: kept.disclosure, kept: true },
      readers: this.hooks.others(kept.conversation) ?? [],
    };
  }

  /** Done with the answer (published or not): the next request starts from a fresh choice. */
  finishAnswer(): void {
    this.edit({ answer: null, publishing: false, prompt: "", selected: [], files: [], readers: [] });
  }
}
