// Putting files into the open conversation: a file or folder picked in the native dialog, one
// item dropped on the window, or an image pasted into the message box (checked and previewed
// first, sent when the person says so). Each refusal is kept with what it was about, so the
// view shows it next to the control or the item that caused it.
import type { Failure } from "../bridge";
import { formatSize } from "../format/text";
import type { Uuid } from "../records";
import type { TransferCommands } from "../transfers/bridge";
import { transferKey, type DropNotice, type Transfer } from "../transfers/records";
import { Store } from "./store";
import { systemTimer, type Timer } from "./timer";

export type ShareSubject = "file" | "folder" | "drop" | "paste";

export interface ShareProblem {
  about: ShareSubject;
  message: string;
  /** The dropped or pasted item it was about, when there is one. */
  name?: string;
}

export interface PastedImage {
  bytes: Uint8Array;
  name: string;
  /** The back end's media type once it accepted the image; null while it looks. */
  type: string | null;
  sending: boolean;
  conversationId: Uuid;
}

export interface SharingState {
  /** What is being shared right now: a picker is open, a drop or a paste is under way. */
  busy: ShareSubject | null;
  problem: ShareProblem | null;
  paste: PastedImage | null;
  /** Files are dragged over the window. */
  dragging: boolean;
  /** The last item shared, for a short confirmation that follows its upload. */
  shared: SharedItem | null;
}

export interface SharedItem {
  name: string;
  /** The upload's key in the transfer list. */
  key: string;
}

function sharedItem(transfer: Transfer): SharedItem {
  return { name: transfer.attachment.name, key: transferKey(transfer) };
}

export interface SharingHooks {
  /** The conversation a share goes into: the one open now. */
  conversation(): Uuid | null;
  started(transfer: Transfer): void;
  failed(failure: Failure): void;
}

export const NO_CONVERSATION = "Open a conversation to share into it.";
/**
 * How the back end names every pasted image it sends, before a part of the image's new id and
 * its extension: the clipboard's own file name is not the name the others see.
 */
export const PASTED_NAME = "Pasted image";
export const PASTED_TEXT = "Pasted text";

const TYPE_NAMES: Record<string, string> = {
  "image/png": "PNG",
  "image/jpeg": "JPEG",
  "image/gif": "GIF",
  "image/webp": "WebP",
  "image/bmp": "BMP",
};

/** How the preview describes an accepted image: "PNG image, 12.0 KiB". */
export function describeImage(type: string, size: number): string {
  return `${TYPE_NAMES[type] ?? "Image"} image, ${formatSize(size)}`;
}

/** How long what a drop met stays beside the box unless the person goes on first. */
export const DROP_PROBLEM_MS = 10_000;

export class SharingController {
  readonly state = new Store<SharingState>({ busy: null, problem: null, paste: null, dragging: false, shared: null });
  /** Bumped by every paste, so a late answer about an earlier image is dropped. */
  private pasteGeneration = 0;
  private dropProblem: { problem: ShareProblem; timeout: unknown } | null = null;

  constructor(
    private readonly commands: TransferCommands,
    private readonly hooks: SharingHooks,
    private readonly timer: Timer = systemTimer,
  ) {
    // A drop's problem is about a moment that has passed: it goes after a while by itself.
    this.state.subscribe(() => {
      const problem = this.state.get().problem;
      if (problem === this.dropProblem?.problem) return;
      if (this.dropProblem !== null) this.timer.clearTimeout(this.dropProblem.timeout);
      this.dropProblem = null;
      if (problem?.about !== "drop") return;
      const timeout = this.timer.setTimeout(() => this.wentOn(), DROP_PROBLEM_MS);
      this.dropProblem = { problem, timeout };
    });
  }

  /** The person goes on (sends a message, or the drop's time is up): a drop's problem goes. */
  wentOn(): void {
    this.state.update((s) => (s.problem?.about === "drop" ? { ...s, problem: null } : s));
  }

  /** Forgets everything about the conversation that was open. */
  reset(): void {
    this.pasteGeneration += 1;
    this.state.set({ busy: null, problem: null, paste: null, dragging: false, shared: null });
  }

  dismissProblem(): void {
    this.state.update((s) => ({ ...s, problem: null }));
  }

  setDragging(dragging: boolean): void {
    this.state.update((s) => (s.dragging === dragging ? s : { ...s, dragging }));
  }

  /** Opens the native picker for a file or a folder and shares what is chosen. */
  pick(kind: "file" | "folder"): Promise<boolean> {
    return this.share(kind, { kind });
  }

  /** An item dropped on the window goes into the open conversation at once. */
  dropped(notice: DropNotice): Promise<boolean> {
    this.setDragging(false);
    return this.share("drop", { kind: "dropped", ticket: notice.ticket }, notice.name);
  }

  /** A paste whose clipboard could not be read (its owner did not answer, the picture or the
   *  `text` was too large): said beside the box of the open conversation; false where none is open. */
  pasteRefused(message: string, text = false): boolean {
    if (this.hooks.conversation() === null) return false;
    this.pasteGeneration += 1;
    const name = text ? PASTED_TEXT : PASTED_NAME;
    this.state.update((s) => ({ ...s, paste: text ? s.paste : null, problem: { about: "paste", message, name } }));
    return true;
  }

  dropRefused(message: string): void {
    this.state.update((s) => ({ ...s, dragging: false, problem: { about: "drop", message } }));
  }

  private async share(about: ShareSubject, source: Parameters<TransferCommands["share"]>[1], name?: string): Promise<boolean> {
    const conversation = this.hooks.conversation();
    if (conversation === null) {
      this.state.update((s) => ({ ...s, problem: { about, message: NO_CONVERSATION, name } }));
      return false;
    }
    if (this.state.get().busy !== null && about !== "drop") return false;
    this.state.update((s) => ({ ...s, busy: about, problem: null, shared: null }));
    try {
      const transfer = await this.commands.share(conversation, source);
      this.state.update((s) => ({ ...s, busy: null, shared: transfer ? sharedItem(transfer) : null }));
      if (transfer) this.hooks.started(transfer);
      return transfer !== null;
    } catch (reason) {
      const failure = reason as Failure;
      this.state.update((s) => ({ ...s, busy: null, problem: { about, message: failure.message, name } }));
      if (failure.expired) this.hooks.failed(failure);
      return false;
    }
  }

  /** An image from the clipboard: the back end looks at it before anything is shown as ready. */
  async pasted(bytes: Uint8Array, name: string): Promise<void> {
    const conversationId = this.hooks.conversation();
    if (conversationId === null) return;
    const generation = ++this.pasteGeneration;
    // A refusal names what was pasted as the clipboard had it; nothing was sent under a name.
    const label = name.trim() !== "" ? name : PASTED_NAME;
    this.state.update((s) => ({
      ...s,
      problem: null,
      shared: null,
      paste: { bytes, name: PASTED_NAME, type: null, sending: false, conversationId },
    }));
    try {
      const type = await this.commands.checkPastedImage(bytes);
      if (generation !== this.pasteGeneration) return;
      this.state.update((s) => (s.paste ? { ...s, paste: { ...s.paste, type } } : s));
    } catch (reason) {
      if (generation !== this.pasteGeneration) return;
      const failure = reason as Failure;
      this.state.update((s) => ({ ...s, paste: null, problem: { about: "paste", message: failure.message, name: label } }));
      if (failure.expired) this.hooks.failed(failure);
    }
  }

  cancelPaste(): void {
    this.pasteGeneration += 1;
    this.state.update((s) => ({ ...s, paste: null, problem: s.problem?.about === "paste" ? null : s.problem }));
  }

  /** Sends the previewed image into the conversation it was pasted in. */
  async sendPaste(): Promise<boolean> {
    const paste = this.state.get().paste;
    if (!paste || paste.type === null || paste.sending) return false;
    const generation = this.pasteGeneration;
    this.state.update((s) => ({ ...s, problem: null, paste: { ...paste, sending: true } }));
    try {
      const transfer = await this.commands.pasteImage(paste.conversationId, paste.bytes);
      if (generation === this.pasteGeneration) {
        this.state.update((s) => ({ ...s, paste: null, shared: sharedItem(transfer) }));
      }
      this.hooks.started(transfer);
      return true;
    } catch (reason) {
      const failure = reason as Failure;
      if (generation === this.pasteGeneration) {
        this.state.update((s) => ({
          ...s,
          paste: s.paste ? { ...s.paste, sending: false } : null,
          problem: { about: "paste", message: failure.message, name: paste.name },
        }));
      }
      if (failure.expired) this.hooks.failed(failure);
      return false;
    }
  }
}
