import { useRef } from "preact/hooks";

/** Puts the text on the clipboard; false when neither way of doing so worked. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The asynchronous clipboard needs a secure context; the older way works everywhere.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let copied: boolean;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

/** The first image file of a paste, if there is one. */
function pastedImage(data: DataTransfer | null): File | null {
  if (!data) return null;
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === "file" && item.type.startsWith("image/")) {
      const file = item.getAsFile();
      if (file) return file;
    }
  }
  for (const file of Array.from(data.files ?? [])) if (file.type.startsWith("image/")) return file;
  return null;
}

/** Whether a paste brings text, which the engine's own paste inserts. */
function pastedText(data: DataTransfer | null): boolean {
  if (!data) return false;
  return Array.from(data.types ?? []).some((t) => t === "text/plain" || t === "text/html" || t === "text/uri-list") && data.getData("text/plain") !== "";
}

/**
 * The picture a paste brings into a field or a panel. The engine hands the page no picture from
 * the system clipboard here, so a paste that carries neither files nor text asks the shell for
 * the clipboard's (`readClipboard`); one with text stays the engine's, which inserts the text.
 * The shell answers within seconds: a picture (perhaps of no bytes, which the checks refuse), no
 * picture (null), or a refusal whose text `refused` gets (an owner that does not answer, a
 * picture too large to read). A paste made by the middle button is the primary selection's: the
 * clipboard's picture is not asked for it, so the field's mouseup goes to `released`.
 */
export function usePastedPicture(readClipboard: () => Promise<Uint8Array | null>) {
  // Set from the middle button's release until the paste it makes.
  const middle = useRef(false);
  return {
    released(e: MouseEvent) {
      if (e.button !== 1) return;
      middle.current = true;
      setTimeout(() => (middle.current = false), 0);
    },
    /** Hands `take` the paste's picture with the name the clipboard gave it ("" for none), if it
     *  brings one, and `refused` the text of a clipboard that could not be read. */
    paste(e: ClipboardEvent, take: (picture: Blob, name: string) => void, refused: (message: string) => void = () => {}) {
      const file = pastedImage(e.clipboardData);
      if (file) {
        e.preventDefault();
        take(file, file.name);
        return;
      }
      if (middle.current || pastedText(e.clipboardData)) return;
      readClipboard().then(
        (bytes) => {
          if (bytes !== null) take(new Blob([bytes as BlobPart]), "");
        },
        (reason: unknown) => refused(typeof reason === "string" && reason !== "" ? reason : "The clipboard could not be read."),
      );
    },
  };
}
