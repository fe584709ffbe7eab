// Pictures in the timeline as a person meets them (happy-dom on the in-memory back end, the
// engine's decode and its observer played by hand): a picture is drawn once it comes near the
// screen, at the size it is shown; far from the screen it lets go of its pixels and keeps its
// room; a file with no picture says so; a click opens the whole picture. And the sizes the
// pictures' own headers give, from which that room is reserved.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { mediaUrl } from "../src/channel";
import { drawnSize, exifOrientation, pictureSize } from "../src/pictures/size";
import type { Attachment } from "../src/records";
import { mountPage, type Page } from "./dom";
import { FakePictures } from "./support";

async function withPicture(name = "view.png") {
  const pictures = new FakePictures();
  const page = await mountPage({ saved: "alice", pictures });
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  await act(() => page.app.openConversation(direct));
  await page.settle();
  const attachment: Attachment = { id: crypto.randomUUID(), name, kind: "file", size: 40_000, sha256: "0".repeat(64) };
  page.fake.postFile("bob", direct, attachment);
  await page.timer.advance(1700);
  const box = page.find("[data-test=attachment-picture]")!;
  const canvas = () => page.find("[data-test=attachment-image]", undefined, box) as HTMLCanvasElement;
  return { page, pictures, attachment, box, canvas, direct };
}

async function step(page: Page, work: () => void) {
  await act(work);
  await page.settle();
}

/** A picture of `natural` size (null: a file with no picture) brought near the screen and decoded. */
async function drawnPicture(natural: { width: number; height: number } | null, name?: string) {
  const shown = await withPicture(name);
  await step(shown.page, () => shown.pictures.near(shown.box, true));
  shown.pictures.finish(natural);
  await shown.page.settle();
  return shown;
}

describe("a picture in the timeline", () => {
  it("is drawn at its shown size when near the screen, and lets go of its pixels far from it, keeping its room", async () => {
    const { page, pictures, attachment, box, canvas } = await withPicture();
    assert.equal(box.dataset.state, "loading");
    assert.equal(pictures.draws.length, 0, "nothing is read while the picture is far from the screen");
    assert.equal(page.find("[data-test=picture-placeholder]", undefined, box)?.textContent, "Loading picture…");

    await step(page, () => pictures.near(box, true));
    assert.deepEqual(pictures.draws.map((d) => d.url), [mediaUrl(attachment.id)]);
    const first = pictures.finish({ width: 1600, height: 1200 })!;
    await page.settle();
    assert.equal(box.dataset.state, "shown");
    assert.equal(page.find("[data-test=picture-placeholder]", undefined, box), null);
    assert.deepEqual([canvas().width, canvas().height], [360, 270], "its pixels are the shown size's, not its own");
    assert.equal(canvas().style.width, "360px");
    assert.equal(canvas().getAttribute("aria-label"), "view.png");
    assert.equal(canvas().getAttribute("role"), "img");

    await step(page, () => pictures.near(box, false));
    assert.deepEqual([canvas().width, canvas().height], [0, 0]);
    assert.ok(first.closed || canvas().width === 0, "the decoded picture is let go");
    assert.equal(canvas().style.width, "360px", "its room stays");
    assert.equal(box.dataset.state, "shown");

    // Near again: drawn again. A draw that ends after the picture went far again is let go at once.
    await step(page, () => pictures.near(box, true));
    await step(page, () => pictures.near(box, false));
    const late = pictures.finish({ width: 1600, height: 1200 })!;
    await page.settle();
    assert.equal(late.closed, true);
    assert.equal(canvas().width, 0);
    await step(page, () => pictures.near(box, true));
    pictures.finish({ width: 1600, height: 1200 });
    await page.settle();
    assert.deepEqual([canvas().width, canvas().height], [360, 270]);
    assert.equal(pictures.draws.length, 3);
    page.unmount();
  });

  it("opened again, holds the room of the size it was drawn at before it is drawn", async () => {
    const { page, direct } = await drawnPicture({ width: 300, height: 600 });
    await act(() => page.app.closeConversation());
    await act(() => page.app.openConversation(direct));
    await page.settle();
    const again = page.find("[data-test=attachment-picture]")!;
    assert.equal(again.dataset.state, "loading");
    const canvas = page.find("[data-test=attachment-image]", undefined, again) as HTMLCanvasElement;
    assert.equal(canvas.style.width, "140px");
    assert.equal(canvas.style.aspectRatio, "140 / 280");
    assert.equal(page.find("[data-test=picture-placeholder]", undefined, again), null);
    page.unmount();
  });

  it("says so when the file has no picture to show, and its card still offers the file", async () => {
    const { page, pictures, box } = await drawnPicture(null, "view.jpg");
    assert.equal(box.dataset.state, "broken");
    assert.equal(page.find("[data-test=picture-placeholder]", undefined, box)?.textContent, "Picture unavailable");
    assert.equal(page.find("[data-test=attachment-image]", undefined, box), null);
    assert.ok(page.find("[data-test=attachment-card]", "view.jpg"));
    await step(page, () => pictures.near(box, false));
    await step(page, () => pictures.near(box, true));
    assert.equal(pictures.draws.length, 1, "it is not read again");
    assert.equal(box.dataset.state, "broken");
    page.unmount();
  });

  it("opens whole on a click, and says so when the scheme has none", async () => {
    const { page, attachment, box } = await drawnPicture({ width: 1600, height: 1200 });
    await page.click(page.find("[data-test=attachment-open]", undefined, box)!);
    const full = page.find("[data-test=picture-dialog] [data-test=picture-full]") as HTMLImageElement;
    assert.equal(full.getAttribute("src"), mediaUrl(attachment.id));
    assert.equal(full.getAttribute("alt"), "view.png");
    await step(page, () => {
      full.dispatchEvent(new window.Event("error") as unknown as Event);
    });
    assert.equal(page.find("[data-test=picture-full-broken]")?.textContent, "Picture unavailable");
    page.unmount();
  });
});

const bytes = (...parts: (number[] | string)[]) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === "string" ? [...p].map((c) => c.charCodeAt(0)) : p)));
const be32 = (n: number) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const le32 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, n >>> 24];

describe("a picture's size from its header", () => {
  const cases: [string, Uint8Array, { width: number; height: number } | null][] = [
    ["PNG", bytes("\x89PNG\r\n\x1a\n", be32(13), "IHDR", be32(1600), be32(1200)), { width: 1600, height: 1200 }],
    [
      "JPEG with an Exif block before its frame",
      bytes([0xff, 0xd8, 0xff, 0xe1, 0, 6, 1, 2, 3, 4, 0xff, 0xc2, 0, 11, 8], [0x01, 0x2c, 0x01, 0x90], [3, 0]),
      { width: 400, height: 300 },
    ],
    ["JPEG cut before its frame", bytes([0xff, 0xd8, 0xff, 0xe1, 0, 200, 1, 2, 3]), null],
    ["GIF", bytes("GIF89a", [0x40, 1, 0xf0, 0]), { width: 320, height: 240 }],
    ["WebP, lossy", bytes("RIFF", le32(0), "WEBP", "VP8 ", le32(0), [0, 0, 0, 0x9d, 1, 0x2a], [0x80, 0x02, 0xe0, 0x01]), { width: 640, height: 480 }],
    // 1 + 14 bits of width and of height, packed after the signature byte.
    ["WebP, lossless", bytes("RIFF", le32(0), "WEBP", "VP8L", le32(0), [0x2f], [0x3f, 0x80, 0x77, 0x00]), { width: 64, height: 479 }],
    ["WebP, extended", bytes("RIFF", le32(0), "WEBP", "VP8X", le32(10), [0, 0, 0, 0], [0x3f, 0x06, 0], [0xaf, 0x04, 0]), { width: 1600, height: 1200 }],
    ["BMP stored top down", bytes("BM", le32(0), le32(0), le32(54), le32(40), le32(96), le32(-64)), { width: 96, height: 64 }],
    ["PNG that says it is empty", bytes("\x89PNG\r\n\x1a\n", be32(13), "IHDR", be32(0), be32(10)), null],
    ["no picture", bytes("hello, this is text"), null],
  ];
  for (const [name, header, size] of cases) {
    it(name, () => assert.deepEqual(pictureSize(header), size));
  }

  // A 400 × 300 JPEG (as its frame stores it) with an APP1 block of `exif` before the frame.
  const jpeg = (exif: number[]) =>
    bytes([0xff, 0xd8, 0xff, 0xe1, (exif.length + 2) >> 8, (exif.length + 2) & 255], exif, [0xff, 0xc0, 0, 11, 8], [0x01, 0x2c, 0x01, 0x90], [3, 0]);
  // An Exif block whose first directory holds `entries` of [tag, type, count, value].
  const exif = (order: "II" | "MM", entries: [number, number, number, number][]) => {
    const u16 = (n: number) => (order === "II" ? [n & 255, n >> 8] : [n >> 8, n & 255]);
    const u32 = (n: number) => (order === "II" ? le32(n) : be32(n));
    const entry = ([tag, type, count, value]: [number, number, number, number]) => [...u16(tag), ...u16(type), ...u32(count), ...u16(value), 0, 0];
    return [...bytes("Exif\0\0", order), ...u16(42), ...u32(8), ...u16(entries.length), ...entries.flatMap(entry), ...u32(0)];
  };
  const oriented = (order: "II" | "MM", value: number) => exif(order, [[0x010f, 2, 4, 0], [0x0112, 3, 1, value]]);
  const wide = { width: 400, height: 300 };
  const tall = { width: 300, height: 400 };
  const orientations: [string, number[], number, { width: number; height: number }][] = [
    ["orientation 1, little-endian", oriented("II", 1), 1, wide],
    ["orientation 6 (turned a quarter clockwise), big-endian", oriented("MM", 6), 6, tall],
    ["orientation 8, little-endian", oriented("II", 8), 8, tall],
    ["orientation 3 (upside down): the same box", oriented("MM", 3), 3, wide],
    ["no orientation tag", exif("II", [[0x010f, 2, 4, 0]]), 1, wide],
    ["an APP1 block that is not Exif", [...bytes("http://ns.adobe.com/xap/1.0/\0"), 1, 2, 3], 1, wide],
    ["an orientation out of range", oriented("II", 9), 1, wide],
    ["an orientation of the wrong type", exif("MM", [[0x0112, 4, 1, 6]]), 1, wide],
    ["a directory beyond the block", [...bytes("Exif\0\0II"), 42, 0, ...le32(0xfffffff0)], 1, wide],
    ["entries cut short", oriented("MM", 6).slice(0, 30), 1, wide],
    ["an unknown byte order", [...bytes("Exif\0\0XX"), 42, 0, ...le32(8), 1, 0], 1, wide],
  ];
  it("takes the first Exif block's orientation, after an XMP block", () => {
    const xmp = [...bytes("http://ns.adobe.com/xap/1.0/\0"), 1, 2, 3];
    const app1 = (block: number[]) => [0xff, 0xe1, (block.length + 2) >> 8, (block.length + 2) & 255, ...block];
    const header = (...blocks: number[][]) =>
      bytes([0xff, 0xd8], ...blocks.map(app1), [0xff, 0xc0, 0, 11, 8], [0x01, 0x2c, 0x01, 0x90], [3, 0]);
    assert.deepEqual(pictureSize(header(xmp, oriented("II", 6), oriented("II", 1))), tall);
    assert.deepEqual(pictureSize(header(oriented("MM", 1), oriented("MM", 8))), wide, "a second Exif block does not count");
  });

  for (const [name, block, orientation, size] of orientations) {
    it(`a JPEG's Exif: ${name}`, () => {
      assert.equal(exifOrientation(new Uint8Array(block)), orientation);
      assert.deepEqual(pictureSize(jpeg(block)), size);
    });
  }

  it("reads a JPEG whose Exif block says it is longer than the file", () => {
    const block = oriented("II", 6);
    const cut = bytes([0xff, 0xd8, 0xff, 0xe1, 0x7f, 0xff], block);
    assert.equal(pictureSize(cut), null);
    assert.equal(exifOrientation(new Uint8Array(block.slice(0, 12))), 1);
  });

  it("is shown inside 360 by 280, never enlarged, its shape kept", () => {
    const shown: [number, number, number, number][] = [
      [1600, 1200, 360, 270],
      [1200, 1600, 210, 280],
      [120, 80, 120, 80],
      [5000, 10, 360, 1],
    ];
    for (const [width, height, w, h] of shown) assert.deepEqual(drawnSize({ width, height }), { width: w, height: h }, `${width}×${height}`);
  });
});
