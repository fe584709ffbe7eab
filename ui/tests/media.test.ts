import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { Attachment } from "../src/records";
import { loadVideo, previewKind } from "../src/views/AttachmentPreview";

const ID = "0b5e6f4c-2d7a-4c55-9a8e-3f1b2c4d5e6f";

function attachment(name: string, size = 10, kind: Attachment["kind"] = "file"): Attachment {
  return { id: ID, name, kind, size, sha256: "0".repeat(64) };
}

describe("attachment previews", () => {
  it("shows images and videos by their extension", () => {
    const cases: [Attachment, ReturnType<typeof previewKind>][] = [
      [attachment("photo.PNG"), "image"],
      [attachment("a.jpeg"), "image"],
      [attachment("a.bmp"), "image"],
      [attachment("clip.MP4"), "video"],
      [attachment("clip.webm"), "video"],
      [attachment("clip.mov"), "video"],
      [attachment("notes.txt"), null],
      [attachment("archive"), null],
      [attachment("constructor"), null],
      [attachment("a.constructor"), null],
      [attachment("photo.png", 0), null],
      [attachment("photos.png", 10, "folder"), null],
    ];
    for (const [a, kind] of cases) assert.equal(previewKind(a), kind, a.name);
  });

  it("reads a video window by window into one blob of its type", async () => {
    const video = new Uint8Array(2_500_000).map((_, i) => i % 251);
    const asked: string[] = [];
    const blob = await loadVideo(attachment("clip.webm", video.length), async (url, init) => {
      asked.push(init.headers.Range);
      assert.equal(url, "pelnix-media://localhost/" + ID);
      const start = Number(/^bytes=(\d+)-$/.exec(init.headers.Range)![1]);
      const end = Math.min((start | 0xfffff) + 1, video.length);
      return { status: 206, arrayBuffer: async () => video.slice(start, end).buffer };
    });
    assert.deepEqual(asked, ["bytes=0-", "bytes=1048576-", "bytes=2097152-"]);
    assert.equal(blob.type, "video/webm");
    assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), video);
  });

  it("fails when the scheme refuses a window or answers nothing", async () => {
    const answers = [
      { status: 404, arrayBuffer: async () => new ArrayBuffer(0) },
      { status: 206, arrayBuffer: async () => new ArrayBuffer(0) },
    ];
    for (const answer of answers) {
      await assert.rejects(loadVideo(attachment("clip.mp4", 100), async () => answer));
    }
  });
});
