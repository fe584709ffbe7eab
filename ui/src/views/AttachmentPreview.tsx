import { useEffect, useState } from "preact/hooks";
import { mediaUrl } from "../channel";
import type { Attachment } from "../records";

const IMAGE_EXTENSIONS = new Set(["png", "apng", "jpg", "jpeg", "gif", "webp", "bmp"]);
const VIDEO_TYPES = new Map([
  ["mp4", "video/mp4"],
  ["m4v", "video/mp4"],
  ["mov", "video/quicktime"],
  ["webm", "video/webm"],
]);

function extension(name: string): string | null {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : name.slice(dot + 1).toLowerCase();
}

/** Whether the application shows this attachment inline, and how. */
export function previewKind(attachment: Attachment): "image" | "video" | null {
  if (attachment.kind !== "file" || attachment.size === 0) return null;
  const ext = extension(attachment.name);
  if (ext === null) return null;
  if (IMAGE_EXTENSIONS.has(ext)) return "image";
  if (VIDEO_TYPES.has(ext)) return "video";
  return null;
}

type Fetcher = (url: string, init: { headers: Record<string, string> }) => Promise<{
  status: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}>;

/**
 * The whole video, read through the media scheme one window at a time. The engine's player
 * does not open the scheme's URLs itself, but it plays a blob: URL.
 */
export async function loadVideo(attachment: Attachment, fetcher: Fetcher): Promise<Blob> {
  const parts: ArrayBuffer[] = [];
  let offset = 0;
  while (offset < attachment.size) {
    const answer = await fetcher(mediaUrl(attachment.id), { headers: { Range: `bytes=${offset}-` } });
    if (answer.status !== 206) throw new Error("The video is unavailable.");
    const part = await answer.arrayBuffer();
    if (part.byteLength === 0) throw new Error("The video is unavailable.");
    parts.push(part);
    offset += part.byteLength;
  }
  return new Blob(parts, { type: VIDEO_TYPES.get(extension(attachment.name) ?? "") ?? "" });
}

/**
 * The picture itself, sized to fit the bubble. A calm placeholder holds its place while the
 * scheme downloads and checks it, and stays (saying so) when the scheme has nothing to show.
 */
export function ImagePreview({ attachment }: { attachment: Attachment }) {
  // The outcome is kept with the picture it is about: another attachment starts as loading at
  // once, and a picture from the engine's cache, whose load event can come before this
  // component's effects run, is not put back to loading by them.
  const [outcome, setOutcome] = useState<{ id: string; state: "shown" | "broken" } | null>(null);
  const state = outcome?.id === attachment.id ? outcome.state : "loading";
  const settle = (next: "shown" | "broken") => setOutcome({ id: attachment.id, state: next });
  return (
    <div class={`attachment-picture ${state}`} data-test="attachment-picture" data-state={state}>
      {state !== "broken" && (
        <img
          key={attachment.id}
          class="attachment-image"
          src={mediaUrl(attachment.id)}
          alt={attachment.name}
          loading="lazy"
          data-test="attachment-image"
          onLoad={() => settle("shown")}
          onError={() => settle("broken")}
        />
      )}
      {state !== "shown" && (
        <span class="picture-placeholder" aria-hidden={state === "loading" ? "true" : undefined} data-test="picture-placeholder">
          {state === "loading" ? "Loading picture…" : "Picture unavailable"}
        </span>
      )}
    </div>
  );
}

/** A video is read only when the user asks to play it: it is held in memory whole. */
export function VideoPreview({ attachment }: { attachment: Attachment }) {
  const [state, setState] = useState<"idle" | "loading" | "failed" | { url: string }>("idle");
  useEffect(() => {
    return () => {
      if (typeof state === "object") URL.revokeObjectURL(state.url);
    };
  }, [state]);

  function play() {
    setState("loading");
    loadVideo(attachment, (url, init) => fetch(url, init)).then(
      (blob) => setState({ url: URL.createObjectURL(blob) }),
      () => setState("failed"),
    );
  }

  if (typeof state === "object") {
    return <video class="attachment-video" src={state.url} controls autoplay data-test="attachment-video" />;
  }
  return (
    <button
      type="button"
      class="attachment-play"
      disabled={state === "loading"}
      data-test="attachment-play"
      onClick={play}
    >
      {state === "loading" ? "Loading video…" : state === "failed" ? "Video unavailable. Try again" : "Play video"}
    </button>
  );
}
