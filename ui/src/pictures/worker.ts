// The picture worker (built as picture-worker.js): reads a picture's size from its first bytes
// and decodes it at the size it is drawn, off the page's thread. The page posts
// `{id, blob, scale}` and gets `{id, natural, bitmap}` back (the bitmap transferred), or
// `{id, natural: null}` when the file is no picture the engine decodes.
import { decodeDrawn } from "./decode";

interface Scope {
  onmessage: ((event: MessageEvent<{ id: number; blob: Blob; scale: number }>) => void) | null;
  postMessage(message: unknown, transfer?: Transferable[]): void;
}
const scope = self as unknown as Scope;

scope.onmessage = ({ data: { id, blob, scale } }) => {
  void decodeDrawn(blob, scale).then(
    ({ natural, bitmap }) => scope.postMessage({ id, natural, bitmap }, [bitmap]),
    () => scope.postMessage({ id, natural: null }),
  );
};
