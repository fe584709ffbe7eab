// The shapes of uploads, downloads and shared items as the transfer commands send and take them.
import type { Attachment, User, Uuid } from "../records";

export type Direction = "upload" | "download";
export type TransferStatus = "running" | "paused" | "failed" | "complete";

export interface Transfer {
  attachment: Attachment;
  conversation_id: Uuid;
  direction: Direction;
  status: TransferStatus;
  received: number;
  error: string | null;
  sharer: User | null;
}

/** What `share` shares: a pick from the native file or folder dialog, or the item just dropped. */
export type ShareSource = { kind: "file" } | { kind: "folder" } | { kind: "dropped"; ticket: Uuid };

/** The payload of "attachment-drop": the dropped item's ticket and its own name. */
export interface DropNotice {
  ticket: Uuid;
  name: string;
}

/** A transfer is one direction of one attachment. */
export function transferKey(t: { attachment: { id: Uuid }; direction: Direction }): string {
  return `${t.direction}:${t.attachment.id}`;
}
