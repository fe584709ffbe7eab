// Where the keyboard's focus goes after an action takes away the control it was on, or opens a
// panel (happy-dom on the in-memory back end): never back to the page's body.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { TRANSFERS_POLL_MS } from "../src/state/transfers";
import { mountPage, typeInto, type Page } from "./dom";
import { uploadsInThePanel } from "./transfers_panel";

async function openDirect(page: Page) {
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  await act(() => page.app.openConversation(direct));
  await page.settle();
  return direct;
}

/** Clicks as a pointer or the keyboard does: the control has the focus when it acts. */
async function press(page: Page, element: HTMLElement | null) {
  assert.ok(element, "the control is there");
  element.focus();
  await page.click(element);
}

const focused = () => document.activeElement as HTMLElement | null;
/** The focused element by its hook, within the row or message it is on: compared as text, since a
 * failed comparison of two elements would print the whole document. */
function focusedTest(): string {
  const e = focused();
  if (!e) return "nothing";
  const around = e.closest<HTMLElement>("[data-test=transfer]");
  const name = around ? `${around.querySelector("[data-test=transfer-name]")?.textContent} ` : "";
  return name + (e.dataset.test ?? e.tagName) + (e.dataset.seq ? ` ${e.dataset.seq}` : "");
}

describe("the focus after an action", () => {
  it("Back in the narrowest window goes to the row of the conversation it left", async () => {
    const viewport = (window as unknown as { happyDOM: { setViewport(v: { width: number; height: number }): void } }).happyDOM;
    viewport.setViewport({ width: 480, height: 700 });
    try {
      const page = await mountPage({ saved: "alice" });
      const direct = await openDirect(page);
      await press(page, page.find("[data-test=back]"));
      await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
      assert.equal(focused()?.getAttribute("data-conversation"), direct);
      page.unmount();
    } finally {
      viewport.setViewport({ width: 1024, height: 768 });
    }
  });

  it("a right-click on text selected in a message leaves the selection to the engine's menu", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const message = page.find("[data-test=message]", "Lunch at noon tomorrow?")!;
    const menu = () => {
      const event = new window.MouseEvent("contextmenu", { bubbles: true, cancelable: true }) as unknown as MouseEvent;
      message.querySelector(".msg-text, p, span")!.dispatchEvent(event);
      return event.defaultPrevented;
    };
    assert.equal(menu(), true, "without a selection the message's own menu opens");
    await page.settle();
    await act(() => page.app.timeline.state.update((s) => s));
    document.body.click();
    const range = document.createRange();
    range.selectNodeContents(message);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    assert.equal(menu(), false, "over selected text the engine's menu (Copy) opens");
    assert.equal(window.getSelection()!.isCollapsed, false);
    page.unmount();
  });

  it("stays on Pause and Resume in the transfers panel, and goes to the next row after a confirmed Discard", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const row = await uploadsInThePanel(page, ["one.bin", "two.bin", "three.bin"]);
    const inRow = (name: string, test: string) => page.find(`[data-test=${test}]`, undefined, row(name));

    await press(page, inRow("one.bin", "transfer-pause"));
    await page.timer.advance(TRANSFERS_POLL_MS);
    assert.equal(row("one.bin").dataset.status, "paused");
    assert.equal(focusedTest(), "one.bin transfer-resume", "Pause became Resume under the focus");

    await press(page, inRow("one.bin", "transfer-resume"));
    await page.timer.advance(TRANSFERS_POLL_MS);
    assert.equal(row("one.bin").dataset.status, "running");
    assert.equal(focusedTest(), "one.bin transfer-pause", "Resume became Pause under the focus");

    // Discard asks first; Cancel goes back to Discard, which stays on the row.
    await press(page, inRow("two.bin", "transfer-pause"));
    await page.timer.advance(TRANSFERS_POLL_MS);
    await press(page, inRow("two.bin", "transfer-discard"));
    assert.ok(inRow("two.bin", "transfer-discard-question"));
    assert.equal(focusedTest(), "two.bin transfer-discard-confirm");
    await press(page, inRow("two.bin", "transfer-discard-cancel"));
    assert.equal(inRow("two.bin", "transfer-discard-question"), null);
    assert.equal(focusedTest(), "two.bin transfer-discard");

    // The list is three.bin, two.bin, one.bin: the row after two.bin takes the focus.
    await press(page, inRow("two.bin", "transfer-discard"));
    await press(page, inRow("two.bin", "transfer-discard-confirm"));
    assert.equal(page.find("[data-test=transfer]", "two.bin"), null);
    assert.equal(focusedTest(), "one.bin transfer-pause");
    page.unmount();
  });

  it("goes to the next message after Hide, once confirmed", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const messages = () => [...page.root.querySelectorAll<HTMLElement>("[data-test=message]")];
    const [hidden, next] = messages().slice(-2);
    hidden!.focus();
    await page.key(hidden!, "Enter");
    await page.click(page.find("[data-test=menu-hide]")!);
    await press(page, page.find("[data-test=menu-confirm]"));
    assert.equal(hidden!.isConnected, false, "the message is hidden");
    assert.equal(focusedTest(), `message ${next!.dataset.seq}`, "the message after it, the newest one");
    // The newest message hidden: the one before it takes the focus.
    await page.key(next!, "Enter");
    await page.click(page.find("[data-test=menu-hide]")!);
    await press(page, page.find("[data-test=menu-confirm]"));
    assert.equal(next!.isConnected, false);
    assert.equal(focusedTest(), `message ${messages().at(-1)!.dataset.seq}`);
    page.unmount();
  });

  it("returns to the search button after Escape in the search field", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    await press(page, page.find("[data-test=search-toggle]"));
    const input = page.find("[data-test=search-input]") as HTMLInputElement;
    assert.equal(focusedTest(), "search-input");
    await typeInto(page, input, "sketches");
    await page.key(input, "Escape");
    assert.equal(page.find("[data-test=search-panel]"), null);
    assert.equal(focusedTest(), "search-toggle");
    page.unmount();
  });

  it("lands in the tab the private chat dialog was opened on", async () => {
    const cases: [string, string][] = [
      ["private-join", "join-text"],
      ["private-chat", "tab-nearby"],
    ];
    for (const [button, expected] of cases) {
      const page = await mountPage({ saved: "alice" });
      await press(page, page.find(`[data-test=${button}]`));
      assert.equal(focusedTest(), expected, button);
      page.unmount();
    }
  });
});

describe("a dialog's row of tabs", () => {
  it("is one stop in the Tab order, and the arrow keys, Home and End move between the tabs and choose them", async () => {
    const page = await mountPage({ saved: "alice" });
    await act(() => page.app.openDialog({ kind: "new-conversation", tab: "direct" }));
    await page.settle();
    const tab = (id: string) => page.find(`[data-test=tab-${id}]`)!;
    const stops = () => [...page.root.querySelectorAll<HTMLElement>("[role=tab]")].filter((t) => t.tabIndex >= 0).map((t) => t.dataset.test);
    assert.deepEqual(stops(), ["tab-direct"]);
    tab("direct").focus();
    const steps: [string, string][] = [
      ["ArrowRight", "group"],
      ["ArrowRight", "join"],
      ["ArrowRight", "direct"], // round from the last to the first
      ["ArrowLeft", "join"],
      ["Home", "direct"],
      ["End", "join"],
      ["ArrowLeft", "group"],
    ];
    for (const [key, to] of steps) {
      await page.key(focused()!, key);
      assert.equal(focusedTest(), `tab-${to}`, `${key} moves the focus`);
      assert.equal(tab(to).getAttribute("aria-selected"), "true", `${key} chooses the tab`);
      assert.deepEqual(stops(), [`tab-${to}`], `${key}: the chosen tab is the row's one stop`);
    }
    page.unmount();
  });
});
