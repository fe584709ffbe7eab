/** A picture's size in pixels. */
export interface Size {
  width: number;
  height: number;
}

/** How much of a file its size is read from: a JPEG's frame header may follow a long Exif block. */
export const HEAD_BYTES = 256 * 1024;

/** The largest box an inline picture is drawn in, in CSS pixels. */
export const INLINE_BOX: Size = { width: 360, height: 280 };

const be16 = (b: Uint8Array, at: number) => (b[at]! << 8) | b[at + 1]!;
const le16 = (b: Uint8Array, at: number) => b[at]! | (b[at + 1]! << 8);
const le24 = (b: Uint8Array, at: number) => le16(b, at) | (b[at + 2]! << 16);
const be32 = (b: Uint8Array, at: number) => ((b[at]! << 24) | (b[at + 1]! << 16) | (b[at + 2]! << 8) | b[at + 3]!) >>> 0;
const ascii = (b: Uint8Array, at: number, text: string) => [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

/** The Exif tag of the orientation, and the type (SHORT) its value has. */
const ORIENTATION_TAG = 0x0112;
const SHORT = 3;

/**
 * The orientation an Exif block (an APP1 segment's content, from its "Exif\0\0") gives, 1 to 8;
 * 1 (as stored) when it has none or its bytes do not hold together. Only the first directory's
 * orientation tag is read, every offset checked against the block.
 */
export function exifOrientation(b: Uint8Array): number {
  if (b.length < 14 || !ascii(b, 0, "Exif\0\0")) return 1;
  const tiff = 6;
  const little = ascii(b, tiff, "II");
  if (!little && !ascii(b, tiff, "MM")) return 1;
  const u16 = (at: number) => (little ? le16(b, at) : be16(b, at));
  const u32 = (at: number) => (little ? (le16(b, at) | (le16(b, at + 2) << 16)) >>> 0 : be32(b, at));
  if (u16(tiff + 2) !== 42) return 1;
  const directory = tiff + u32(tiff + 4);
  if (directory + 2 > b.length) return 1;
  const count = u16(directory);
  for (let i = 0; i < count; i++) {
    const entry = directory + 2 + i * 12;
    if (entry + 12 > b.length) return 1;
    if (u16(entry) !== ORIENTATION_TAG) continue;
    const value = u16(entry + 8);
    return u16(entry + 2) === SHORT && u32(entry + 4) === 1 && value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

/** The size a JPEG is shown at: its frame's, turned a quarter when its Exif orientation says so (5 to 8). */
function jpegSize(b: Uint8Array): Size | null {
  let at = 2;
  let orientation = 1;
  let exif = false;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1]!;
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    const length = be16(b, at + 2);
    // Frame headers: SOF0 to SOF15 but for the Huffman and arithmetic tables and JPG.
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (at + 9 > b.length) return null;
      const width = be16(b, at + 7);
      const height = be16(b, at + 5);
      return orientation >= 5 ? { width: height, height: width } : { width, height };
    }
    // The first Exif block counts (an APP1 segment may hold XMP instead); it is read only as far
    // as the bytes there are.
    if (marker === 0xe1 && !exif) {
      const block = b.subarray(at + 4, Math.min(b.length, at + 2 + length));
      exif = ascii(block, 0, "Exif\0\0");
      if (exif) orientation = exifOrientation(block);
    }
    // The scan's entropy-coded data follows: no frame header came before it.
    if (marker === 0xda || length < 2) return null;
    at += 2 + length;
  }
  return null;
}

function webpSize(b: Uint8Array): Size | null {
  if (ascii(b, 12, "VP8 ") && b.length >= 30) return { width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
  if (ascii(b, 12, "VP8L") && b.length >= 25) {
    return {
      width: 1 + (((b[22]! & 0x3f) << 8) | b[21]!),
      height: 1 + (((b[24]! & 0x0f) << 10) | (b[23]! << 2) | ((b[22]! & 0xc0) >> 6)),
    };
  }
  if (ascii(b, 12, "VP8X") && b.length >= 30) return { width: 1 + le24(b, 24), height: 1 + le24(b, 27) };
  return null;
}

/**
 * The size a PNG, JPEG, GIF, WebP or BMP file says it has, from its first bytes (`HEAD_BYTES`
 * of it are enough); null for anything else.
 */
export function pictureSize(b: Uint8Array): Size | null {
  let size: Size | null = null;
  if (b.length >= 24 && ascii(b, 0, "\x89PNG\r\n\x1a\n") && ascii(b, 12, "IHDR")) size = { width: be32(b, 16), height: be32(b, 20) };
  else if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) size = jpegSize(b);
  else if (b.length >= 10 && ascii(b, 0, "GIF8")) size = { width: le16(b, 6), height: le16(b, 8) };
  else if (b.length >= 16 && ascii(b, 0, "RIFF") && ascii(b, 8, "WEBP")) size = webpSize(b);
  else if (b.length >= 26 && ascii(b, 0, "BM")) {
    // A bottom-up bitmap says its height as a negative number.
    size = { width: Math.abs(new DataView(b.buffer, b.byteOffset).getInt32(18, true)), height: Math.abs(new DataView(b.buffer, b.byteOffset).getInt32(22, true)) };
  }
  return size && size.width > 0 && size.height > 0 ? size : null;
}

/** The size a picture of `natural` size is drawn at inside `box`: never enlarged, its shape kept, at least a pixel. */
export function drawnSize(natural: Size, box: Size = INLINE_BOX): Size {
  const scale = Math.min(1, box.width / natural.width, box.height / natural.height);
  return { width: Math.max(1, Math.round(natural.width * scale)), height: Math.max(1, Math.round(natural.height * scale)) };
}
