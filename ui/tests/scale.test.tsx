// A long-time user's history in the page: a change draws what it changed, not the whole
// history, and the windowed list and timeline still do what a person expects of them.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { options } from "preact";
import { act } from "preact/test-utils";
import { SYNC_INTERVAL_MS } from "../src/state/chat";
import { FILTER_FOLLOW_MS } from "../src/views/Sidebar";
import { mountPage, typeInto, type Page } from "./dom";
import { countFormatters } from "./support";

/** How many times each component was drawn (not skipped as unchanged) while counting. */
const drawn = new Map<string, number>();
const hooks = options as unknown as Record<string, ((vnode: { type: unknown }) => void) | undefined>;
const previousRender = hooks.__r;
hooks.__r = (vnode) => {
  if (typeof vnode.type === "function") {
    // The bundler may add a number to a name it meets twice.
    const name = (vnode.type as { name: string }).name.replace(/\d+$/, "");
    drawn.set(name, (drawn.get(name) ?? 0) + 1);
  }
  previousRender?.(vnode);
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
  messages: number;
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
  return { rows: drawn.get("ConversationRow") ?? 0, messages: drawn.get("MessageItem") ?? 0, formatters: formatters.made() };
}

/**
 * A stand-in for a layout engine, enough for the windowed views: the scrollers are `VIEW_PX`
 * high, a drawn item is as high as its text is long (so heights differ from the estimates), a
 * spacer as high as its style says, and a scroller's content the sum of its children.
 */
const VIEW_PX = 600;
function layOut(): () => void {
  const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
  const saved = ["offsetHeight", "clientHeight", "scrollHeight"].map((name) => [name, Object.getOwnPropertyDescriptor(proto, name)] as const);
  const heightOf = (el: HTMLElement): number => {
    if (el.classList.contains("spacer")) return parseFloat(el.style.height) || 0;
    if (el.hasAttribute("data-window-index")) return 40 + ((el.textContent ?? "").length % 7) * 13;
    return 0;
  };
  const scroller = (el: HTMLElement) => el.matches("[data-test=timeline], [data-test=conversation-list]");
  const contentOf = (el: HTMLElement): number => {
    const inner = el.matches("[data-test=timeline]") ? el.firstElementChild : el;
    return [...(inner?.children ?? [])].reduce((sum, child) => sum + heightOf(child as HTMLElement), 0);
  };
  Object.defineProperty(proto, "offsetHeight", { configurable: true, get(this: HTMLElement) { return heightOf(this); } });
  Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return scroller(this) ? VIEW_PX : 0; } });
  Object.defineProperty(proto, "scrollHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return scroller(this) ? Math.max(VIEW_PX, contentOf(this)) : 0;
    },
  });
  return () => {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(proto, name, descriptor);
      else delete proto[name];
    }
  };
}

/** The drawn message at the top edge of the timeline's view, and how far above the edge it begins. */
function atTop(page: Page): { seq: string; above: number } {
  const timeline = page.find("[data-test=timeline]")!;
  let y = 0;
  for (const child of timeline.firstElementChild!.children) {
    const h = (child as HTMLElement).offsetHeight;
    if (child.hasAttribute("data-window-index") && y + h > timeline.scrollTop) {
      return { seq: child.querySelector("[data-seq]")!.getAttribute("data-seq")!, above: timeline.scrollTop - y };
    }
    y += h;
  }
  throw new Error("no message at the top of the view");
}

const fromEnd = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight;

async function scrollTo(page: Page, element: HTMLElement, top: number) {
  await act(() => {
    element.scrollTop = top;
    element.dispatchEvent(new window.Event("scroll") as unknown as Event);
  });
  await page.settle();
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
      // The key itself draws the field and no row; the list follows a moment later.
      const filter = page.find("[data-test=filter]") as HTMLInputElement;
      const typing = await cost(() => typeInto(page, filter, "peer1"));
      assert.equal(typing.rows, 0, "the key draws no row");
      assert.equal(filter.value, "peer1");
      const key = await cost(async () => {
        await page.timer.advance(FILTER_FOLLOW_MS);
        await page.settle();
      });
      assert.ok(rows(page).every((r) => r.textContent?.includes("peer1")), "the list follows the field");
      const shown = rows(page).length;
      seen.push({ size, arrival, key, shown });
      page.unmount();
    }
    // Formatters are made once for the page's life: the first history may make a kind or two
    // that the second one finds made.
    const work = seen.map((s) => ({ ...s, arrival: [s.arrival.rows, s.arrival.messages], key: [s.key.rows, s.key.messages] }));
    assert.deepEqual(work[1], { ...work[0], size: 2000 }, "the same rows drawn for ten times the history");
    for (const s of seen) {
      assert.ok(s.arrival.rows <= 2 && s.arrival.messages === 0 && s.arrival.formatters === 0 && s.key.formatters <= 3, JSON.stringify(s));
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

  describe("the timeline of 20,000 messages", () => {
    let restore = () => {};
    before(() => (restore = layOut()));
    after(() => restore());
    const messagesIn = (page: Page) => page.root.querySelectorAll("[data-test=message]").length;

    async function openLong() {
      const { page, long } = await withHistory(2000, 20000);
      await act(() => page.app.openConversation(long));
      await page.settle();
      return { page, long, timeline: page.find("[data-test=timeline]")! };
    }

    it("opens at the newest message and takes older pages in above the reader, who stays where they were", async () => {
      const { page, timeline } = await openLong();
      const loaded = () => page.app.timeline.state.get().messages.length;
      const newest = page.app.timeline.state.get().messages.at(-1)!.seq;
      assert.ok(page.find(`[data-seq="${newest}"]`), "the newest message is drawn");
      assert.equal(fromEnd(timeline), 0, "the view is at the end");
      const oldest = () => page.app.timeline.state.get().messages[0]!.seq;
      for (let pages = 0; pages < 20; pages++) {
        const count = oldest();
        // The reader scrolls up to near the top: the next older page is read.
        await scrollTo(page, timeline, 150);
        const held = atTop(page);
        await page.settle();
        drawn.clear();
        await page.app.timeline.loadOlder();
        await page.settle();
        assert.ok(oldest() < count, `page ${pages + 1} came in`);
        assert.deepEqual(atTop(page), held, `page ${pages + 1}: the same message at the same place`);
        assert.ok((drawn.get("MessageItem") ?? 0) < 60, `page ${pages + 1}: ${drawn.get("MessageItem")} messages drawn again`);
      }
      assert.ok(newest - oldest() > 1200, `read back to ${oldest()}`);
      // Far back, the newest pages are let go: what stays loaded is bounded, however far one reads.
      assert.ok(loaded() <= 600, `${loaded()} loaded`);
      assert.ok(messagesIn(page) < 60, `${messagesIn(page)} messages in the document`);
      page.unmount();
    });

    it("a new message keeps a reader at the end there, and one who scrolled up where they were, with the pill", async () => {
      const { page, long, timeline } = await openLong();
      const arrive = async (text: string) => {
        page.fake.post("archie", long, text);
        await page.timer.advance(SYNC_INTERVAL_MS);
        await page.settle();
      };
      drawn.clear();
      await arrive("at the end");
      assert.ok(page.find("[data-test=message]", "at the end"), "the new message is drawn");
      assert.equal(fromEnd(timeline), 0, "the view stays at the end");
      assert.ok((drawn.get("MessageItem") ?? 0) <= 3, `${drawn.get("MessageItem")} messages drawn for one new one`);
      assert.equal(timeline.getAttribute("aria-live"), null, "a reader at the end hears what is new");
      await scrollTo(page, timeline, timeline.scrollTop - 2500);
      assert.equal(timeline.getAttribute("aria-live"), "off", "one further up does not hear the messages that scrolling draws");
      const held = atTop(page);
      await arrive("while reading further up");
      assert.deepEqual(atTop(page), held, "the reader's place is kept");
      const pill = page.find("[data-test=new-messages]");
      assert.ok(pill, "the pill tells of the new message");
      await page.click(pill);
      assert.equal(fromEnd(timeline), 0, "the pill brings the view to the end");
      assert.ok(page.find("[data-test=message]", "while reading further up"));
      assert.equal(page.find("[data-test=new-messages]"), null);
      page.unmount();
    });

    it("shows a search result far back, draws it, gives it the focus, and goes on from there by keyboard", async () => {
      const { page, long } = await openLong();
      const far = page.app.timeline.state.get().messages.at(-1)!.seq - 900;
      await act(() => void page.app.showMessage(long, far));
      await page.settle();
      const el = page.find(`[data-seq="${far}"]`)!;
      assert.ok(el, "the result is drawn");
      assert.equal(document.activeElement, el, "and has the focus");
      assert.ok(el.classList.contains("highlight"));
      const timeline = page.find("[data-test=timeline]")!;
      const top = atTop(page);
      assert.ok(Number(top.seq) <= far && Number(top.seq) > far - 20, `the result is in the view (top ${top.seq})`);
      assert.ok(messagesIn(page) < 60, `${messagesIn(page)} messages in the document`);
      // The keyboard moves on over messages not drawn before.
      const messages = () => page.app.timeline.state.get().messages;
      // Home goes to the oldest message loaded when it is pressed (the view at the top reads more).
      const oldest = String(messages()[0]!.seq);
      await page.key(el, "Home");
      assert.equal(document.activeElement?.getAttribute("data-seq"), oldest, "Home: the oldest loaded");
      // End likewise goes to the newest loaded when pressed (far back, the view at the end then
      // reads newer pages).
      const newest = messages().at(-1)!.seq;
      await page.key(document.activeElement!, "End");
      assert.equal(document.activeElement?.getAttribute("data-seq"), String(newest), "End: the newest loaded");
      const before = messages()[messages().findIndex((m) => m.seq === newest) - 1]!.seq;
      await page.key(document.activeElement!, "ArrowUp");
      assert.equal(document.activeElement?.getAttribute("data-seq"), String(before), "ArrowUp: the one before");
      assert.ok(timeline.scrollTop > 0);
      page.unmount();
    });
  });
});
