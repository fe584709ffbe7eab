// The web and mail addresses of a message's text: which count, where each ends, and what a click
// and the message's menu do with them in the page.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { findLinks } from "../src/format/links";
import { mountPage } from "./dom";

describe("addresses in a message", () => {
  const cases: [string, string[]][] = [
    ["see https://example.org/a/b?c=1#d now", ["https://example.org/a/b?c=1#d"]],
    ["http://127.0.0.1:8080/x and mailto:bob@example.org", ["http://127.0.0.1:8080/x", "mailto:bob@example.org"]],
    ["HTTPS://Example.org/", ["HTTPS://Example.org/"]],
    // The punctuation that ends the sentence stays outside; brackets that open inside stay in.
    ["Look: https://example.org/page.", ["https://example.org/page"]],
    ["(see https://example.org/a)", ["https://example.org/a"]],
    ["https://en.wikipedia.org/wiki/Bracket_(disambiguation), ok?", ["https://en.wikipedia.org/wiki/Bracket_(disambiguation)"]],
    ['"https://example.org/q"', ["https://example.org/q"]],
    ["<https://example.org/in>", ["https://example.org/in"]],
    // Other schemes are never links, not even when they carry an address.
    ["javascript:alert(1)", []],
    ["file:///etc/passwd data:text/html,<p>hi</p>", []],
    ["ftp://example.org/", []],
    ["xhttps://example.org/", []],
    ["https:// nothing", []],
    ["mailto: nobody", []],
    // A bidirectional control ends the address, so the link shows all it opens.
    ["https://example.org/\u202egnp.exe", ["https://example.org/"]],
    ["https://exa\u2066mple.org", ["https://exa"]],
    ["https://example.org/a\nhttps://example.org/b", ["https://example.org/a", "https://example.org/b"]],
  ];
  for (const [text, expected] of cases) {
    it(`finds ${JSON.stringify(expected)} in ${JSON.stringify(text)}`, () => {
      const found = findLinks(text);
      assert.deepEqual(found.map((l) => l.url), expected);
      for (const l of found) assert.equal(text.slice(l.start, l.end), l.url);
    });
  }
});

describe("links in the page", () => {
  async function withLink() {
    const page = await mountPage({
      saved: "alice",
      prepare: (fake) => {
        fake.post("bob", fake.roomWithTitle(null, "alice", "bob"), "Tickets: https://example.org/t?id=7 or mailto:box@example.org, javascript:alert(1)");
      },
    });
    const direct = page.fake.roomWithTitle(null, "alice", "bob");
    await act(() => page.app.openConversation(direct));
    await page.settle();
    return page;
  }

  it("shows web and mail addresses of the text as links, and opens them through the back end only", async () => {
    const page = await withLink();
    const message = page.find("[data-test=message]", "Tickets:")!;
    const links = [...message.querySelectorAll<HTMLAnchorElement>("[data-test=message-link]")];
    assert.deepEqual(links.map((a) => a.textContent), ["https://example.org/t?id=7", "mailto:box@example.org"]);
    assert.deepEqual(links.map((a) => a.getAttribute("href")), ["https://example.org/t?id=7", "mailto:box@example.org"]);
    assert.ok(links.every((a) => a.getAttribute("dir") === "ltr"));
    // The whole text is there as it was written, the javascript: part as plain text.
    assert.equal(message.querySelector("[data-test=message-text]")!.textContent, "Tickets: https://example.org/t?id=7 or mailto:box@example.org, javascript:alert(1)");
    let followed = true;
    links[0]!.addEventListener("click", (e) => (followed = !e.defaultPrevented));
    await page.click(links[0]!);
    assert.equal(followed, false, "the page does not follow the link itself");
    assert.deepEqual(page.fake.callsOf("open_link"), [{ url: "https://example.org/t?id=7" }]);
    page.unmount();
  });

  it("offers to open and copy the link the menu was opened over, else the first", async () => {
    const page = await withLink();
    const copied: string[] = [];
    const clipboard = navigator.clipboard as { writeText(text: string): Promise<void> };
    const writeBefore = clipboard.writeText;
    clipboard.writeText = async (text) => void copied.push(text);
    try {
      const message = page.find("[data-test=message]", "Tickets:")!;
      const mail = message.querySelectorAll("[data-test=message-link]")[1]!;
      await act(() => void mail.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })));
      await page.click(page.find("[data-test=menu-copy-link]")!);
      message.focus();
      await page.key(message, "Enter");
      await page.click(page.find("[data-test=menu-copy-link]")!);
      await page.key(message, "Enter");
      await page.click(page.find("[data-test=menu-open-link]")!);
      assert.deepEqual(copied, ["mailto:box@example.org", "https://example.org/t?id=7"]);
      assert.deepEqual(page.fake.callsOf("open_link"), [{ url: "https://example.org/t?id=7" }]);
      // A message without links offers neither.
      const plain = page.find("[data-test=message]", "Lunch at noon tomorrow?")!;
      plain.focus();
      await page.key(plain, "Enter");
      assert.ok(page.find("[data-test=menu-copy]"));
      assert.equal(page.find("[data-test=menu-copy-link]"), null);
    } finally {
      clipboard.writeText = writeBefore;
      page.unmount();
    }
  });
});
