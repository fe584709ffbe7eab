import { useEffect, useRef, useState } from "preact/hooks";
import { mediaUrl } from "../channel";
import type { Attachment } from "../records";
import { useApp } from "./hooks";
import { shownLine } from "../format/text";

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
          alt={shownLine(attachment.name)}
          loading="lazy"
          // Decoded away from the page's thread: a first pass over a conversation of pictures
          // would otherwise stop a frame for each.
          decoding="async"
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

/** A player that has the whole file but shows no picture this long after it was given it has none to show. */
export const FIRST_PICTURE_MS = 30_000;
/** Played this far with no picture: the file can be read but not its video. */
const BLIND_SECONDS = 1;

/**
 * The player, started as soon as it can play: WebKit's own autoplay waits for more data than a
 * player fed from memory reports, so it would sit at the first frame. A file the engine cannot
 * show ends in `onBroken`: an error, playing on without a picture, or no picture in time.
 */
function VideoPlayer({ url, onBroken }: { url: string; onBroken: () => void }) {
  const app = useApp();
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const video = ref.current;
    if (!video) return;
    let done = false;
    let started = false;
    const broken = () => {
      if (done) return;
      done = true;
      app.timer.clearTimeout(bound);
      onBroken();
    };
    const pictured = () => video.videoWidth > 0 && video.videoHeight > 0;
    const start = () => {
      if (started || done) return;
      started = true;
      app.timer.clearTimeout(bound);
      if (!pictured()) return broken();
      // Refused by an autoplay rule, the controls are still there to start it.
      video.play()?.catch((reason: { name?: string }) => {
        if (reason?.name !== "NotAllowedError" && reason?.name !== "AbortError") broken();
      });
    };
    const watch = () => {
      if ((video.ended || video.currentTime >= BLIND_SECONDS) && !pictured()) broken();
    };
    const bound = app.timer.setTimeout(() => video.readyState < 2 && broken(), FIRST_PICTURE_MS);
    video.addEventListener("canplay", start);
    video.addEventListener("error", broken);
    video.addEventListener("timeupdate", watch);
    video.addEventListener("ended", watch);
    // What happened before these were listened for.
    if (video.error) broken();
    else if (video.readyState >= 3) start();
    return () => {
      done = true;
      app.timer.clearTimeout(bound);
      video.removeEventListener("canplay", start);
      video.removeEventListener("error", broken);
      video.removeEventListener("timeupdate", watch);
      video.removeEventListener("ended", watch);
    };
  }, [url]);
  return <video ref={ref} class="attachment-video" src={url} controls data-test="attachment-video" />;
}

/** A video is read only when the user asks to play it: it is held in memory whole. */
export function VideoPreview({ attachment }: { attachment: Attachment }) {
  const [state, setState] = useState<"idle" | "loading" | "failed" | "broken" | { url: string }>("idle");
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

  if (typeof state === "object") return <VideoPlayer url={state.url} onBroken={() => setState("broken")} />;
  if (state === "broken") {
    // The file itself is fine to keep: its card below still saves it.
    return (
      <p class="attachment-video-broken" role="status" data-test="attachment-video-broken">
        This video cannot be played here. Save it to watch it.
      </p>
    );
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
