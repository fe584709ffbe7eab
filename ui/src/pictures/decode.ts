import { HEAD_BYTES, drawnSize, pictureSize, type Size } from "./size";

/**
 * A picture decoded at the size it is drawn inline (`scale` device pixels to the CSS pixel),
 * with the size it has itself. Rejects for a file that is no picture the engine decodes.
 */
export async function decodeDrawn(blob: Blob, scale: number): Promise<{ natural: Size; bitmap: ImageBitmap }> {
  const natural = pictureSize(new Uint8Array(await blob.slice(0, HEAD_BYTES).arrayBuffer()));
  if (!natural) throw new Error("not a picture");
  const shown = drawnSize(natural);
  // The size asked for is the upright picture's (a JPEG's Exif orientation applied, as
  // pictureSize reads it), and so is what the engine draws with "from-image".
  const bitmap = await createImageBitmap(blob, {
    imageOrientation: "from-image",
    resizeWidth: Math.max(1, Math.round(shown.width * scale)),
    resizeHeight: Math.max(1, Math.round(shown.height * scale)),
    resizeQuality: "high",
  });
  return { natural, bitmap };
}
