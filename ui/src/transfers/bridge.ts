// The commands of sharing, saving and transfers, and the drop events. Handed the bridge's call
// functions, so bridge.ts stays the one place that reaches the channel.
import type { Unlisten } from "../channel";
import type { Uuid } from "../records";
import type { DropNotice, Direction, ShareSource, Transfer } from "./records";

type Call = <T>(command: string, values?: Record<string, unknown>) => Promise<T>;
type CallText = (command: string, values?: Record<string, unknown>) => Promise<string>;
type CallRaw = <T>(command: string, body: Uint8Array, headers: Record<string, string>) => Promise<T>;
type Listen = (event: string, handler: (payload: unknown) => void) => Unlisten;
type ReadClipboard = () => Promise<Uint8Array | null>;

export function transferCommands(call: Call, callText: CallText, callRaw: CallRaw, listen: Listen, readClipboard: ReadClipboard) {
  return {
    list: () => call<Transfer[]>("transfers"),
    /** The `transfers` result as its JSON text. */
    listText: () => callText("transfers"),
    pause: (id: Uuid, direction: Direction) => call<null>("pause_transfer", { id, direction }),
    resume: (id: Uuid, direction: Direction) => call<Transfer>("resume_transfer", { id, direction }),
    discard: (id: Uuid, direction: Direction) => call<null>("discard_transfer", { id, direction }),
    /** Null when the person cancelled the picker. */
    share: (conversation: Uuid, source: ShareSource) => call<Transfer | null>("share", { conversation, source }),
    /** Null when the person cancelled the save dialog. */
    save: (id: Uuid) => call<Transfer | null>("save_attachment", { id }),
    /** Where the finished download of attachment `id` was saved; null while unfinished. */
    savedPath: (id: Uuid) => call<string | null>("saved_download", { id }),
    /** Opens the saved file in the desktop's application for it, or shows it in its folder. */
    openSaved: (id: Uuid) => call<null>("open_download", { id }),
    showSaved: (id: Uuid) => call<null>("show_download", { id }),
    /** The image's media type, when the back end accepts it. */
    checkPastedImage: (image: Uint8Array) => callRaw<string>("check_pasted_image", image, {}),
    pasteImage: (conversation: Uuid, image: Uint8Array) =>
      callRaw<Transfer>("paste_image", image, { "pelnix-conversation": conversation }),
    /** The picture on the system clipboard, read by the shell; null when there is none. */
    clipboardImage: readClipboard,

    onDrop: (handler: (notice: DropNotice) => void): Unlisten =>
      listen("attachment-drop", (payload) => {
        const p = payload as Partial<DropNotice> | null;
        if (p && typeof p.ticket === "string") handler({ ticket: p.ticket, name: typeof p.name === "string" ? p.name : "" });
      }),
    onDropError: (handler: (message: string) => void): Unlisten =>
      listen("attachment-drop-error", (payload) => handler(typeof payload === "string" ? payload : "")),
    /** Whether files are being dragged over the window (the shell keeps such drags from the page). */
    onDrag: (handler: (over: boolean) => void): Unlisten => listen("attachment-drag", (payload) => handler(payload === true)),
  };
}

export type TransferCommands = ReturnType<typeof transferCommands>;
