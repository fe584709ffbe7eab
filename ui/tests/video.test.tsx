// A video in the timeline as a person meets it (happy-dom on the in-memory back end): one click
// plays it, and a file the engine cannot show says so while its card still saves it. The
// engine's player is played by hand here: its state and its events are set on the element.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import type { Attachment } from "../src/records";
import { FIRST_PICTURE_MS } from "../src/views/AttachmentPreview";
import { mountPage, type Page } from "./dom";

const CLIP = new Uint8Array(4000).map((_, i) => i % 251);

/** The media scheme as the page reads it: byte windows of the clip. */
async function scheme(_url: string | URL | Request, init?: RequestInit): Promise<Response> {
  const range = new Headers(init?.headers).get("Range") ?? "";
  const start = Number(/^bytes=(\d+)-$/.exec(range)?.[1] ?? 0);
  return new Response(CLIP.slice(start), { status: 206 });
}

interface Player {
  readyState?: number;
  videoWidth?: number;
  videoHeight?: number;
  currentTime?: number;
  /** What play() answers; undefined when it was never called. */
  play?: () => Promise<void>;
}

/** Opens a conversation with a shared clip, clicks "Play video" once and makes the player act as `player`. */
async function clickPlay(page: Page, player: Player): Promise<{ video: HTMLVideoElement; plays: () => number }> {
  const attachment: Attachment = { id: crypto.randomUUID(), name: "clip.webm", kind: "file", size: CLIP.length, sha256: "0".repeat(64) };
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  page.fake.postFile("bob", direct, attachment);
  await act(() => page.app.openConversation(direct));
  await page.settle();
  await page.click(page.find("[data-test=attachment-play]")!);
  const video = page.find("[data-test=attachment-video]") as HTMLVideoElement | null;
  assert.ok(video, "the player shows once the clip is read");
  assert.equal(video.autoplay, false);
  let plays = 0;
  for (const [key, value] of Object.entries(player)) {
    if (key !== "play") Object.defineProperty(video, key, { value, configurable: true });
  }
  video.play = () => {
    plays += 1;
    return player.play ? player.play() : Promise.resolve();
  };
  return { video, plays: () => plays };
}

async function fire(page: Page, video: HTMLVideoElement, type: string) {
  await act(() => {
    video.dispatchEvent(new window.Event(type) as unknown as Event);
  });
  await page.settle();
}

const BROKEN = "This video cannot be played here. Save it to watch it.";

describe("a video in the timeline", () => {
  const cases: {
    name: string;
    player: Player;
    events: string[];
    /** Moves the clock this far after the events. */
    wait?: number;
    plays: number;
    broken: boolean;
  }[] = [
    { name: "plays once it can", player: { readyState: 3, videoWidth: 320, videoHeight: 240 }, events: ["canplay"], plays: 1, broken: false },
    {
      name: "an autoplay rule that refuses leaves its controls",
      player: { readyState: 3, videoWidth: 320, videoHeight: 240, play: () => Promise.reject(new DOMException("no", "NotAllowedError")) },
      events: ["canplay"],
      plays: 1,
      broken: false,
    },
    { name: "an error", player: { readyState: 0 }, events: ["error"], plays: 0, broken: true },
    { name: "a file without a picture the engine can decode", player: { readyState: 3, videoWidth: 0, videoHeight: 0 }, events: ["canplay"], plays: 0, broken: true },
    {
      name: "playing on without a picture",
      player: { readyState: 3, videoWidth: 0, videoHeight: 0, currentTime: 1.5 },
      events: ["timeupdate"],
      plays: 0,
      broken: true,
    },
    {
      name: "a play() the engine refuses otherwise",
      player: { readyState: 3, videoWidth: 320, videoHeight: 240, play: () => Promise.reject(new DOMException("no", "NotSupportedError")) },
      events: ["canplay"],
      plays: 1,
      broken: true,
    },
    { name: "no picture in time", player: { readyState: 1 }, events: [], wait: FIRST_PICTURE_MS, plays: 0, broken: true },
    { name: "a picture in time", player: { readyState: 3, videoWidth: 320, videoHeight: 240 }, events: ["canplay"], wait: FIRST_PICTURE_MS, plays: 1, broken: false },
  ];
  for (const c of cases) {
    it(`after one click on Play video: ${c.name}`, async () => {
      const fetchBefore = globalThis.fetch;
      globalThis.fetch = scheme as typeof fetch;
      const page = await mountPage({ saved: "alice" });
      try {
        const { video, plays } = await clickPlay(page, c.player);
        for (const type of c.events) await fire(page, video, type);
        if (c.wait) await page.timer.advance(c.wait);
        await page.settle();
        assert.equal(plays(), c.plays, "play() calls");
        assert.equal(page.find("[data-test=attachment-video-broken]")?.textContent ?? null, c.broken ? BROKEN : null);
        assert.equal(page.find("[data-test=attachment-video]") === null, c.broken, "the player goes when it cannot show the video");
        assert.ok(page.find("[data-test=attachment-save]"), "the card still saves the file");
      } finally {
        page.unmount();
        globalThis.fetch = fetchBefore;
      }
    });
  }
});
