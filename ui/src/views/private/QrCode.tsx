import { useMemo } from "preact/hooks";
import { encodeQr, qrPath } from "../../private/qr";

/** Quiet zone around the symbol, in modules, as scanners expect. */
const MARGIN = 4;

/**
 * The symbol drawn as one SVG path, always dark on white whatever the theme, since scanners
 * and cameras read it that way.
 */
export function QrCode({ text, label, size = 272 }: { text: string; label: string; size?: number }) {
  const { path, side } = useMemo(() => {
    const matrix = encodeQr(text);
    return { path: qrPath(matrix, MARGIN), side: matrix.size + 2 * MARGIN };
  }, [text]);
  return (
    <svg
      class="qr"
      width={size}
      height={size}
      viewBox={`0 0 ${side} ${side}`}
      role="img"
      aria-label={label}
      shape-rendering="crispEdges"
      data-test="qr-image"
    >
      <rect width={side} height={side} fill="#ffffff" />
      <path d={path} fill="#000000" />
    </svg>
  );
}
