import { useEffect, useRef, useState } from "preact/hooks";
import { mediaUrl } from "../channel";
import type { Attachment } from "../records";
import { useApp } from "./hooks";
import { shownLine } from "../format/text";
import { drawnSize } from "../pictures/size";
import { Dialog } from "./Dialog";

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

/** Draws `bitmap` into `canvas` at its own size, handing the bitmap over (or closing it once copied). */
function paint(canvas: HTMLCanvasElement, bitmap: ImageBitmap) {
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  const renderer = canvas.getContext("bitmaprenderer");
  if (renderer) return renderer.transferFromImageBitmap(bitmap);
  canvas.getContext("2d")?.drawImage(bitmap, 0, 0);
  bitmap.close();
}

/** Lets go of what `canvas` holds: its pixels and their buffer. */
function release(canvas: HTMLCanvasElement) {
  canvas.getContext("bitmaprenderer")?.transferFromImageBitmap(null);
  canvas.width = 0;
  canvas.height = 0;
}

type PictureState = "loading" | "shown" | "broken";

/**
 * The picture itself, sized to fit the bubble and drawn into a canvas at that size, decoded away
 * from the page's thread. Near the screen it is drawn; far from it, it lets go of its pixels and
 * keeps its room. A calm placeholder holds its place until its size is known, and stays (saying
 * so) when the scheme has nothing to show. A click opens the whole picture.
 */
export function ImagePreview({ attachment }: { attachment: Attachment }) {
  const app = useApp();
  const pictures = app.pictures;
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  // The outcome is kept with the picture it is about: another attachment starts as loading at once.
  const [outcome, setOutcome] = useState<{ id: string; state: PictureState } | null>(null);
  const state: PictureState = outcome?.id === attachment.id ? outcome.state : "loading";
  const known = pictures.knownSize(attachment.id);
  useEffect(() => {
    const canvas = canvasRef.current;
    const box = boxRef.current;
    if (!canvas || !box) return;
    // Each coming near starts a draw; a later change (or the end) makes an earlier one moot.
    let turn = 0;
    let drawn = false;
    const stop = pictures.watch(box, (near) => {
      const mine = ++turn;
      if (!near) {
        if (drawn) release(canvas);
        drawn = false;
        return;
      }
      if (drawn) return;
      pictures.draw(attachment.id, mediaUrl(attachment.id), window.devicePixelRatio || 1).then(
        ({ bitmap }) => {
          if (mine !== turn) return bitmap.close();
          paint(canvas, bitmap);
          drawn = true;
          setOutcome({ id: attachment.id, state: "shown" });
        },
        () => {
          if (mine !== turn) return;
          // Said once: the picture is not read again for each time it comes near.
          stop();
          setOutcome({ id: attachment.id, state: "broken" });
        },
      );
    });
    return () => {
      turn += 1;
      stop();
      release(canvas);
    };
  }, [attachment.id]);
  const name = shownLine(attachment.name);
  const size = known && drawnSize(known);
  const layout = state === "broken" ? "broken" : size ? "sized" : "loading";
  return (
    <div class={`attachment-picture ${layout}`} ref={boxRef} data-test="attachment-picture" data-state={state}>
      {state !== "broken" && (
        <button
          type="button"
          class="attachment-open"
          title="Open the picture"
          tabIndex={size ? 0 : -1}
          onClick={(e) => {
            e.stopPropagation();
            app.openDialog({ kind: "picture", attachment });
          }}
          data-test="attachment-open"
        >
          <canvas
            key={attachment.id}
            ref={canvasRef}
            class="attachment-image"
            role="img"
            aria-label={name}
            width={0}
            height={0}
            style={size ? { width: `${size.width}px`, aspectRatio: `${size.width} / ${size.height}` } : undefined}
            data-test="attachment-image"
          />
        </button>
      )}
      {layout !== "sized" && (
        <span class="picture-placeholder" aria-hidden={state === "loading" ? "true" : undefined} data-test="picture-placeholder">
          {state === "loading" ? "Loading picture…" : "Picture unavailable"}
        </span>
      )}
    </div>
  );
}

/** The whole picture, as large as the window lets it be. */
export function PictureDialog({ attachment, onClose }: { attachment: Attachment; onClose: () => void }) {
  const [broken, setBroken] = useState(false);
  const name = shownLine(attachment.name);
  return (
    <Dialog title={name} onClose={onClose} wide test="picture-dialog">
      {broken ? (
        <p class="picture-placeholder broken" role="status" data-test="picture-full-broken">
          Picture unavailable
        </p>
      ) : (
        <img class="picture-full" src={mediaUrl(attachment.id)} alt={name} data-test="picture-full" onError={() => setBroken(true)} />
      )}
    </Dialog>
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
