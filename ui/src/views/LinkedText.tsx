// A message's text with its web and mail addresses as links (format/links.ts). A click opens a
// link in the desktop's own application for it, through the back end; the page itself never
// follows one (the shell refuses every navigation away from the page). Each link shows exactly
// the address it opens, set apart left to right, so that the text around it cannot reorder it.
import type { ComponentChildren } from "preact";
import { findLinks } from "../format/links";
import { useApp } from "./hooks";

export function LinkedText({ text }: { text: string }) {
  const app = useApp();
  const links = findLinks(text);
  if (links.length === 0) return <>{text}</>;
  const parts: ComponentChildren[] = [];
  let at = 0;
  for (const link of links) {
    if (link.start > at) parts.push(text.slice(at, link.start));
    parts.push(
      <a
        key={link.start}
        class="msg-link"
        href={link.url}
        dir="ltr"
        // The message is the stop in the Tab order; its menu opens and copies the link.
        tabIndex={-1}
        onClick={(e) => {
          e.preventDefault();
          // Choosing messages for an AI request, a click on a message chooses it.
          if ((e.currentTarget as Element).closest(".choosing")) return;
          e.stopPropagation();
          app.openLink(link.url);
        }}
        onAuxClick={(e) => e.preventDefault()}
        data-test="message-link"
      >
        {link.url}
      </a>,
    );
    at = link.end;
  }
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}
