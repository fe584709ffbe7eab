// A message's text in its bubble. It reads the same as its quote and its preview: without the
// bidirectional controls (format/text.ts, shownLine), which would make it read as another text
// ("invoice\u202efdp.exe" as "invoiceexe.pdf"), and in the direction its own words set (an Arabic
// sentence right to left, its final stop at the left), whatever the page's direction. What is
// stored and sent keeps the text as it was written. Its web and mail addresses are links
// (LinkedText), found in the text as shown, so that a link opens what it shows.
import { shownLine } from "../format/text";
import { LinkedText } from "./LinkedText";

export function MessageBody({ text }: { text: string }) {
  return (
    <p class="msg-text" dir="auto" data-test="message-text">
      <LinkedText text={shownLine(text)} />
    </p>
  );
}
