// Typed calls of the back end's commands. This module (with ai/bridge.ts for the AI commands)
// is the only one that names commands; views and stores call these functions and receive either
// the result or a Failure.
import { aiCommands } from "./ai/bridge";
import { privateCommands } from "./private/bridge";
import { transferCommands } from "./transfers/bridge";
import type { Channel, Secret, SecretFieldState, Unlisten } from "./channel";
export type { Secret } from "./channel";
import type {
  CloseAction,
  ContactNotes,
  ConversationRequest,
  Directory,
  FileFilter,
  GroupInvite,
  GroupInvitePreview,
  Message,
  MessageNotices,
  MessageReceipt,
  Page,
  PreferencesView,
  Profile,
  ReadUpdate,
  SendMessage,
  SignInResult,
  SyncState,
  User,
  Uuid,
} from "./records";
import type { KeptOutcomes, KeptSend } from "./kept_outcomes";

export const FALLBACK_FAILURE_TEXT = "Something went wrong. Try again.";

/** A failed command as the page shows it: the back end's text and whether the session ended. */
export class Failure extends Error {
  readonly expired: boolean;
  constructor(message: string, expired: boolean) {
    super(message);
    this.name = "Failure";
    this.expired = expired;
  }
}

/**
 * A command fails with a CommandError object {expired, message}, or, when its arguments could
 * not be read, with the shell's plain text. Anything else has no text worth showing.
 */
export function toFailure(reason: unknown): Failure {
  if (reason instanceof Failure) return reason;
  if (typeof reason === "string") return new Failure(reason === "" ? FALLBACK_FAILURE_TEXT : reason, false);
  if (typeof reason === "object" && reason !== null) {
    const { message, expired } = reason as { message?: unknown; expired?: unknown };
    // Only the back end's own error shape carries a text for the person; a script error's
    // message is not one.
    if (typeof message === "string" && message !== "" && typeof expired === "boolean") return new Failure(message, expired);
  }
  return new Failure(FALLBACK_FAILURE_TEXT, false);
}

/** Arguments the page has no value for are left out, never sent as undefined. */
function args(values: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(values)) if (value !== undefined) out[key] = value;
  return out;
}

export type ProfileImageKind = "avatar" | "cover";

/** The header of a secret call, naming the argument its body's secret is. */
export const SECRET_HEADER = "pelnix-secret";
/** The header of a secret call whose secret the shell holds: the secret field's name. */
export const SECRET_FIELD_HEADER = "pelnix-secret-field";

/**
 * The body of a secret call: the other arguments' JSON text, a NUL byte (which JSON text never
 * holds), and the secret's UTF-8 bytes. A password or a key goes to the back end only this way,
 * through the raw channel, whose body the shell reads into memory it wipes; as argument text it
 * would stay behind in the engine's heap.
 */
export function secretBody(values: Record<string, unknown>, secret: string): Uint8Array {
  const encoder = new TextEncoder();
  const head = encoder.encode(JSON.stringify(args(values)));
  // Room for the longest UTF-8 form, so that the secret is written once, straight into the body.
  const body = new Uint8Array(head.length + 1 + secret.length * 3);
  body.set(head);
  const { written } = encoder.encodeInto(secret, body.subarray(head.length + 1));
  return body.subarray(0, head.length + 1 + written);
}

export function createBridge(channel: Channel) {
  async function call<T>(command: string, values: Record<string, unknown> = {}): Promise<T> {
    try {
      return (await channel.invoke(command, args(values))) as T;
    } catch (reason) {
      throw toFailure(reason);
    }
  }

  /** A command's result as its JSON text, for a poll that compares answers before parsing them. */
  async function callText(command: string, values: Record<string, unknown> = {}): Promise<string> {
    try {
      const read = channel.invokeText;
      if (read) return await read.call(channel, command, args(values));
      return JSON.stringify(await channel.invoke(command, args(values)));
    } catch (reason) {
      throw toFailure(reason);
    }
  }

  async function callRaw<T>(command: string, body: Uint8Array, headers: Record<string, string>): Promise<T> {
    try {
      return (await channel.invokeRaw(command, body, headers)) as T;
    } catch (reason) {
      throw toFailure(reason);
    }
  }

  /**
   * A command one of whose arguments, `name`, is a password or a key (secretBody); a secret the
   * shell holds goes as the other arguments alone, with the field's name for the shell to add it.
   */
  async function callSecret<T>(command: string, values: Record<string, unknown>, name: string, secret: Secret): Promise<T> {
    const held = typeof secret !== "string";
    const body = held ? new TextEncoder().encode(JSON.stringify(args(values))) : secretBody(values, secret);
    const headers: Record<string, string> = held ? { [SECRET_HEADER]: name, [SECRET_FIELD_HEADER]: secret.field } : { [SECRET_HEADER]: name };
    try {
      return (await channel.invokeRaw(command, body, headers)) as T;
    } catch (reason) {
      throw toFailure(reason);
    } finally {
      body.fill(0);
    }
  }

  return {
    // Session and preferences
    preferences: () => call<PreferencesView>("preferences"),
    login: (server: string, handle: string, password: Secret, register: boolean) =>
      callSecret<SignInResult>("login", { server, handle, register }, "password", password),
    restoreSession: (accountId: Uuid, server: string) => call<SignInResult>("restore_session", { accountId, server }),
    logout: () => call<null>("logout"),
    setCloseAction: (action: CloseAction) => call<null>("set_close_action", { action }),
    /** Closes the main window as its close button does, by the stored close action. */
    closeMainWindow: () => call<null>("close_main_window"),
    setPrivateQuiet: (quiet: boolean) => call<null>("set_private_quiet", { quiet }),
    setMessageNotices: (notices: MessageNotices) => call<null>("set_message_notices", { notices }),

    // The desktop outside the page
    /** Opens an http, https or mailto link in the desktop's own application for it. */
    openLink: (url: string) => call<null>("open_link", { url }),
    /** Tells of a new message from someone else in a conversation not being read; true when a
     *  notification was shown (the settings, quiet mode and the screen saver may mute it). */
    notifyMessage: (notice: { conversation: Uuid; title: string; sender: string; text: string }) =>
      call<boolean>("notify_message", notice),
    /** How many messages wait unread, for the window's title and the tray. */
    showUnread: (count: number) => call<null>("show_unread", { count }),

    // Directory, sync and history
    directory: () => call<Directory>("directory"),
    sync: () => call<SyncState>("sync"),
    /** The `sync` result as its JSON text; given the revision the page holds, an unchanged directory and recalled list come as null. */
    syncText: (revision?: number) => callText("sync", { revision }),
    messages: (conversation: Uuid, before?: number, search?: string) =>
      call<Page>("messages", { conversation, before, search }),
    /** The page that follows a message, oldest first: back towards the newest from far back. */
    messagesAfter: (conversation: Uuid, after: number) => call<Page>("messages", { conversation, after }),
    files: (filter: FileFilter, before?: number) => call<Page>("files", { filter, before }),
    quotedMessage: (conversation: Uuid, seq: number) => call<Message | null>("quoted_message", { conversation, seq }),

    // Messages
    sendMessage: (conversation: Uuid, message: SendMessage) => call<null>("send_message", { conversation, message }),
    /** Takes what the back end kept of calls whose page went away before their answer came. */
    keptOutcomes: () => call<KeptOutcomes>("kept_outcomes"),
    /** The account's sends that failed and were neither sent nor deleted since, kept in its profile. */
    unsentMessages: () => call<{ sends: KeptSend[] }>("unsent_messages"),
    /** Forgets a failed send: deleted, or found in the history after all. */
    discardUnsent: (nonce: Uuid) => call<null>("discard_unsent", { nonce }),
    /** The conversation open now, for a page of this window that comes back (null for none). */
    keepOpenConversation: (conversation: Uuid | null) => call<null>("keep_open_conversation", { conversation }),
    keptOpenConversation: () => call<Uuid | null>("kept_open_conversation"),
    recallMessage: (conversation: Uuid, seq: number) => call<null>("recall_message", { conversation, seq }),
    hideMessage: (conversation: Uuid, seq: number) => call<null>("hide_message", { conversation, seq }),
    readUpdate: (conversation: Uuid, update: ReadUpdate) =>
      call<MessageReceipt | null>("read_update", { conversation, update }),
    setReadReceipts: (enabled: boolean) => call<null>("set_read_receipts", { enabled }),

    // Contacts and profiles
    // The window shows every handle with its @, so a handle may be typed with it too.
    findUser: (handle: string) => call<User>("find_user", { handle: handle.replace(/^(\s*)@/, "$1") }),
    addContact: (userId: Uuid, greeting: string) => call<null>("add_contact", { userId, greeting }),
    respondContact: (userId: Uuid, accept: boolean, requestId?: Uuid | null) =>
      call<null>("respond_contact", { userId, accept, requestId: requestId ?? undefined }),
    removeContact: (userId: Uuid) => call<null>("remove_contact", { userId }),
    setContactNotes: (id: Uuid, notes: ContactNotes) => call<null>("set_contact_notes", { id, notes }),
    profile: (id: Uuid) => call<Profile>("profile", { id }),
    setBio: (bio: string) => call<null>("set_bio", { bio }),
    setProfileImage: (kind: ProfileImageKind, image: Uint8Array) =>
      callRaw<null>("set_profile_image", image, { "pelnix-profile-image": kind }),

    // Conversations and groups
    createConversation: (request: ConversationRequest) => call<Uuid>("create_conversation", { request }),
    groupInvite: (conversation: Uuid) => call<GroupInvite>("group_invite", { conversation }),
    groupPreview: (code: Uuid) => call<GroupInvitePreview>("group_preview", { code }),
    groupJoin: (code: Uuid) => call<Uuid>("group_join", { code }),

    // AI assistants
    ai: aiCommands(call, callSecret),

    // Sharing, saving, pasted images and the transfer list
    transfers: transferCommands(
      call,
      callText,
      callRaw,
      (event, handler) => channel.listen(event, handler),
      () => channel.clipboardImage?.() ?? Promise.resolve(null),
    ),

    // Private rooms, nearby devices and QR codes
    private: privateCommands(call, callText, (event, handler) => channel.listen(event, handler)),

    // Events
    onChooseCloseAction: (handler: () => void): Unlisten => channel.listen("choose-close-action", () => handler()),
    onOutcomesKept: (handler: () => void): Unlisten => channel.listen("outcomes-kept", () => handler()),
    /** A paste the shell held back: the clipboard's owner did not answer, or what it holds is too
     *  large (its text, and whether it was text that the paste could not bring). */
    /** The shell's secret fields, where it has them (channel.ts); absent where the page holds the text. */
    secretFields: channel.secretFields,
    onSecretField: (handler: (state: SecretFieldState) => void): Unlisten =>
      channel.listen("secret-field", (payload) => {
        const state = payload as Partial<SecretFieldState> | null;
        if (state && typeof state.field === "string" && typeof state.length === "number") {
          handler({ field: state.field, length: state.length, selected: state.selected === true });
        }
      }),
    onPasteRefused: (handler: (message: string, text: boolean) => void): Unlisten =>
      channel.listen("paste-refused", (payload) => {
        if (typeof payload === "string") handler(payload, false);
        const refusal = payload as { message?: unknown; text?: unknown } | null;
        if (typeof refusal === "object" && refusal !== null && typeof refusal.message === "string") {
          handler(refusal.message, refusal.text === true);
        }
      }),
    /** A click on a message's notification: the conversation to show. */
    onOpenConversation: (handler: (id: Uuid) => void): Unlisten =>
      channel.listen("open-conversation", (payload) => typeof payload === "string" && handler(payload)),
    /** A tray host came or went: whether hiding to the tray leaves a way back. */
    onTrayAvailable: (handler: (available: boolean) => void): Unlisten =>
      channel.listen("tray-available", (payload) => typeof payload === "boolean" && handler(payload)),
  };
}

export type Bridge = ReturnType<typeof createBridge>;
