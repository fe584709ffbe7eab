// An AI request about the open conversation: the AI view and its draft in the back end, what the
// person chooses (assistant, prompt, messages, files), the review of exactly what would be
// disclosed, the one send it approves, and publishing the answer into the conversation.
//
// The back end names the view and the draft by ids the page makes; every answer is checked
// against the ids that are current when it arrives, so a late answer never lands in a newer
// request. Any change after a review makes that review stale: it can no longer be sent and asks
// to be prepared again.
import type { Failure } from "../bridge";
import type { AiCommands } from "../ai/bridge";
import { STALE_REVIEW_TEXTS, requestField, type RequestField } from "../ai/fields";
import type { AiProvider, AiReply, AiScope, Assistant, PickedFile, PreparedRequest, Selection } from "../ai/records";
import { randomUuid, utf8Length } from "../format/text";
import type { Uuid } from "../records";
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
}

export interface Answer {
  reply: AiReply;
  assistant: Assistant;
  /** The reply's id on the page, kept for a retried publish. */
  nonce: Uuid;
  /** Asked for by an earlier page of the window, which went away before it came. */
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
  sending: boolean;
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
  sending: false,
  answer: null,
  readers: [],
  publishing: false,
  errors: {},
  filesDropped: false,
};

export function isStale(s: AiRequestState): boolean {
  return s.review !== null && (s.reviewRefused || s.review.generation !== s.generation);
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
  /** The members who may read a published reply, other than the account itself. */
  others(conversationId: Uuid): Uuid[];
  published(): void;
}

export class AiRequestController {
  readonly state = new Store<AiRequestState>(CLOSED);
  private view: Uuid | null = null;
  private draft: Uuid | null = null;
  private prepareToken = 0;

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

  async open(conversationId: Uuid): Promise<void> {
    const view = this.newId();
    const draft = this.newId();
    this.view = view;
    this.draft = draft;
    this.state.set({ ...CLOSED, open: true, conversationId, provider: this.defaultProvider(null) });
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
    this.view = null;
    this.draft = null;
    this.state.set(CLOSED);
    if (view !== null) this.ai.closeView(view).catch(() => {});
  }

  /** Signing out already cleared the back end's view; only the page forgets it. */
  forget(): void {
    this.view = null;
    this.draft = null;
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
    const selection: Selection = { provider: s.provider, prompt: s.prompt, scope: scopeOf(s), files: s.files.map((f) => f.id) };
    const token = ++this.prepareToken;
    const generation = s.generation;
    this.patch({ preparing: true, errors: {} });
    try {
      const request = await this.ai.prepare(view, draft, selection);
      if (token !== this.prepareToken || !this.current(view, draft)) return;
      this.patch({ preparing: false, review: { request, generation }, reviewRefused: false });
    } catch (reason) {
      if (token !== this.prepareToken || !this.current(view, draft)) return;
      const message = this.expire(reason);
      this.patch({ preparing: false, review: null, errors: { [requestField(message)]: message } });
    }
  }

  /** Back from the review to the choice; nothing was sent. */
  leaveReview(): void {
    this.prepareToken++;
    this.patch({ review: null, reviewRefused: false, preparing: false });
  }

  async send(): Promise<void> {
    const view = this.view;
    const draft = this.draft;
    const s = this.state.get();
    if (view === null || draft === null || s.review === null || isStale(s) || s.sending) return;
    const review = s.review;
    this.patch({ sending: true, errors: {} });
    try {
      const reply = await this.ai.send(view, draft, review.request.id);
      if (!this.current(view, draft)) return;
      const others = s.conversationId ? this.hooks.others(s.conversationId) : [];
      this.patch({
        sending: false,
        review: null,
        answer: { reply, assistant: review.request.assistant, nonce: this.newId() },
        readers: others,
        files: [],
      });
      await this.beginNewDraft(view);
    } catch (reason) {
      if (!this.current(view, draft)) return;
      const message = this.expire(reason);
      if (STALE_REVIEW_TEXTS.has(message)) {
        // The draft is still there; only this review may not be sent.
        this.patch({ sending: false, reviewRefused: true });
        return;
      }
      // The back end gave the request up with the send: a new one starts without its files.
      const hadFiles = this.state.get().files.length > 0;
      this.edit({ sending: false, review: null, files: [] });
      this.patch({ errors: { send: message }, filesDropped: hadFiles });
      await this.beginNewDraft(view);
    }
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

  canPublish(): boolean {
    const s = this.state.get();
    return s.answer !== null && !s.publishing && utf8Length(s.answer.reply.text) <= REPLY_LIMIT_BYTES;
  }

  async publish(): Promise<void> {
    const s = this.state.get();
    const view = this.view;
    if (view === null || !this.canPublish() || s.answer === null || s.conversationId === null) return;
    const answer = s.answer;
    this.patch({ publishing: true, errors: {} });
    try {
      await this.ai.publishReply(view, s.conversationId, {
        nonce: answer.nonce,
        provider: answer.assistant.provider,
        text: answer.reply.text,
        created_at: answer.reply.created_at,
        readers: s.readers,
      });
      if (!this.current(view)) return;
      this.finishAnswer();
      this.hooks.published();
    } catch (reason) {
      if (this.current(view)) this.patch({ publishing: false, errors: { publish: this.expire(reason) } });
    }
  }

  /** An answer that arrived while the page that asked for it was gone: shown in the
   *  conversation's panel, ready to be reviewed and published. */
  async showKept(conversationId: Uuid, assistant: Assistant, reply: AiReply): Promise<void> {
    const s = this.state.get();
    if (!s.open || s.conversationId !== conversationId) await this.open(conversationId);
    if (this.state.get().conversationId !== conversationId) return;
    this.patch({ answer: { reply, assistant, nonce: this.newId(), kept: true }, readers: this.hooks.others(conversationId) });
  }

  /** Done with the answer (published or not): the next request starts from a fresh choice. */
  finishAnswer(): void {
    this.edit({ answer: null, publishing: false, prompt: "", selected: [], files: [], readers: [] });
  }
}
