// A name or a single line of someone else's text in an element of its own: without the
// bidirectional controls (format/text.ts, shownLine) and isolated from what stands beside it, so
// that neither it nor its neighbours can reorder the other.
import type { JSX } from "preact";
import { shownLine } from "../format/text";

export function Line({ text, ...rest }: { text: string } & JSX.HTMLAttributes<HTMLElement>) {
  return <bdi {...rest}>{shownLine(text)}</bdi>;
}
