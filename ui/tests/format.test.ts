import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { formatSize, initials, isolatedLine, normalizeCode, randomUuid, shownLine } from "../src/format/text";
import { calendarDaysBetween, clockTime, dayLabel, fullTime, shortTime } from "../src/format/time";
import { sortedContacts } from "../src/state/directory_view";
import { EMPTY_DIRECTORY } from "../src/records";
import { countFormatters } from "./support";

const UTC = { locale: "en-GB", timeZone: "UTC" };
const NOW = Date.UTC(2024, 4, 15, 10, 30); // Wednesday 15 May 2024, 10:30 UTC

describe("times", () => {
  it("counts calendar days in the display zone, not 24-hour spans", () => {
    assert.equal(calendarDaysBetween(Date.UTC(2024, 4, 14, 23, 59), Date.UTC(2024, 4, 15, 0, 1), UTC), 1);
    assert.equal(calendarDaysBetween(Date.UTC(2024, 4, 15, 0, 1), Date.UTC(2024, 4, 15, 23, 59), UTC), 0);
    // 23:30 UTC is already the next day in Berlin.
    const berlin = { timeZone: "Europe/Berlin" };
    assert.equal(calendarDaysBetween(Date.UTC(2024, 4, 14, 23, 30), Date.UTC(2024, 4, 15, 8, 0), berlin), 0);
  });

  it("shortens list times by age", () => {
    const cases: [number, string][] = [
      [Date.UTC(2024, 4, 15, 8, 5), "8:05"],
      [Date.UTC(2024, 4, 14, 22, 0), "Yesterday"],
      [Date.UTC(2024, 4, 11, 9, 0), "Sat"],
      [Date.UTC(2024, 3, 2, 9, 0), "2 Apr"],
      [Date.UTC(2023, 11, 31, 9, 0), "31 Dec 2023"],
      [NOW + 60_000, "10:31"], // a time slightly ahead of the estimated clock
    ];
    for (const [ms, expected] of cases) assert.equal(shortTime(ms, NOW, UTC), expected);
  });

  it("labels days between messages", () => {
    assert.equal(dayLabel(NOW, NOW, UTC), "Today");
    assert.equal(dayLabel(NOW - 86_400_000, NOW, UTC), "Yesterday");
    assert.equal(dayLabel(Date.UTC(2024, 0, 3), NOW, UTC), "Wednesday 3 January");
  });

  it("makes each kind of formatter once per locale, however many times are written", () => {
    const contacts = Array.from({ length: 50 }, (_, i) => ({ id: `u${i}`, handle: `user${(i * 7) % 50}` }));
    const writeAll = (count: number, options: { locale?: string; timeZone?: string }) => {
      for (let i = 0; i < count; i++) {
        const ms = NOW - i * 3_600_000 * 7;
        shortTime(ms, NOW, options);
        dayLabel(ms, NOW, options);
        clockTime(ms, options);
        fullTime(ms, options);
      }
      sortedContacts({ ...EMPTY_DIRECTORY, contacts });
    };
    const counter = countFormatters();
    try {
      // 1000 times spanning years: every kind of label, in a locale of its own.
      writeAll(1000, { locale: "de-DE", timeZone: "UTC" });
      const kinds = counter.made();
      assert.ok(kinds <= 10, `one per kind (${kinds})`);
      writeAll(1000, { locale: "de-DE", timeZone: "UTC" });
      assert.equal(counter.made(), kinds, "the same locale again: nothing new");
    } finally {
      counter.stop();
    }
  });
});

describe("text", () => {
  it("makes initials from words and whole characters", () => {
    const cases: [string, string][] = [
      ["alice", "A"],
      ["Weekend plans", "WP"],
      ["mary_ann smith jones", "MJ"],
      ["  ", "?"],
      ["émile", "É"],
      ["😀 party", "😀P"],
      // Whole grapheme clusters: a joined family, a flag, a letter with a combining accent.
      ["👨\u200d👩\u200d👧 weekend", "👨\u200d👩\u200d👧W"],
      ["🇫🇷 trip", "🇫🇷T"],
      ["e\u0301mile zola", "E\u0301Z"],
    ];
    for (const [name, expected] of cases) assert.equal(initials(name), expected);
  });

  it("writes sizes in binary units", () => {
    const cases: [number, string][] = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1.0 KiB"],
      [482_113, "471 KiB"],
      [5 * 1024 * 1024 + 300_000, "5.3 MiB"],
      [3 * 1024 ** 3, "3.0 GiB"],
    ];
    for (const [bytes, expected] of cases) assert.equal(formatSize(bytes), expected);
  });

  it("shows a name or a line of someone else's text without bidirectional controls, isolated where asked", () => {
    // [as it came, as it is shown]: each would read as another name with its controls.
    const cases: [string, string][] = [
      ["invoice\u202efdp.exe", "invoicefdp.exe"], // RLO: "invoiceexe.pdf"
      ["Plans \u202egnp.tpircs\u202c", "Plans gnp.tpircs"], // RLO … PDF: "Plans script.png"
      ["\u202bharmless\u202c\u2067.txt\u2069.sh", "harmless.txt.sh"], // RLE, RLI … PDI
      ["\u202aleft\u202c \u202dforced\u202c", "left forced"], // LRE, LRO
      ["\u2066a\u2069\u2068b\u2069", "ab"], // LRI, FSI, PDI alone
      ["photo\u200f\u061c\u200e.jpg.exe", "photo.jpg.exe"], // the marks
      ["שלום עולם", "שלום עולם"], // right-to-left text itself stays
      ["bob", "bob"],
    ];
    for (const [came, shown] of cases) {
      assert.equal(shownLine(came), shown, JSON.stringify(came));
      assert.equal(isolatedLine(came), `\u2068${shown}\u2069`, JSON.stringify(came));
    }
  });

  it("makes version-4 UUIDs", () => {
    const zeros = randomUuid((b) => b.fill(0));
    assert.equal(zeros, "00000000-0000-4000-8000-000000000000");
    const ones = randomUuid((b) => b.fill(255));
    assert.equal(ones, "ffffffff-ffff-4fff-bfff-ffffffffffff");
    assert.match(randomUuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("takes an invite code as it is pasted", () => {
    assert.equal(normalizeCode("  1B9D6BCD-BBFD-4B2D-9B5D-AB8DFBBD4BED \n"), "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed");
    assert.equal(normalizeCode("1b9d6bcd-bbfd-4b2d-9b5d"), null);
    assert.equal(normalizeCode("not a code"), null);
  });
});
