// Times arrive as milliseconds since the Unix epoch; they are shown in the reader's own zone.
import { dateFormat } from "./intl";

export interface TimeOptions {
  locale?: string;
  timeZone?: string;
}

const DAY_MS = 86_400_000;

function parts(ms: number, options: TimeOptions): { year: number; month: number; day: number } {
  const fmt = dateFormat("en-US", {
    timeZone: options.timeZone,
    year: "numeric",
    month: "numeric",
    day: "numeric",
  });
  const out = { year: 0, month: 0, day: 0 };
  for (const p of fmt.formatToParts(new Date(ms))) {
    if (p.type === "year") out.year = Number(p.value);
    else if (p.type === "month") out.month = Number(p.value);
    else if (p.type === "day") out.day = Number(p.value);
  }
  return out;
}

/** Whole calendar days from `ms` to `now` in the display zone (0 = same day, 1 = yesterday). */
export function calendarDaysBetween(ms: number, now: number, options: TimeOptions = {}): number {
  const a = parts(ms, options);
  const b = parts(now, options);
  return Math.round((Date.UTC(b.year, b.month - 1, b.day) - Date.UTC(a.year, a.month - 1, a.day)) / DAY_MS);
}

export function clockTime(ms: number, options: TimeOptions = {}): string {
  return dateFormat(options.locale, { hour: "numeric", minute: "2-digit", timeZone: options.timeZone }).format(
    new Date(ms),
  );
}

/** The compact time of a list row: the clock today, then "Yesterday", a weekday, a date. */
export function shortTime(ms: number, now: number, options: TimeOptions = {}): string {
  const days = calendarDaysBetween(ms, now, options);
  if (days <= 0) return clockTime(ms, options);
  if (days === 1) return "Yesterday";
  const date = new Date(ms);
  if (days < 7) return dateFormat(options.locale, { weekday: "short", timeZone: options.timeZone }).format(date);
  const sameYear = parts(ms, options).year === parts(now, options).year;
  return dateFormat(options.locale, {
    day: "numeric",
    month: "short",
    year: sameYear ? undefined : "numeric",
    timeZone: options.timeZone,
  }).format(date);
}

/** The label between messages of different days. */
export function dayLabel(ms: number, now: number, options: TimeOptions = {}): string {
  const days = calendarDaysBetween(ms, now, options);
  if (days <= 0) return "Today";
  if (days === 1) return "Yesterday";
  const sameYear = parts(ms, options).year === parts(now, options).year;
  return dateFormat(options.locale, {
    weekday: "long",
    day: "numeric",
    month: "long",
    year: sameYear ? undefined : "numeric",
    timeZone: options.timeZone,
  }).format(new Date(ms));
}

export function fullTime(ms: number, options: TimeOptions = {}): string {
  return dateFormat(options.locale, {
    dateStyle: "full",
    timeStyle: "medium",
    timeZone: options.timeZone,
  }).format(new Date(ms));
}

export function sameDay(a: number, b: number, options: TimeOptions = {}): boolean {
  return calendarDaysBetween(a, b, options) === 0;
}
