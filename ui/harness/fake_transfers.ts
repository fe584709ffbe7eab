// Sharing, saving and the transfer list of the in-memory back end: the native dialogs answer
// from a script, running transfers move a fixed step on every `transfers` call (so a test moves
// them by polling), at most two run at once, and a finished upload becomes a message. The texts
// are the application's own.
import { randomUuid } from "../src/format/text";
import type { Attachment, Message, Uuid } from "../src/records";
import type { Direction, ShareSource, Transfer } from "../src/transfers/records";

function err(message: string): { expired: boolean; message: string } {
  return { expired: false, message };
}

/** What the fake needs of the chat around it. */
export interface TransferHost {
  me(): { id: Uuid; handle: string };
  /** Whether the account has this conversation in its directory. */
  hasConversation(id: Uuid): boolean;
  /** The visible message that carries the attachment. */
  messageWith(attachmentId: Uuid): Message | undefined;
  /** The account's upload has arrived: its message appears in the conversation. */
  announce(conversationId: Uuid, attachment: Attachment): void;
}

/** An item a picker or a drop hands over: a name and a size. */
export interface FakeItem {
  name: string;
  size: number;
  kind?: "file" | "folder";
}

type Handler = (args: Record<string, unknown>) => unknown;

const PENDING_LIMIT = 8;
const RUNNING_LIMIT = 2;

export class FakeTransfers {
  /** Newest first, as the back end lists them. */
  private readonly list: Transfer[] = [];
  private readonly owners = new Map<Transfer, Uuid>();
  private dropped: { ticket: Uuid; item: FakeItem } | null = null;
  /** What the next open dialogs answer; null is a cancel. Without a script the dialog is cancelled. */
  readonly picks: (FakeItem | null)[] = [];
  /** What the next save dialogs answer: a path, or null for a cancel. */
  readonly saves: (string | null)[] = [];
  /** Where each download was saved, and what the page asked the desktop to open. */
  private readonly savedTo = new Map<Uuid, string>();
  readonly openings: { how: "open" | "show"; path: string }[] = [];
  /** Bytes a running transfer moves on every `transfers` call. */
  step = 256 * 1024;

  constructor(private readonly host: TransferHost) {}

  /** An item dropped on the window: the ticket the page then hands to `share`. */
  drop(item: FakeItem): { ticket: Uuid; name: string } {
    const ticket = randomUuid();
    this.dropped = { ticket, item };
    return { ticket, name: item.name };
  }

  private mine(): Transfer[] {
    const me = this.host.me().id;
    return this.list.filter((t) => this.owners.get(t) === me);
  }

  private find(id: Uuid, direction: Direction): Transfer | undefined {
    return this.mine().find((t) => t.attachment.id === id && t.direction === direction);
  }

  private admit(conversation: Uuid): void {
    if (!this.host.hasConversation(conversation)) throw err("Select an available conversation before sharing");
    this.checkPending();
  }

  private checkPending(): void {
    if (this.mine().filter((t) => t.status !== "complete").length >= PENDING_LIMIT) {
      throw err("Finish or discard a transfer first (8 pending maximum)");
    }
  }

  private start(t: Transfer): Transfer {
    const running = this.mine().filter((x) => x.status === "running").length;
    t.status = running < RUNNING_LIMIT ? "running" : "paused";
    t.error = null;
    return { ...t };
  }

  private record(t: Transfer): Transfer {
    this.list.unshift(t);
    this.owners.set(t, this.host.me().id);
    return this.start(t);
  }

  upload(conversation: Uuid, item: FakeItem): Transfer {
    const kind = item.kind ?? "file";
    return this.newUpload(conversation, { id: randomUuid(), name: item.name, kind, size: item.size, sha256: "0".repeat(64) });
  }

  private newUpload(conversation: Uuid, attachment: Attachment): Transfer {
    this.admit(conversation);
    return this.record({
      attachment,
      conversation_id: conversation,
      direction: "upload",
      status: "paused",
      received: 0,
      error: null,
      sharer: this.host.me(),
    });
  }

  /** What `transfers` does besides listing: every running transfer moves on. */
  private advance(): void {
    for (const t of this.mine()) {
      if (t.status !== "running") continue;
      t.received = Math.min(t.attachment.size, t.received + this.step);
      if (t.received < t.attachment.size) continue;
      t.status = "complete";
      if (t.direction === "upload") this.host.announce(t.conversation_id, t.attachment);
    }
  }

  /** A transfer ends with a failure, as when the service goes away. */
  fail(name: string, message: string): void {
    const t = this.mine().find((x) => x.attachment.name === name && x.status !== "complete");
    if (!t) throw new Error(`no unfinished transfer ${name}`);
    t.status = "failed";
    t.error = message;
  }

  readonly handlers: Record<string, Handler> = {
    transfers: () => {
      this.host.me();
      this.advance();
      return this.mine().map((t) => ({ ...t }));
    },
    pause_transfer: (a) => {
      this.host.me();
      const t = this.find(a.id as Uuid, a.direction as Direction);
      if (t && t.status === "running") t.status = "paused";
      return null;
    },
    resume_transfer: (a) => {
      this.host.me();
      const t = this.find(a.id as Uuid, a.direction as Direction);
      if (!t) throw err("This transfer is unavailable");
      if (t.status === "running" || t.status === "complete") return { ...t };
      if (this.mine().filter((x) => x.status === "running").length >= RUNNING_LIMIT) {
        throw err("Pause a running transfer or wait for it to finish");
      }
      return this.start(t);
    },
    discard_transfer: (a) => {
      this.host.me();
      const t = this.find(a.id as Uuid, a.direction as Direction);
      if (t?.status === "running") throw err("Pause the transfer before discarding it");
      if (!t) throw err("This transfer is unavailable");
      if (t.status === "complete") throw err("This transfer is already complete");
      this.list.splice(this.list.indexOf(t), 1);
      return null;
    },
    share: (a) => {
      this.host.me();
      const source = a.source as ShareSource;
      let item: FakeItem | null;
      if (source.kind === "dropped") {
        if (!this.dropped || this.dropped.ticket !== source.ticket) throw err("Drop the item again to share it");
        item = this.dropped.item;
        this.dropped = null;
      } else {
        item = this.picks.length > 0 ? this.picks.shift()! : null;
        if (item === null) return null;
        if (source.kind === "folder") item = { ...item, kind: "folder" };
      }
      return this.upload(a.conversation as Uuid, item);
    },
    saved_download: (a) => {
      const download = this.find(a.id as Uuid, "download");
      return download?.status === "complete" ? (this.savedTo.get(a.id as Uuid) ?? null) : null;
    },
    open_download: (a) => this.opened("open", a.id as Uuid),
    show_download: (a) => this.opened("show", a.id as Uuid),
    save_attachment: (a) => {
      this.host.me();
      const message = this.host.messageWith(a.id as Uuid);
      if (!message?.attachment) throw err("This attachment is unavailable");
      const path = this.saves.length > 0 ? this.saves.shift()! : null;
      if (path === null) return null;
      const existing = this.find(message.attachment.id, "download");
      if (existing?.status === "running") throw err("Pause this transfer before choosing another filename");
      if (existing && existing.status !== "complete") return this.start(existing);
      if (existing) this.list.splice(this.list.indexOf(existing), 1);
      this.checkPending();
      this.savedTo.set(message.attachment.id, path);
      return this.record({
        attachment: message.attachment,
        conversation_id: message.conversation_id,
        direction: "download",
        status: "paused",
        received: 0,
        error: null,
        sharer: message.sender,
      });
    },
  };

  private opened(how: "open" | "show", id: Uuid): null {
    const path = this.find(id, "download")?.status === "complete" ? this.savedTo.get(id) : undefined;
    if (path === undefined) throw err("The download has not finished");
    this.openings.push({ how, path });
    return null;
  }

  /** The two raw-body commands of pasted images. */
  raw(command: string, body: Uint8Array, headers: Record<string, string>): unknown {
    const type = imageType(body);
    if (command === "check_pasted_image") {
      if (type === null) throw err("Paste a PNG, JPEG, GIF, WebP or BMP image");
      return type;
    }
    const conversation = headers["pelnix-conversation"];
    if (!conversation || !/^[0-9a-f-]{36}$/i.test(conversation)) throw err("Open a normal chat before pasting an image");
    this.host.me();
    if (type === null) throw err("Paste a PNG, JPEG, GIF, WebP or BMP image");
    const id = randomUuid();
    const extension = type.slice("image/".length).replace("jpeg", "jpg");
    const name = `Pasted image ${id.slice(0, 8)}.${extension}`;
    return this.newUpload(conversation, { id, name, kind: "file", size: body.length, sha256: "0".repeat(64) });
  }
}

/** The image format by its signature, as the back end's check would find it. */
function imageType(b: Uint8Array): string | null {
  const starts = (...sig: number[]) => sig.every((x, i) => b[i] === x);
  if (starts(0x89, 0x50, 0x4e, 0x47)) return "image/png";
  if (starts(0xff, 0xd8, 0xff)) return "image/jpeg";
  if (starts(0x47, 0x49, 0x46, 0x38)) return "image/gif";
  if (starts(0x42, 0x4d)) return "image/bmp";
  if (starts(0x52, 0x49, 0x46, 0x46) && b[8] === 0x57 && b[9] === 0x45) return "image/webp";
  return null;
}
