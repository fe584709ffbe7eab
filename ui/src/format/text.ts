// Small text helpers for what the page shows and sends.

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

// The bidirectional controls: the marks (U+061C, U+200E, U+200F), the embeddings and overrides
// (U+202A to U+202E) and the isolates (U+2066 to U+2069).
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/**
 * A name or a single line of someone else's text (a title, a preview, a file name) as the page
 * shows it: without the bidirectional controls, which would make it read as another
 * ("invoice\u202efdp.exe" as "invoiceexe.pdf"). Isolating it from what stands beside it is not
 * enough: inside its isolate an override still reverses the name itself. Where it is shown in an
 * element, `Line` (views/Line.tsx) also isolates it; in plain text, `isolatedLine` does.
 */
export function shownLine(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

/**
 * Someone else's text cut where the bidirectional controls stand, for a view that must show every
 * character without obeying them (the AI review shows exactly what would be sent): ordinary
 * runs, and each control on its own, for the view to show as a visible mark.
 */
export function bidiPieces(text: string): { text: string; control: boolean }[] {
  const pieces: { text: string; control: boolean }[] = [];
  let from = 0;
  for (const m of text.matchAll(BIDI_CONTROLS)) {
    if (m.index > from) pieces.push({ text: text.slice(from, m.index), control: false });
    pieces.push({ text: m[0], control: true });
    from = m.index + m[0].length;
  }
  if (from < text.length || pieces.length === 0) pieces.push({ text: text.slice(from), control: false });
  return pieces;
}

/** A character's code point as "U+202E". */
export function codePoint(char: string): string {
  return "U+" + (char.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0");
}

/** `shownLine` set apart from the text around it by FSI and PDI, for plain text where no element
 *  can isolate it: an accessible label, a sentence built around a name, the tray's text. */
export function isolatedLine(text: string): string {
  return "\u2068" + shownLine(text) + "\u2069";
}

const graphemes = typeof Intl.Segmenter === "function" ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

/** What a reader sees as the first character of `word`: a whole grapheme cluster (a joined
 *  emoji, a flag, a letter with its accents), never a piece of one. */
function firstCharacter(word: string): string {
  if (graphemes === null) return Array.from(word)[0] ?? "";
  for (const { segment } of graphemes.segment(word)) return segment;
  return "";
}

/** Up to two letters that stand for a name where there is no picture. */
export function initials(name: string): string {
  const words = name
    .trim()
    .split(/[\s_.-]+/)
    .filter((w) => w !== "");
  if (words.length === 0) return "?";
  const first = firstCharacter;
  const letters = words.length === 1 ? first(words[0]!) : first(words[0]!) + first(words[words.length - 1]!);
  return letters.toLocaleUpperCase();
}

const UNITS = ["KiB", "MiB", "GiB", "TiB"];

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value < 10 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

/** A transfer's speed: "1.5 MiB/s". */
export function formatRate(bytesPerSecond: number): string {
  return `${formatSize(Math.round(bytesPerSecond))}/s`;
}

/** How far a transfer is, as a whole percentage that reaches 100 only when it is done. */
export function percentOf(done: number, total: number): number {
  if (total <= 0) return done >= total ? 100 : 0;
  const percent = Math.floor((Math.min(done, total) * 100) / total);
  return done < total ? Math.min(percent, 99) : 100;
}

/** A version-4 UUID; getRandomValues works where randomUUID needs a secure context. */
export function randomUuid(random: (bytes: Uint8Array) => void = (b) => crypto.getRandomValues(b)): string {
  const b = new Uint8Array(16);
  random(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** An invite code as a person pastes it: spaces around it dropped, letters lower-cased. */
export function normalizeCode(text: string): string | null {
  const code = text.trim().toLowerCase();
  return UUID_PATTERN.test(code) ? code : null;
}
