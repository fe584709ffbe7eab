// How the directory turns into what the list shows: avatar places, order, filters. The names and
// titles themselves are format/names.ts.
import { collator } from "../format/intl";
import { conversationTitle, displayName, otherMember } from "../format/names";
import type { Conversation, Directory, PendingContact, User, Uuid } from "../records";

/** Direct conversations carry no title; groups always do (possibly empty). */
export function isGroup(conversation: Conversation): boolean {
  return conversation.title !== null;
}

/** Where a picture for the conversation comes from: the other member's avatar in a direct one. */
export interface AvatarPlace {
  name: string;
  userId?: Uuid;
  imageId?: Uuid;
}

export function conversationAvatar(conversation: Conversation, directory: Directory, selfId: Uuid): AvatarPlace {
  const name = conversationTitle(conversation, directory, selfId);
  if (isGroup(conversation)) return { name };
  const other = otherMember(conversation, selfId);
  if (!other) return { name };
  return { name, userId: other.id, imageId: directory.avatars[other.id] };
}

export function userAvatar(user: User, directory: Directory): AvatarPlace {
  return { name: displayName(user, directory), userId: user.id, imageId: directory.avatars[user.id] };
}

/** Newest activity first; equal times keep a stable order by id. */
export function byActivity(conversations: readonly Conversation[]): Conversation[] {
  return [...conversations].sort((a, b) => b.activity_at - a.activity_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function matchesFilter(text: string, query: string): boolean {
  const q = query.trim().toLocaleLowerCase();
  return q === "" || text.toLocaleLowerCase().includes(q);
}

/**
 * The conversations in list order, each with its title and preview lower-cased once, so that
 * filtering as a person types is one substring test per conversation.
 */
export interface ListIndex {
  conversations: readonly Conversation[];
  keys: readonly string[];
  /** Each key by the title and preview it was made from, for the next directory to reuse. */
  made: ReadonlyMap<string, string>;
}

export function listIndex(conversations: readonly Conversation[], directory: Directory, selfId: Uuid, previous?: ListIndex): ListIndex {
  const ordered = byActivity(conversations);
  const made = new Map<string, string>();
  const keys = ordered.map((c) => {
    // Title and preview are matched on their own: a query never spans the two.
    const source = `${conversationTitle(c, directory, selfId)}\u0000${c.preview ?? ""}`;
    const key = previous?.made.get(source) ?? source.toLocaleLowerCase();
    made.set(source, key);
    return key;
  });
  return { conversations: ordered, keys, made };
}

export function filterIndex(index: ListIndex, query: string): readonly Conversation[] {
  const q = query.trim().toLocaleLowerCase();
  if (q === "") return index.conversations;
  return index.conversations.filter((_, i) => index.keys[i]!.includes(q));
}

export function filterConversations(
  conversations: readonly Conversation[],
  directory: Directory,
  selfId: Uuid,
  query: string,
): readonly Conversation[] {
  return filterIndex(listIndex(conversations, directory, selfId), query);
}

/** Incoming requests first: they are the ones that wait for this account. */
export function pendingRows(pending: readonly PendingContact[], directory: Directory, query: string): PendingContact[] {
  return [...pending]
    .filter((p) => matchesFilter(displayName(p.user, directory), query))
    .sort((a, b) => Number(b.incoming) - Number(a.incoming));
}

export function directConversationWith(directory: Directory, selfId: Uuid, userId: Uuid): Conversation | undefined {
  return directory.conversations.find((c) => !isGroup(c) && otherMember(c, selfId)?.id === userId);
}

export function sortedContacts(directory: Directory): User[] {
  const names = collator(undefined, { sensitivity: "base" });
  return [...directory.contacts].sort((a, b) => names.compare(displayName(a, directory), displayName(b, directory)));
}
