// The AI assistant commands of the in-memory back end: assistants per account, the one AI view
// with its draft, picked files from a script, preparing and sending to a pretend provider that
// answers with the prompt it was asked. The texts are the application's own.
import type { AiProvider, Assistant, PickedFile, PreparedRequest, PublishAiReply, Selection } from "../src/ai/records";
import { PROVIDERS } from "../src/ai/providers";
import { randomUuid, utf8Length } from "../src/format/text";
import type { Message, Uuid } from "../src/records";

function err(message: string): { expired: boolean; message: string } {
  return { expired: false, message };
}

/** What the fake needs of the chat around it. */
export interface AiHost {
  me(): { id: Uuid; handle: string };
  /** The conversation's messages the account can see, oldest first; throws for a stranger's. */
  messagesOf(conversationId: Uuid): Message[];
  publish(conversationId: Uuid, reply: PublishAiReply): void;
  now(): number;
}

interface Draft {
  id: Uuid;
  files: { id: Uuid; name: string; text: string }[];
  prepared: { id: Uuid; context: string; assistant: Assistant } | null;
}

export interface SentRequest {
  endpoint: string;
  model: string;
  context: string;
}

type Handler = (args: Record<string, unknown>) => unknown;

const NAME = /^[\p{L}\p{N}_-]{1,32}$/u;
const MODEL = /^[A-Za-z0-9._:/-]{1,128}$/;
const KEY = /^[\x21-\x7e]{1,512}$/;

export class FakeAi {
  private readonly assistants = new Map<Uuid, { info: Assistant; key: string }[]>();
  private view: { id: Uuid; conversation: Uuid; draft: Draft | null } | null = null;
  /** Files the next dialogs answer with; null is a cancelled dialog. */
  readonly picks: ({ name: string; text: string } | null)[] = [];
  /** Every request "sent" to a provider, as it would travel. */
  readonly sent: SentRequest[] = [];
  /** While true the pretend provider holds its answers until `release()`; Cancel stops one. */
  hold = false;
  private held: { draft: Uuid; go: () => void; stop: () => void }[] = [];
  /** The pretend provider's answer; by default it repeats the prompt. */
  answer: (context: { prompt: string }, model: string) => string = (c, model) => `Answer from ${model}: ${c.prompt}`;

  constructor(private readonly host: AiHost) {}

  /** The page is a window; the invitation window has no AI view. */
  window = "main";

  private list(): { info: Assistant; key: string }[] {
    const me = this.host.me();
    const list = this.assistants.get(me.id) ?? [];
    this.assistants.set(me.id, list);
    return list;
  }

  private base(provider: AiProvider, text: unknown): string {
    const trimmed = typeof text === "string" ? text.trim() : "";
    if (trimmed === "") return PROVIDERS[provider].defaultBase;
    let url: URL;
    try {
      url = new URL(trimmed);
    } catch {
      throw err("Enter a valid HTTPS API base URL");
    }
    if (url.protocol !== "https:" || url.username || url.password || trimmed.includes("?") || trimmed.includes("#")) {
      throw err("Enter an HTTPS API base URL without credentials, query parameters or a fragment");
    }
    if (!url.pathname.endsWith("/")) url.pathname += "/";
    return url.toString();
  }

  /** A sign-in or sign-out: the view of the session before is gone. */
  endSession(): void {
    this.view = null;
  }

  /** Every held answer goes on. */
  release(): void {
    const held = this.held;
    this.held = [];
    for (const h of held) h.go();
  }

  get holding(): number {
    return this.held.length;
  }

  private draft(args: Record<string, unknown>): Draft {
    if (!this.view || this.view.id !== args.view) throw err("Open a normal chat to ask an AI assistant");
    if (!this.view.draft || this.view.draft.id !== args.draft) throw err("Open a new AI request");
    return this.view.draft;
  }

  readonly handlers: Record<string, Handler> = {
    ai_assistants: () => this.list().map((a) => a.info),
    ai_save_assistant: (a) => {
      const provider = a.provider as AiProvider;
      const base = typeof a.baseUrl === "string" && a.baseUrl.trim() !== "" ? this.base(provider, a.baseUrl) : null;
      const list = this.list();
      const name = String(a.name ?? "").trim();
      const model = String(a.model ?? "").trim();
      if (!NAME.test(name)) throw err("Use 1–32 letters, numbers, underscores or hyphens for the mention name");
      if (!MODEL.test(model)) throw err("Enter the provider's model ID");
      if (list.some((e) => e.info.provider !== provider && e.info.name.trim() === name)) throw err("That mention name is already in use");
      let key: string;
      if (a.key === undefined) {
        const stored = list.find((e) => e.info.provider === provider);
        if (!stored) throw err("Enter an API key");
        if (this.base(provider, stored.info.base_url) !== this.base(provider, base)) throw err("Enter the API key for the new base URL");
        key = stored.key;
      } else {
        key = String(a.key).trim();
        if (!KEY.test(key)) throw err("Enter a valid API key");
      }
      const kept = list.filter((e) => e.info.provider !== provider);
      kept.push({ info: { provider, name, model, base_url: base }, key });
      this.assistants.set(this.host.me().id, kept);
      return kept.map((e) => e.info);
    },
    ai_remove_assistant: (a) => {
      const kept = this.list().filter((e) => e.info.provider !== a.provider);
      this.assistants.set(this.host.me().id, kept);
      return kept.map((e) => e.info);
    },
    ai_test_connection: (a) => {
      const provider = a.provider as AiProvider;
      const base = this.base(provider, a.baseUrl);
      if (a.key === undefined) {
        const stored = this.list().find((e) => e.info.provider === provider);
        if (!stored) throw err("Enter an API key");
        if (this.base(provider, stored.info.base_url) !== base) throw err("Enter the API key for the new base URL");
      } else if (!KEY.test(String(a.key).trim())) throw err("Enter a valid API key");
      return { authenticated: true, models: ["deepseek-chat", "gpt-4.1-mini", "grok-3"] };
    },
    ai_open_view: (a) => {
      if (this.window !== "main") throw err("AI is only available in normal chats");
      this.view = { id: a.view as Uuid, conversation: a.conversation as Uuid, draft: null };
      return null;
    },
    ai_close_view: (a) => {
      if (this.view?.id === a.view) this.view = null;
      return null;
    },
    ai_begin: (a) => {
      if (!this.view || this.view.id !== a.view) throw err("Open a normal chat to ask an AI assistant");
      this.view.draft = { id: a.draft as Uuid, files: [], prepared: null };
      return null;
    },
    ai_cancel: (a) => {
      const view = this.view;
      if (view && view.id === a.view && view.draft?.id === a.draft) view.draft = null;
      // A request the provider works on stops, whatever view is open now.
      for (const h of this.held.filter((x) => x.draft === a.draft)) h.stop();
      this.held = this.held.filter((x) => x.draft !== a.draft);
      return null;
    },
    ai_pick_file: (a) => {
      const draft = this.draft(a);
      if (draft.files.length >= 3) throw err("Select up to three text files");
      this.host.messagesOf(this.view!.conversation);
      const pick = this.picks.length > 0 ? this.picks.shift()! : { name: "notes.txt", text: "Bring a jacket.\n" };
      if (pick === null) return null;
      if (utf8Length(pick.text) > 32768) throw err("Select a text file of up to 32 KiB");
      const file = { id: randomUuid(), ...pick };
      draft.files.push(file);
      draft.prepared = null;
      const reply: PickedFile = { id: file.id, name: file.name, bytes: utf8Length(file.text) };
      return reply;
    },
    ai_remove_file: (a) => {
      const draft = this.draft(a);
      draft.files = draft.files.filter((f) => f.id !== a.id);
      draft.prepared = null;
      return null;
    },
    ai_prepare: (a) => {
      const draft = this.draft(a);
      draft.prepared = null;
      const selection = a.selection as Selection;
      const messages = this.messages(this.view!.conversation, selection);
      const prompt = selection.prompt.trim();
      if (prompt === "" || utf8Length(prompt) > 8192) throw err("Enter a prompt of up to 8 KiB");
      const stored = this.list().find((e) => e.info.provider === selection.provider);
      if (!stored) throw err("Configure this AI assistant in Settings");
      const files = draft.files.filter((f) => selection.files.includes(f.id)).map((f) => ({ name: f.name, text: f.text }));
      if (files.length !== selection.files.length) throw err("Some files are unavailable for this request. Select them again.");
      const snapshot = { prompt, messages, files };
      const context = JSON.stringify(snapshot);
      if (utf8Length(context) > 262144) throw err("Choose fewer messages or files. AI context is limited to 256 KiB.");
      const request: PreparedRequest = {
        id: randomUuid(),
        endpoint: this.base(stored.info.provider, stored.info.base_url) + "responses",
        assistant: stored.info,
        snapshot,
      };
      draft.prepared = { id: request.id, context, assistant: stored.info };
      return request;
    },
    ai_send: (a) => {
      const draft = this.draft(a);
      if (!draft.prepared || draft.prepared.id !== a.approval) throw err("Review a fresh disclosure before sending");
      this.view!.draft = null;
      const { assistant, context } = draft.prepared;
      this.sent.push({ endpoint: this.base(assistant.provider, assistant.base_url) + "responses", model: assistant.model, context });
      const reply = { text: this.answer(JSON.parse(context) as { prompt: string }, assistant.model), created_at: this.host.now() };
      if (!this.hold) return reply;
      const draftId = draft.id;
      return new Promise((resolve, reject) => {
        this.held.push({ draft: draftId, go: () => resolve(reply), stop: () => reject(err("The AI request was cancelled")) });
      });
    },
    publish_ai_reply: (a) => {
      if (!this.view || this.view.id !== a.view || this.view.conversation !== a.conversation) {
        throw err("Open a normal chat to ask an AI assistant");
      }
      this.host.publish(a.conversation as Uuid, a.reply as PublishAiReply);
      return null;
    },
  };

  private messages(conversation: Uuid, selection: Selection) {
    const texts = this.host.messagesOf(conversation).filter((m) => m.text !== null && !m.recalled && m.attachment === null);
    const scope = selection.scope;
    let chosen: Message[] = [];
    if (scope.kind === "recent") {
      if (scope.limit < 1 || scope.limit > 60) throw err("Choose up to 60 recent messages");
      chosen = texts.slice(-scope.limit);
    } else if (scope.kind === "selected") {
      if (scope.sequences.length < 1 || scope.sequences.length > 60) throw err("Select between 1 and 60 messages");
      chosen = texts.filter((m) => scope.sequences.includes(m.seq));
      if (chosen.length !== scope.sequences.length) throw err("Some selected messages are unavailable in this chat");
    }
    return chosen.map((m) => ({ sender: m.sender.handle, text: m.text! }));
  }
}
