// An in-memory stand-in for the back end behind the command channel: a few accounts with
// contacts, a direct conversation and a group, enough for the page to be opened and driven
// without the application (the harness) and for the page's tests.
import type { Channel, SecretFieldState, SecretFields, Unlisten } from "../src/channel";
import type {
  Attachment,
  CloseAction,
  MessageNotices,
  Conversation,
  ConversationRequest,
  Directory,
  FileFilter,
  Message,
  PendingContact,
  PreferencesView,
  Profile,
  ReadUpdate,
  SendMessage,
  User,
  Uuid,
} from "../src/records";
import type { KeptOutcomes, KeptSend } from "../src/kept_outcomes";
import { SECRET_FIELD_HEADER, SECRET_HEADER } from "../src/bridge";
import { randomUuid } from "../src/format/text";
import { FakeAi } from "./fake_ai";
import { FakePrivate } from "./fake_private";
import { FakeTransfers } from "./fake_transfers";

export const OFFICIAL_SERVER = "https://chat.pelnix.example";

interface Account {
  user: User;
  password: string;
  bio: string | null;
  receipts: boolean;
  hidden: Set<number>;
  readThrough: Map<Uuid, number>;
  notes: Map<Uuid, { remark: string; contact_info: string }>;
  avatar: Uuid | null;
  cover: Uuid | null;
}

interface Room {
  id: Uuid;
  title: string | null;
  members: Uuid[];
}

interface Request {
  id: Uuid;
  from: Uuid;
  to: Uuid;
  greeting: string;
}

export interface FakeOptions {
  now?: () => number;
  /** Start with this account's sign-in saved, as after an earlier session. */
  savedHandle?: string;
}

type Handler = (args: Record<string, unknown>) => unknown;

const PAGE = 60;

function err(message: string, expired = false): { expired: boolean; message: string } {
  return { expired, message };
}

/** The back end's check of a service address, with its texts. */
function checkServerAddress(text: string): void {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw err("Enter a server address such as https://chat.example.com");
  }
  const loopback = url.hostname === "127.0.0.1" || url.hostname === "[::1]";
  const bare = url.host !== "" && !url.username && !url.password && url.pathname === "/" && !url.search && !url.hash;
  if (!bare || !(url.protocol === "https:" || (url.protocol === "http:" && loopback))) {
    throw err("Use an HTTPS server address without a path. Local development can use HTTP on loopback.");
  }
}

/**
 * The shell's secret fields, as a test drives them: `type` is what the shell does with the keys a
 * person types into the focused field. The page never has the text.
 */
export class FakeSecretFields implements SecretFields {
  readonly texts = new Map<string, string>();
  focused: string | null = null;
  constructor(private readonly emit: (event: string, payload: unknown) => void) {}
  private state(field: string): SecretFieldState {
    return { field, length: [...(this.texts.get(field) ?? "")].length, selected: false };
  }
  focus(field: string) {
    this.focused = field;
    return Promise.resolve(this.state(field));
  }
  blur(field: string) {
    if (this.focused === field) this.focused = null;
    return Promise.resolve(this.state(field));
  }
  clear(field: string) {
    this.texts.delete(field);
    return Promise.resolve(this.state(field));
  }
  /** Keys typed into the focused field; false when none has the focus. */
  type(text: string): boolean {
    if (this.focused === null) return false;
    this.texts.set(this.focused, (this.texts.get(this.focused) ?? "") + text);
    this.emit("secret-field", this.state(this.focused));
    return true;
  }
}

export class FakeBackend implements Channel {
  /** Set by a test that plays the shell, which types secret fields itself. */
  secretFields?: FakeSecretFields;
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  /** The commands that came as secret calls (their arguments are among `calls`), in order. */
  readonly secretCalls: string[] = [];
  private readonly failures = new Map<string, unknown[]>();
  private readonly lostAnswers = new Map<string, unknown[]>();
  private readonly aiNonces = new Set<Uuid>();
  /** What the back end kept of calls whose page went away; `kept_outcomes` takes it. */
  kept: KeptOutcomes = { sends: [], ai_answers: [] };
  /** Per account, the sends that failed and were neither sent nor deleted since (`unsent_messages`). */
  unsent = new Map<Uuid, KeptSend[]>();
  /** The conversation a page of the window has open (`keep_open_conversation`). */
  openConversation: { account: Uuid; conversation: Uuid | null } | null = null;
  /** The nonces of the messages sent, as the service keeps them to tell a retry. */
  private readonly sentNonces = new Set<string>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly accounts = new Map<Uuid, Account>();
  private readonly rooms: Room[] = [];
  private readonly messages: Message[] = [];
  private readonly requests: Request[] = [];
  private readonly contacts = new Set<string>();
  private readonly invites = new Map<Uuid, Uuid>();
  private seq = 0;
  /** The last `sync` head (directory and recalled list) as text, and the revision naming it. */
  private syncHead = { text: "", revision: 0 };
  private signedIn: Account | null = null;
  private saved: Account | null = null;
  private prefs: { server: string; private_quiet: boolean; close_action?: CloseAction; message_notices?: MessageNotices } = {
    server: OFFICIAL_SERVER,
    private_quiet: false,
  };
  readonly now: () => number;
  /** What `preferences` says of the tray; a test may take it away. */
  trayAvailable = true;
  /** The picture on the system clipboard, as the shell would read it (null: none; a text: the
   *  shell's refusal, as for an owner that does not answer). */
  clipboard: Uint8Array | string | null = null;
  /** The AI assistant commands, with their own test controls. */
  readonly ai: FakeAi = new FakeAi({
    me: () => this.client().user,
    messagesOf: (id) => {
      const me = this.client();
      const room = this.rooms.find((r) => r.id === id);
      if (!room || !room.members.includes(me.user.id)) throw err("AI is only available in your normal chats");
      return this.visibleTo(me).filter((m) => m.conversation_id === id && !me.hidden.has(m.seq));
    },
    publish: (id, reply) => {
      const room = this.room(id);
      if (reply.readers.some((r) => !room.members.includes(r))) throw err("Every reader must be a member of the conversation.");
      // A nonce published before is the same reply, as the service takes it.
      if (this.aiNonces.has(reply.nonce)) return;
      this.aiNonces.add(reply.nonce);
      const message = this.add(this.client(), id, reply.text, null);
      message.ai_provider = reply.provider;
      message.created_at = reply.created_at;
    },
    now: () => this.now(),
  });
  /** Sharing, saving and the transfer list, with their own test controls. */
  readonly transfers: FakeTransfers = new FakeTransfers({
    me: () => this.client().user,
    hasConversation: (id) => this.rooms.some((r) => r.id === id && r.members.includes(this.client().user.id)),
    messageWith: (id) => {
      const me = this.client();
      return this.visibleTo(me).find((m) => m.attachment?.id === id && !me.hidden.has(m.seq));
    },
    announce: (id, attachment) => void this.add(this.client(), id, null, attachment),
  });
  /** Private rooms, nearby devices and QR codes, with their own test controls. */
  readonly private: FakePrivate = new FakePrivate({
    me: () => this.client().user,
    user: (handle) => {
      const account = this.byHandle(handle);
      if (!account) throw new Error(`no account ${handle}`);
      return account.user;
    },
    members: (id) => {
      const me = this.client();
      const room = this.rooms.find((r) => r.id === id && r.members.includes(me.user.id));
      return room?.members.map((m) => this.accounts.get(m)!.user);
    },
    conversations: () => {
      const me = this.client();
      return this.rooms
        .filter((r) => r.members.includes(me.user.id))
        .map((r) => ({ id: r.id, members: r.members.map((m) => this.accounts.get(m)!.user) }));
    },
    emit: (event, payload) => this.emit(event, payload),
    now: () => this.now(),
  });
  /** Called after every message the fake adds, so a harness can make peers answer. */
  onMessage: (message: Message) => void = () => {};

  constructor(options: FakeOptions = {}) {
    this.now = options.now ?? (() => Date.now());
    this.seedDemo();
    if (options.savedHandle) this.saved = this.byHandle(options.savedHandle) ?? null;
  }

  // ---- test controls --------------------------------------------------------------------

  /** The next call of `command` fails with `reason` (a CommandError object or a plain text). */
  failNext(command: string, reason: unknown): void {
    const queue = this.failures.get(command) ?? [];
    queue.push(reason);
    this.failures.set(command, queue);
  }

  /** The next call of `command` is carried out, but answers with `reason`, as a request the
   *  service took whose answer was lost (a time-out). */
  loseNextAnswer(command: string, reason: unknown): void {
    const queue = this.lostAnswers.get(command) ?? [];
    queue.push(reason);
    this.lostAnswers.set(command, queue);
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  byHandle(handle: string): Account | undefined {
    return [...this.accounts.values()].find((a) => a.user.handle === handle);
  }

  /** Another account posts into a conversation, as a peer would. */
  post(handle: string, conversationId: Uuid, text: string, replyTo?: number): Message {
    const account = this.byHandle(handle);
    if (!account) throw new Error(`no account ${handle}`);
    return this.add(account, conversationId, text, null, replyTo);
  }

  /** Another account shares a file into a conversation. */
  postFile(handle: string, conversationId: Uuid, attachment: Attachment): Message {
    const account = this.byHandle(handle);
    if (!account) throw new Error(`no account ${handle}`);
    return this.add(account, conversationId, null, attachment);
  }

  /** A group's members rename it. */
  retitle(conversationId: Uuid, title: string): void {
    const room = this.rooms.find((r) => r.id === conversationId);
    if (!room || room.title === null) throw new Error("no such group");
    room.title = title;
  }

  /** What the service holds of a conversation, oldest first. */
  messagesIn(conversationId: Uuid): Message[] {
    return this.messages.filter((m) => m.conversation_id === conversationId);
  }

  /**
   * A long-time user's history for alice: `conversations` more conversations (direct ones with
   * accounts of their own, and `groups` groups of `groupSize` members) with a message or two
   * each, and one direct conversation with "archie" of `messages` messages over three years
   * (short and long texts, quotes, recalls, files). Answers that conversation's id.
   */
  seedHistory(options: { conversations: number; groups?: number; groupSize?: number; messages: number }): Uuid {
    const alice = this.byHandle("alice")!;
    const groups = options.groups ?? 0;
    const groupSize = options.groupSize ?? 2;
    const now = this.now();
    const put = (from: Account, room: Room, at: number, text: string | null, extra: Partial<Message> = {}) => {
      this.seq += 1;
      const m: Message = { seq: this.seq, conversation_id: room.id, sender: from.user, created_at: at, text, attachment: null, recalled: false, ...extra };
      this.messages.push(m);
      from.readThrough.set(room.id, this.seq);
      return m;
    };
    const people: Account[] = [];
    const person = (i: number) => {
      while (people.length <= i) people.push(this.addAccount(`peer${people.length}`, "pelnix-peer", null));
      return people[i]!;
    };
    for (let i = 0; i < options.conversations; i++) {
      const at = now - (i + 1) * 3_600_000;
      if (i < groups) {
        const members = Array.from({ length: groupSize - 1 }, (_, k) => person((i * 7 + k) % (options.conversations - groups + groupSize)));
        const room: Room = { id: randomUuid(), title: `Group ${i}`, members: [alice.user.id, ...members.map((m) => m.user.id)] };
        this.rooms.push(room);
        put(members[0]!, room, at, `Group ${i} news`);
      } else {
        const other = person(i - groups);
        this.link(alice.user.id, other.user.id);
        const room: Room = { id: randomUuid(), title: null, members: [alice.user.id, other.user.id] };
        this.rooms.push(room);
        put(other, room, at, `Hello from ${other.user.handle}`);
      }
    }
    const archie = this.addAccount("archie", "pelnix-archie", null);
    this.link(alice.user.id, archie.user.id);
    const long: Room = { id: randomUuid(), title: null, members: [alice.user.id, archie.user.id] };
    this.rooms.push(long);
    const span = 3 * 365 * 86_400_000;
    const first = this.seq + 1;
    for (let i = 0; i < options.messages; i++) {
      const from = i % 3 === 0 ? alice : archie;
      const at = now - span + Math.floor((i * span) / options.messages);
      const extra: Partial<Message> = {};
      if (i % 17 === 5) extra.reply_to = first + i - 3;
      if (i % 97 === 11) extra.recalled = true;
      if (i % 53 === 7) {
        extra.attachment = { id: randomUuid(), name: `file-${i}.pdf`, kind: "file", size: 10_000 + i, sha256: "0".repeat(64) };
        put(from, long, at, null, extra);
      } else {
        put(from, long, at, i % 5 === 0 ? `Message ${i}: ${"a longer line of text ".repeat(1 + (i % 9))}` : `Message ${i}`, extra);
      }
    }
    return long.id;
  }

  /** A member leaves a conversation (the directory drops them at the next pass). */
  leave(conversationId: Uuid, handle: string): void {
    const room = this.room(conversationId);
    const id = this.byHandle(handle)!.user.id;
    room.members = room.members.filter((m) => m !== id);
  }

  roomWithTitle(title: string | null, ...handles: string[]): Uuid {
    const ids = handles.map((h) => this.byHandle(h)!.user.id);
    const room = this.rooms.find((r) => r.title === title && ids.every((id) => r.members.includes(id)));
    if (!room) throw new Error("no such conversation");
    return room.id;
  }

  // ---- channel --------------------------------------------------------------------------

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    if (command !== "send_message") return this.answer(command, args);
    // As the back end does, a failed send is kept in the account's profile until it goes.
    const account = this.signedIn?.user.id;
    const message = args.message as SendMessage;
    const send: KeptSend = {
      conversation: args.conversation as Uuid,
      message: { nonce: message.nonce, text: message.text, reply_to: message.reply_to ?? null },
      error: "",
      started_at: this.now(),
    };
    const answer = this.answer(command, args);
    if (account !== undefined) {
      answer.then(
        () => this.dropUnsent(account, message.nonce),
        (reason: unknown) => {
          this.dropUnsent(account, message.nonce);
          const list = this.unsent.get(account) ?? [];
          list.push({ ...send, error: (reason as { message?: string }).message ?? String(reason) });
          this.unsent.set(account, list);
        },
      );
    }
    return answer;
  }

  private dropUnsent(account: Uuid, nonce: Uuid): void {
    const list = this.unsent.get(account);
    if (list) this.unsent.set(account, list.filter((s) => s.message.nonce !== nonce));
  }

  private answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const queued = this.failures.get(command);
    if (queued && queued.length > 0) return Promise.reject(queued.shift());
    const handler =
      this.handlers[command] ?? this.ai.handlers[command] ?? this.transfers.handlers[command] ?? this.private.handlers[command];
    if (!handler) return Promise.reject(`unknown command ${command}`);
    try {
      const result = handler(structuredClone(args));
      // A command that waits (a held AI send) answers when it is done.
      if (result instanceof Promise) return result.then((value) => structuredClone(value));
      const answer = structuredClone(result);
      const lost = this.lostAnswers.get(command);
      if (lost && lost.length > 0) return Promise.reject(lost.shift());
      return Promise.resolve(answer);
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<unknown> {
    // A secret call is the JSON call with its secret as one more argument, as the back end reads it.
    const secret = headers[SECRET_HEADER];
    const field = headers[SECRET_FIELD_HEADER];
    if (secret !== undefined && field !== undefined) {
      // The shell adds the field's text; a body that holds a secret of its own is refused.
      if (!this.secretFields || body.indexOf(0) >= 0) return Promise.reject("The call is malformed.");
      const args = JSON.parse(new TextDecoder().decode(body)) as Record<string, unknown>;
      this.secretCalls.push(command);
      return this.invoke(command, { ...args, [secret]: this.secretFields.texts.get(field) ?? "" });
    }
    if (secret !== undefined) {
      const split = body.indexOf(0);
      if (split < 0) return Promise.reject(`invalid args \`${secret}\` for command \`${command}\`: the secret call has no secret`);
      const decoder = new TextDecoder();
      const args = JSON.parse(decoder.decode(body.subarray(0, split))) as Record<string, unknown>;
      this.secretCalls.push(command);
      return this.invoke(command, { ...args, [secret]: decoder.decode(body.subarray(split + 1)) });
    }
    this.calls.push({ command, args: { bytes: body.length, headers } });
    const queued = this.failures.get(command);
    if (queued && queued.length > 0) return Promise.reject(queued.shift());
    try {
      if (command === "check_pasted_image" || command === "paste_image") {
        return Promise.resolve(this.transfers.raw(command, body, headers));
      }
      if (command !== "set_profile_image") return Promise.reject(`unknown command ${command}`);
      const kind = headers["pelnix-profile-image"];
      if (kind !== "avatar" && kind !== "cover") throw err("Choose an avatar or cover image");
      const me = this.client();
      if (body.length === 0) throw err("Choose a PNG, JPEG, WebP, GIF or BMP image.");
      // A new image is a new id: the page's cache key for it.
      me[kind] = randomUuid();
      return Promise.resolve(null);
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  clipboardImage(): Promise<Uint8Array | null> {
    this.calls.push({ command: "clipboard_image", args: {} });
    return typeof this.clipboard === "string" ? Promise.reject(this.clipboard) : Promise.resolve(this.clipboard);
  }

  listen(event: string, handler: (payload: unknown) => void): Unlisten {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  // ---- the commands ---------------------------------------------------------------------

  private client(): Account {
    if (!this.signedIn) throw err("Sign in to continue");
    return this.signedIn;
  }

  private readonly handlers: Record<string, Handler> = {
    preferences: () => {
      const view: PreferencesView = { ...this.prefs, official_server: OFFICIAL_SERVER, tray_available: this.trayAvailable };
      // As the back end does: only the main window learns the saved account.
      if (this.saved && this.private.windowLabel === "main")
        view.saved_account = { user: this.saved.user, server: this.prefs.server, avatar: null };
      if (this.signedIn && this.private.windowLabel === "main") view.session = { user: this.signedIn.user, server: this.prefs.server };
      return view;
    },
    set_close_action: (a) => {
      this.prefs.close_action = a.action as CloseAction;
      return null;
    },
    set_private_quiet: (a) => {
      this.prefs.private_quiet = a.quiet === true;
      return null;
    },
    set_message_notices: (a) => {
      this.prefs.message_notices = a.notices as MessageNotices;
      return null;
    },
    close_main_window: () => null,
    // The desktop outside the page: the browser's page records what was asked.
    open_link: () => null,
    notify_message: () => true,
    show_unread: () => null,
    login: (a) => {
      if (this.signedIn) throw err("Sign out before changing accounts");
      const server = String(a.server ?? "").trim();
      checkServerAddress(server);
      const handle = String(a.handle ?? "").trim().toLowerCase();
      let account = this.byHandle(handle);
      if (a.register === true) {
        if (account) throw err("That handle is already taken");
        if (String(a.password).length < 8) throw err("Choose a password of at least 8 characters");
        account = this.addAccount(handle, String(a.password), null);
      } else if (!account || account.password !== a.password) {
        throw err("Wrong handle or password", true);
      }
      this.signedIn = account;
      this.ai.endSession();
      this.saved = account;
      this.prefs.server = server;
      return { user: account.user, server };
    },
    restore_session: (a) => {
      if (this.signedIn) throw err("Sign out before changing accounts");
      if (!this.saved || this.saved.user.id !== a.accountId || a.server !== this.prefs.server) {
        throw err("The saved sign-in is unavailable. Enter your password to sign in.", true);
      }
      this.signedIn = this.saved;
      this.ai.endSession();
      return { user: this.saved.user, server: this.prefs.server };
    },
    logout: () => {
      this.saved = null;
      this.signedIn = null;
      this.ai.endSession();
      return null;
    },
    directory: () => this.directoryOf(this.client()),
    sync: (a) => {
      const me = this.client();
      const visible = this.visibleTo(me);
      const directory = this.directoryOf(me);
      const recalled = visible.filter((m) => m.recalled).map((m) => m.seq);
      // As the application does: a new revision for every new head, and the head left out for a
      // page that holds the current one.
      const text = JSON.stringify([me.user.id, directory, recalled]);
      if (text !== this.syncHead.text) this.syncHead = { text, revision: this.syncHead.revision + 1 };
      const held = a.revision === this.syncHead.revision;
      return {
        directory: held ? null : directory,
        recalled: held ? null : recalled,
        server_now: this.now(),
        last_seq: visible.reduce((max, m) => Math.max(max, m.seq), 0),
        latest_ai_seq: visible.filter((m) => m.ai_provider).reduce((max, m) => Math.max(max, m.seq), 0),
        revision: this.syncHead.revision,
      };
    },
    messages: (a) => {
      const me = this.client();
      const search = typeof a.search === "string" ? a.search.trim().toLowerCase() : "";
      const list = this.visibleTo(me)
        .filter((m) => m.conversation_id === a.conversation && !me.hidden.has(m.seq))
        .filter((m) => search === "" || (m.text ?? "").toLowerCase().includes(search));
      // With `after`, the messages that follow it, oldest first.
      if (typeof a.after === "number") return this.page(list, a.after, true);
      return this.page(list, a.before as number | undefined, false);
    },
    files: (a) => {
      const me = this.client();
      const f = a.filter as FileFilter;
      const name = f.name?.trim().toLowerCase() ?? "";
      const list = this.visibleTo(me).filter(
        (m) =>
          m.attachment &&
          !me.hidden.has(m.seq) &&
          (!f.conversation_id || m.conversation_id === f.conversation_id) &&
          (!f.sender_id || m.sender.id === f.sender_id) &&
          (!f.kind || m.attachment.kind === f.kind) &&
          (f.start_at === undefined || m.created_at >= f.start_at) &&
          (f.end_before === undefined || m.created_at < f.end_before) &&
          (name === "" || m.attachment.name.toLowerCase().includes(name)),
      );
      return this.page(list, a.before as number | undefined, f.oldest_first === true);
    },
    quoted_message: (a) => {
      const me = this.client();
      return (
        this.visibleTo(me).find((m) => m.seq === a.seq && m.conversation_id === a.conversation && !me.hidden.has(m.seq)) ??
        null
      );
    },
    unsent_messages: () => ({ sends: this.unsent.get(this.client().user.id) ?? [] }),
    keep_open_conversation: (a) => {
      this.openConversation = { account: this.client().user.id, conversation: (a.conversation as Uuid | null) ?? null };
      return null;
    },
    kept_open_conversation: () => {
      const me = this.client().user.id;
      return this.openConversation?.account === me ? this.openConversation.conversation : null;
    },
    discard_unsent: (a) => {
      this.dropUnsent(this.client().user.id, a.nonce as Uuid);
      return null;
    },
    kept_outcomes: () => {
      this.client();
      const kept = this.kept;
      this.kept = { sends: [], ai_answers: [] };
      return kept;
    },
    send_message: (a) => {
      const me = this.client();
      const message = a.message as SendMessage;
      if (message.reply_to !== undefined && message.reply_to !== null) {
        const quoted = this.visibleTo(me).find((m) => m.seq === message.reply_to && m.conversation_id === a.conversation);
        if (!quoted || me.hidden.has(quoted.seq)) throw err("This quoted message is unavailable");
      }
      // A retry of a message the service already has adds nothing.
      if (this.sentNonces.has(message.nonce)) return null;
      this.sentNonces.add(message.nonce);
      this.add(me, a.conversation as Uuid, message.text, null, message.reply_to ?? undefined);
      return null;
    },
    recall_message: (a) => {
      const me = this.client();
      const m = this.messages.find((x) => x.seq === a.seq && x.conversation_id === a.conversation);
      if (!m) throw err("This message does not exist");
      if (m.sender.id !== me.user.id) throw err("Only the sender can recall a message");
      if (m.recalled) throw err("This message was already recalled");
      if (this.now() - m.created_at > 5 * 60 * 1000) throw err("Messages can only be recalled within 5 minutes");
      m.recalled = true;
      m.text = null;
      m.attachment = null;
      return null;
    },
    hide_message: (a) => {
      const me = this.client();
      const m = this.visibleTo(me).find((x) => x.seq === a.seq && x.conversation_id === a.conversation);
      if (!m) throw err("This message is unavailable");
      me.hidden.add(m.seq);
      return null;
    },
    read_update: (a) => {
      const me = this.client();
      const room = this.room(a.conversation as Uuid);
      const update = a.update as ReadUpdate;
      if (update.through !== undefined && update.through !== null) {
        me.readThrough.set(room.id, Math.max(me.readThrough.get(room.id) ?? 0, update.through));
      }
      if (update.viewed !== undefined && update.viewed !== null) {
        me.readThrough.set(room.id, Math.max(me.readThrough.get(room.id) ?? 0, update.viewed));
      }
      const watched = update.sent[0];
      if (watched === undefined) return null;
      const others = room.members.filter((id) => id !== me.user.id).map((id) => this.accounts.get(id)!);
      const read = others.every((o) => (o.readThrough.get(room.id) ?? 0) >= watched && o.receipts) && me.receipts;
      return { seq: watched, status: read ? "read" : "delivered" };
    },
    set_read_receipts: (a) => {
      this.client().receipts = a.enabled === true;
      return null;
    },
    find_user: (a) => {
      this.client();
      const handle = String(a.handle).trim().toLowerCase();
      if (!/^[a-z][a-z0-9_]{2,31}$/.test(handle)) throw err("Enter a valid account handle");
      const found = this.byHandle(handle);
      if (!found) throw err("No account has this handle");
      return found.user;
    },
    add_contact: (a) => {
      const me = this.client();
      const to = a.userId as Uuid;
      if (to === me.user.id) throw err("You cannot add yourself");
      if (this.areContacts(me.user.id, to)) throw err("You are already contacts");
      const back = this.requests.findIndex((r) => r.from === to && r.to === me.user.id);
      if (back >= 0) {
        this.requests.splice(back, 1);
        this.link(me.user.id, to);
      } else {
        this.requests.push({ id: randomUuid(), from: me.user.id, to, greeting: String(a.greeting) });
      }
      return null;
    },
    respond_contact: (a) => {
      const me = this.client();
      const index = this.requests.findIndex((r) => r.from === a.userId && r.to === me.user.id);
      if (index < 0) throw err("This contact request is no longer open");
      this.requests.splice(index, 1);
      if (a.accept === true) this.link(me.user.id, a.userId as Uuid);
      return null;
    },
    remove_contact: (a) => {
      const me = this.client();
      const other = a.userId as Uuid;
      const index = this.requests.findIndex(
        (r) => (r.from === me.user.id && r.to === other) || (r.to === me.user.id && r.from === other),
      );
      if (index >= 0) this.requests.splice(index, 1);
      else if (this.areContacts(me.user.id, other)) this.contacts.delete(this.pair(me.user.id, other));
      else throw err("This account is not a contact");
      return null;
    },
    set_contact_notes: (a) => {
      const me = this.client();
      if (!this.areContacts(me.user.id, a.id as Uuid)) throw err("Only contacts can have notes");
      me.notes.set(a.id as Uuid, a.notes as { remark: string; contact_info: string });
      return null;
    },
    profile: (a) => {
      const me = this.client();
      const account = this.accounts.get(a.id as Uuid);
      if (!account) throw err("No such account");
      const profile: Profile = {
        user: account.user,
        relation: this.relation(me, account.user.id),
        avatar: account.avatar,
        cover: account.cover,
        bio: account.bio,
        notes: me.notes.get(account.user.id) ?? null,
      };
      return profile;
    },
    set_bio: (a) => {
      this.client().bio = String(a.bio);
      return null;
    },
    create_conversation: (a) => {
      const me = this.client();
      const request = a.request as ConversationRequest;
      const members = request.kind === "direct" ? [me.user.id, request.contact_id] : [me.user.id, ...request.contact_ids];
      if (request.kind === "direct") {
        const existing = this.rooms.find(
          (r) => r.title === null && r.members.length === 2 && members.every((id) => r.members.includes(id)),
        );
        if (existing) return existing.id;
      }
      const room: Room = { id: randomUuid(), title: request.kind === "group" ? request.title : null, members };
      this.rooms.push(room);
      return room.id;
    },
    group_invite: (a) => {
      const me = this.client();
      const room = this.room(a.conversation as Uuid);
      if (room.title === null || !room.members.includes(me.user.id)) throw err("Only members can invite to a group");
      const code = randomUuid();
      this.invites.set(code, room.id);
      return { code, expires_at: this.now() + 7 * 86_400_000 };
    },
    group_preview: (a) => {
      this.client();
      const room = this.inviteRoom(a.code as Uuid);
      return { id: room.id, title: room.title ?? "", member_count: room.members.length };
    },
    group_join: (a) => {
      const me = this.client();
      const room = this.inviteRoom(a.code as Uuid);
      if (!room.members.includes(me.user.id)) room.members.push(me.user.id);
      return room.id;
    },
  };

  // ---- the model ------------------------------------------------------------------------

  private addAccount(handle: string, password: string, bio: string | null): Account {
    const account: Account = {
      user: { id: randomUuid(), handle },
      password,
      bio,
      receipts: true,
      hidden: new Set(),
      readThrough: new Map(),
      notes: new Map(),
      avatar: null,
      cover: null,
    };
    this.accounts.set(account.user.id, account);
    return account;
  }

  private add(from: Account, conversationId: Uuid, text: string | null, attachment: Attachment | null, replyTo?: number) {
    const room = this.room(conversationId);
    if (!room.members.includes(from.user.id)) throw err("You are not a member of this conversation");
    this.seq += 1;
    const message: Message = {
      seq: this.seq,
      conversation_id: room.id,
      sender: from.user,
      created_at: this.now(),
      text,
      attachment,
      recalled: false,
    };
    if (replyTo !== undefined) message.reply_to = replyTo;
    this.messages.push(message);
    from.readThrough.set(room.id, this.seq);
    this.onMessage(message);
    return message;
  }

  private room(id: Uuid): Room {
    const room = this.rooms.find((r) => r.id === id);
    if (!room) throw err("This conversation does not exist");
    return room;
  }

  private inviteRoom(code: Uuid): Room {
    const id = this.invites.get(code);
    if (!id) throw err("This invite code is not valid");
    return this.room(id);
  }

  private visibleTo(account: Account): Message[] {
    const rooms = new Set(this.rooms.filter((r) => r.members.includes(account.user.id)).map((r) => r.id));
    return this.messages.filter((m) => rooms.has(m.conversation_id));
  }

  private page(list: Message[], before: number | undefined, oldestFirst: boolean) {
    const order = (a: Message, b: Message) => a.created_at - b.created_at || a.seq - b.seq;
    let sorted = [...list].sort(oldestFirst ? order : (a, b) => order(b, a));
    if (before !== undefined) {
      const cursor = this.messages.find((m) => m.seq === before);
      if (!cursor) return { items: [], has_more: false };
      sorted = sorted.filter((m) => (oldestFirst ? order(m, cursor) > 0 : order(m, cursor) < 0));
    }
    return { items: sorted.slice(0, PAGE), has_more: sorted.length > PAGE };
  }

  private pair(a: Uuid, b: Uuid): string {
    return a < b ? `${a}|${b}` : `${b}|${a}`;
  }

  private areContacts(a: Uuid, b: Uuid): boolean {
    return this.contacts.has(this.pair(a, b));
  }

  private link(a: Uuid, b: Uuid): void {
    this.contacts.add(this.pair(a, b));
  }

  private relation(me: Account, other: Uuid): Profile["relation"] {
    if (other === me.user.id) return "own";
    if (this.areContacts(me.user.id, other)) return "contact";
    if (this.requests.some((r) => r.from === other && r.to === me.user.id)) return "incoming";
    if (this.requests.some((r) => r.from === me.user.id && r.to === other)) return "outgoing";
    return "stranger";
  }

  private directoryOf(me: Account): Directory {
    const visible = this.visibleTo(me).filter((m) => !me.hidden.has(m.seq));
    const byRoom = new Map<Uuid, Message[]>();
    for (const m of visible) {
      const list = byRoom.get(m.conversation_id);
      if (list) list.push(m);
      else byRoom.set(m.conversation_id, [m]);
    }
    const conversations: Conversation[] = this.rooms
      .filter((r) => r.members.includes(me.user.id))
      .map((r) => {
        const own = byRoom.get(r.id) ?? [];
        const last = own[own.length - 1];
        const readThrough = me.readThrough.get(r.id) ?? 0;
        return {
          id: r.id,
          title: r.title,
          members: r.members.map((id) => this.accounts.get(id)!.user),
          activity_at: last?.created_at ?? 0,
          preview: last ? (last.recalled ? "Message recalled" : (last.text?.slice(0, 100) ?? last.attachment?.name ?? null)) : null,
          preview_seq: last?.seq ?? null,
          latest_seq: last?.seq ?? 0,
          unread: own.filter((m) => m.sender.id !== me.user.id && !m.recalled && m.seq > readThrough).length,
          read_through: readThrough,
        };
      })
      .sort((a, b) => b.activity_at - a.activity_at);
    const pending: PendingContact[] = this.requests
      .filter((r) => r.from === me.user.id || r.to === me.user.id)
      .map((r) => ({
        user: this.accounts.get(r.from === me.user.id ? r.to : r.from)!.user,
        incoming: r.to === me.user.id,
        request_id: r.id,
        greeting: r.greeting,
      }));
    const remarks: Record<Uuid, string> = {};
    for (const [id, n] of me.notes) if (n.remark !== "") remarks[id] = n.remark;
    return {
      contacts: [...this.accounts.values()]
        .filter((a) => this.areContacts(me.user.id, a.user.id))
        .map((a) => a.user)
        .sort((a, b) => a.handle.localeCompare(b.handle)),
      conversations,
      pending_contacts: pending.sort((a, b) => Number(b.incoming) - Number(a.incoming)),
      remarks,
      avatars: Object.fromEntries(
        [...this.accounts.values()].filter((a) => a.avatar !== null).map((a) => [a.user.id, a.avatar as Uuid]),
      ),
      read_receipts: me.receipts,
    };
  }

  private seedDemo(): void {
    const alice = this.addAccount("alice", "pelnix-alice", "Designer. Weekend hiker.");
    const bob = this.addAccount("bob", "pelnix-bob", "Coffee first.");
    const carol = this.addAccount("carol", "pelnix-carol", null);
    this.link(alice.user.id, bob.user.id);
    this.link(alice.user.id, carol.user.id);
    alice.notes.set(bob.user.id, { remark: "Bobby", contact_info: "Desk 4, second floor" });
    this.requests.push({ id: randomUuid(), from: carol.user.id, to: bob.user.id, greeting: "Hi Bob, it's Carol from the trip." });
    const direct: Room = { id: randomUuid(), title: null, members: [alice.user.id, bob.user.id] };
    const group: Room = { id: randomUuid(), title: "Weekend plans", members: [alice.user.id, bob.user.id, carol.user.id] };
    this.rooms.push(direct, group);
    const start = this.now() - 3 * 3_600_000;
    const at = (minutes: number) => start + minutes * 60_000;
    const put = (from: Account, room: Room, minutes: number, text: string | null, extra: Partial<Message> = {}) => {
      this.seq += 1;
      const m: Message = {
        seq: this.seq,
        conversation_id: room.id,
        sender: from.user,
        created_at: at(minutes),
        text,
        attachment: null,
        recalled: false,
        ...extra,
      };
      this.messages.push(m);
      from.readThrough.set(room.id, this.seq);
      return m;
    };
    put(bob, direct, -1500, "Did you get the sketches from yesterday?");
    put(alice, direct, -1490, "Yes! The second one is my favourite.");
    const plan = put(bob, direct, 0, "Lunch at noon tomorrow?");
    put(alice, direct, 3, "Sounds good. The usual place?", { reply_to: plan.seq });
    put(bob, direct, 5, null, { recalled: true });
    put(bob, direct, 6, "Yes, see you there <b>not bold</b>\n  two spaces kept.");
    put(carol, group, 20, "Who is in for the lake trail on Saturday?");
    put(bob, group, 24, "Me! I'll bring snacks.");
    put(alice, group, 30, null, {
      attachment: { id: randomUuid(), name: "trail-map.pdf", kind: "file", size: 482_113, sha256: "0".repeat(64) },
    });
    put(alice, group, 31, "The forecast says sunny with light wind. Pack a jacket anyway.", { ai_provider: "open_ai" });
    put(carol, group, 40, "Perfect, meet at the car park at 8.");
    alice.readThrough.set(group.id, this.seq - 1);
    bob.readThrough.set(direct.id, this.seq);
  }
}
