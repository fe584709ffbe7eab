// The web and mail addresses in a message's text, which the page shows as links. Only http,
// https and mailto addresses count, written out with their scheme; anything else (javascript:,
// file:, data:) stays text. An address ends at white space, at a control character or a
// bidirectional control (so that what a link shows is exactly what it opens), and leaves out
// the punctuation that closes the sentence around it.

export interface FoundLink {
  /** Where it stands in the text (UTF-16 offsets), end exclusive. */
  start: number;
  end: number;
  url: string;
}

const CANDIDATE = /(?:https?:\/\/|mailto:)[^\s\p{Cc}<>"\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]+/giu;
const TRAILING = /[.,;:!?'’”»…]+$/u;
const CLOSERS: Record<string, string> = { ")": "(", "]": "[", "}": "{" };

function count(text: string, ch: string): number {
  let n = 0;
  for (const c of text) if (c === ch) n++;
  return n;
}

/** The address without what closes the sentence: trailing punctuation, and a closing bracket
 *  that opens nowhere inside it ("(see https://example.org/a)"). */
function trimmed(candidate: string): string {
  let url = candidate;
  for (;;) {
    const before = url;
    url = url.replace(TRAILING, "");
    const last = url.at(-1);
    if (last !== undefined && last in CLOSERS && count(url, last) > count(url, CLOSERS[last]!)) url = url.slice(0, -1);
    if (url === before) return url;
  }
}

/** Whether `url` is an address a link may open: http or https with a host, or mailto with an
 *  address. The back end checks the same again before anything opens. */
export function isOpenable(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === "http:" || parsed.protocol === "https:") return parsed.hostname !== "";
  return parsed.protocol === "mailto:" && parsed.pathname !== "" && !url.slice("mailto:".length).startsWith("/");
}

export function findLinks(text: string): FoundLink[] {
  const found: FoundLink[] = [];
  for (const match of text.matchAll(CANDIDATE)) {
    const start = match.index;
    // Inside a word it is no address of its own ("xhttps://…").
    if (start > 0 && /[\p{L}\p{N}_]/u.test(text[start - 1]!)) continue;
    const url = trimmed(match[0]);
    if (isOpenable(url)) found.push({ start, end: start + url.length, url });
  }
  return found;
}
