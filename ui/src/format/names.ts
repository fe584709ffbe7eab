// What people and conversations are called, as the page shows them. Here rather than in
// state/directory_view.ts so that the commands' folders can name them too (private/words.ts).
import { shownLine } from "./text";
import type { Conversation, Directory, User, Uuid } from "../records";

/** The name the account knows someone by: its own remark on them, else their handle, as shown
 *  (without bidirectional controls). */
export function displayName(user: User, directory: Directory): string {
  const remark = directory.remarks[user.id];
  return shownLine(remark !== undefined && remark.trim() !== "" ? remark : user.handle);
}

export function otherMember(conversation: Conversation, selfId: Uuid): User | undefined {
  return conversation.members.find((m) => m.id !== selfId);
}

/** What a conversation is called, as shown (without bidirectional controls). */
export function conversationTitle(conversation: Conversation, directory: Directory, selfId: Uuid): string {
  if (conversation.title !== null) {
    const title = shownLine(conversation.title);
    return title.trim() !== "" ? title : "Untitled group";
  }
  const other = otherMember(conversation, selfId);
  return other ? displayName(other, directory) : "Only you";
}
