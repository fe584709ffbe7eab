// The JSON shapes that cross the command channel, as the back end writes and reads them.
// Record members keep their snake_case names; only the top-level argument keys of a command
// are camelCase (see bridge.ts). The records of the commands' folders (ai/, transfers/,
// private/) build on these, and these import none of them.

export type Uuid = string;

export interface User {
  id: Uuid;
  handle: string;
}

export type AttachmentKind = "file" | "folder";
export type AiProvider = "open_ai" | "deep_seek" | "grok";

export interface Attachment {
  id: Uuid;
  name: string;
  kind: AttachmentKind;
  size: number;
  sha256: string;
}

export interface Message {
  seq: number;
  conversation_id: Uuid;
  sender: User;
  created_at: number;
  text: string | null;
  attachment: Attachment | null;
  ai_provider?: AiProvider;
  recalled: boolean;
  reply_to?: number;
}

export interface Conversation {
  id: Uuid;
  title: string | null;
  members: User[];
  activity_at: number;
  preview: string | null;
  preview_seq: number | null;
  latest_seq: number;
  unread: number;
  read_through: number;
}

export interface PendingContact {
  user: User;
  incoming: boolean;
  request_id: Uuid | null;
  greeting: string;
}

export interface Directory {
  contacts: User[];
  conversations: Conversation[];
  pending_contacts: PendingContact[];
  remarks: Record<Uuid, string>;
  avatars: Record<Uuid, Uuid>;
  read_receipts: boolean;
}

export interface SyncState {
  directory: Directory;
  recalled: number[];
  server_now: number;
  last_seq: number;
  latest_ai_seq: number;
  /** Names the directory and recalled list of this answer. */
  revision: number;
}

/** The `sync` answer to a page that sent back the revision it holds: both are null when unchanged. */
export type SyncAnswer = Omit<SyncState, "directory" | "recalled"> & {
  directory: Directory | null;
  recalled: number[] | null;
};

export interface Page {
  items: Message[];
  has_more: boolean;
}

export interface FileFilter {
  conversation_id?: Uuid;
  sender_id?: Uuid;
  kind?: AttachmentKind;
  start_at?: number;
  end_before?: number;
  name?: string;
  oldest_first?: boolean;
}

export interface SendMessage {
  nonce: Uuid;
  text: string;
  reply_to?: number;
}

export interface ReadUpdate {
  through?: number;
  sent: number[];
  viewed?: number;
}

export type ReceiptStatus = "delivered" | "read";

export interface MessageReceipt {
  seq: number;
  status: ReceiptStatus;
}

export type Relation = "own" | "contact" | "incoming" | "outgoing" | "stranger";

export interface ContactNotes {
  remark: string;
  contact_info: string;
}

export interface Profile {
  user: User;
  relation: Relation;
  avatar: Uuid | null;
  cover: Uuid | null;
  bio: string | null;
  notes: ContactNotes | null;
}

export type ConversationRequest =
  | { kind: "direct"; contact_id: Uuid }
  | { kind: "group"; title: string; contact_ids: Uuid[] };

export interface GroupInvite {
  code: Uuid;
  expires_at: number;
}

export interface GroupInvitePreview {
  id: Uuid;
  title: string;
  member_count: number;
}

export type CloseAction = "exit" | "tray";
/** What a new message shows on the desktop: a notification with the start of its text, one
 *  without the text, or none. */
export type MessageNotices = "full" | "no_text" | "off";

export interface SavedAccount {
  user: User;
  server: string;
  avatar: number[] | null;
}

export interface PreferencesView {
  server: string;
  private_quiet: boolean;
  close_action?: CloseAction;
  official_server: string;
  saved_account?: SavedAccount;
  /** False when no tray icon can be shown (no session bus); left out by a back end that cannot tell. */
  tray_available?: boolean;
  /** The session signed in now; a page that starts over goes back to it. */
  session?: SignInResult;
  /** Left out until chosen: "full". */
  message_notices?: MessageNotices;
}

export interface SignInResult {
  user: User;
  server: string;
  notice?: string;
}

export const EMPTY_DIRECTORY: Directory = {
  contacts: [],
  conversations: [],
  pending_contacts: [],
  remarks: {},
  avatars: {},
  read_receipts: false,
};
