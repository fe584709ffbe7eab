// A long-time user's history in the page: a change draws what it changed, not the whole
// history, and the windowed list and timeline still do what a person expects of them.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { options } from "preact";
import { act } from "preact/test-utils";
import { SYNC_INTERVAL_MS } from "../src/state/chat";
import { FILTER_FOLLOW_MS } from "../src/views/Sidebar";
import { mountPage, typeInto, type Page } from "./dom";
import { countFormatters } from "./support";

/** How many times each component was drawn (not skipped as unchanged) while counting. */
const drawn = new Map<string, number>();
const hooks = options as unknown as Record<string, ((vnode: { type: unknown }) => void) | undefined>;
const before = hooks.__r;
hooks.__r = (vnode) => {
  if (typeof vnode.type === "function") {
    // The bundler may add a number to a name it meets twice.
    const name = (vnode.type as { name: string }).name.replace(/\d+$/, "");
    drawn.set(name, (drawn.get(name) ?? 0) + 1);
  }
  before?.(vnode);
};

async function withHistory(conversations: number, messages: number) {
  let long = "";
  const page = await mountPage({
    saved: "alice",
    prepare: (fake) => void (long = fake.seedHistory({ conversations, groups: 50, groupSize: 50, messages })),
  });
  await page.timer.advance(SYNC_INTERVAL_MS);
  await page.settle();
  return { page, long };
}

interface Cost {
  rows: number;
  formatters: number;
}

/** What one step draws and how many formatters it makes. */
async function cost(work: () => Promise<void>): Promise<Cost> {
  drawn.clear();
  const formatters = countFormatters();
  try {
    await work();
  } finally {
    formatters.stop();
  }
  return { rows: drawn.get("ConversationRow") ?? 0, formatters: formatters.made() };
}

const rows = (page: Page) => [...page.root.querySelectorAll<HTMLElement>("[data-test=conversation-row]")];

describe("a long history", () => {
  it("one change draws a bounded number of rows and messages and makes no formatters, whatever the history's size", async () => {
    const seen: { size: number; arrival: Cost; key: Cost; shown: number }[] = [];
    for (const size of [200, 2000]) {
      const { page, long } = await withHistory(size, 600);
      await act(() => page.app.openConversation(long));
      await page.settle();
      const group = page.fake.roomWithTitle("Group 7", "alice");
      const member = page.fake.byHandle("peer49")!.user.handle;
      const arrival = await cost(async () => {
        page.fake.post(member, group, "news from the group");
        await page.timer.advance(SYNC_INTERVAL_MS);
        await page.settle();
      });
      assert.equal(rows(page)[0]?.textContent?.includes("news from the group"), true, "the group moved to the top");
      const key = await cost(async () => {
        await typeInto(page, page.find("[data-test=filter]") as HTMLInputElement, "peer1");
        await page.timer.advance(FILTER_FOLLOW_MS);
        await page.settle();
      });
      const shown = rows(page).length;
      seen.push({ size, arrival, key, shown });
      page.unmount();
    }
    // Formatters are made once for the page's life: the first history may make a kind or two
    // that the second one finds made.
    const work = seen.map((s) => ({ ...s, arrival: s.arrival.rows, key: s.key.rows }));
    assert.deepEqual(work[1], { ...work[0], size: 2000 }, "the same rows drawn for ten times the history");
    for (const s of seen) {
      assert.ok(s.arrival.rows <= 2 && s.arrival.formatters === 0 && s.key.formatters <= 3, JSON.stringify(s));
      assert.ok(s.shown < 60, `only the rows on screen are in the document (${s.shown})`);
    }
  });

  it("moves through windowed rows by keyboard: arrows, End and Home reach every row, which keeps the focus", async () => {
    const { page } = await withHistory(2000, 0);
    const list = page.find("[data-test=conversation-list]")!;
    const all = page.app.chat.state.get().directory.conversations.length;
    const focused = () => document.activeElement as HTMLElement;
    const position = () => Number(focused().parentElement?.getAttribute("aria-posinset"));
    rows(page)[0]!.focus();
    assert.deepEqual(rows(page).filter((r) => r.tabIndex === 0).length, 1, "one row in the Tab order");
    const steps: [string, number][] = [
      ["ArrowDown", 2],
      ["End", all],
      ["ArrowUp", all - 1],
      ["PageUp", all - 1 - Math.max(1, Math.floor(list.clientHeight / 58) - 1)],
      ["Home", 1],
    ];
    for (const [key, at] of steps) {
      await page.key(focused(), key);
      assert.equal(focused().getAttribute("data-test"), "conversation-row", `${key}: a row has the focus`);
      assert.equal(position(), at, `${key}: the row's place`);
      assert.equal(focused().parentElement?.getAttribute("aria-setsize"), String(all));
      assert.ok(rows(page).length < 60, `${key}: ${rows(page).length} rows in the document`);
      assert.equal(focused().tabIndex, 0, `${key}: the focused row is the one in the Tab order`);
    }
    await page.key(focused(), "Enter");
    page.unmount();
  });
});
