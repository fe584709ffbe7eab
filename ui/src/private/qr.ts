// A room's code as a QR symbol and back: the page draws the symbol itself and reads one from
// a picture the person hands it.
import jsQR from "jsqr";
import { encode } from "uqr";
import type { PrivateCode } from "./records";

/** The symbol's dark modules, row by row, without a quiet zone. */
export interface QrMatrix {
  size: number;
  dark: boolean[][];
}

/** The code's JSON text: what the symbol carries and what can be typed in its place. */
export function codeText(code: PrivateCode): string {
  return JSON.stringify({ room: code.room, host: code.host, addresses: code.addresses, secret: code.secret, expires_at: code.expires_at });
}

export function encodeQr(text: string): QrMatrix {
  // Medium correction: a photo of a screen or a scaled screenshot still reads, and the code
  // (about 200 bytes) stays a symbol of modest size.
  const qr = encode(text, { ecc: "M", border: 0 });
  return { size: qr.size, dark: qr.data };
}

/** One SVG path of unit squares for the dark modules, offset by the quiet zone. */
export function qrPath(matrix: QrMatrix, margin: number): string {
  let d = "";
  matrix.dark.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      if (!row[x]) {
        x += 1;
        continue;
      }
      const start = x;
      while (x < row.length && row[x]) x += 1;
      d += `M${start + margin} ${y + margin}h${x - start}v1h${start - x}z`;
    }
  });
  return d;
}

/** The text of the first QR symbol in RGBA pixels, or null when none is found. */
export function readQrPixels(pixels: Uint8ClampedArray, width: number, height: number): string | null {
  // A screenshot of a dark window may show the symbol light on dark.
  const found = jsQR(pixels, width, height, { inversionAttempts: "attemptBoth" });
  return found ? found.data : null;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * A code read from a symbol or typed: null unless it is the JSON object a room's code is. The
 * back end decides whether it is still valid and reachable.
 */
export function parseCode(text: string): PrivateCode | null {
  let value: unknown;
  try {
    value = JSON.parse(text.trim());
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const uuid = (x: unknown): x is string => typeof x === "string" && UUID.test(x);
  if (!uuid(v.room) || !uuid(v.host) || !uuid(v.secret)) return null;
  if (!Array.isArray(v.addresses) || !v.addresses.every((a) => typeof a === "string")) return null;
  if (typeof v.expires_at !== "number" || !Number.isSafeInteger(v.expires_at) || v.expires_at < 0) return null;
  return { room: v.room, host: v.host, addresses: v.addresses as string[], secret: v.secret, expires_at: v.expires_at };
}

/** Pictures larger than this on a side are scaled down before reading: a symbol stays readable. */
export const READ_MAX_SIDE = 1600;

/** Reads a QR symbol from an image file or pasted picture; null when it holds none or cannot be decoded. */
export async function readQrImage(image: Blob): Promise<string | null> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(image);
  } catch {
    return null;
  }
  const scale = Math.min(1, READ_MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  const width = Math.max(1, Math.round(bitmap.width * scale));
  const height = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return null;
  context.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  return readQrPixels(context.getImageData(0, 0, width, height).data, width, height);
}
