// The views on the in-memory back end: what a person meets on the sign-in form, in a
// conversation and in the settings.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { HIGHLIGHT_MS } from "../src/state/timeline";
import { SEARCH_PAUSE_MS } from "../src/views/ConversationView";
import { mountPage, submit, typeInto, type Page } from "./dom";

async function openDirect(page: Page) {
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  await act(() => page.app.openConversation(direct));
  await page.settle();
  return direct;
}

const messageWith = (page: Page, text: string) => page.find("[data-test=message]", text)!;

describe("sign-in form", () => {
  const cases: { name: string; preferencesFail: boolean; focused: string }[] = [
    { name: "the address is prefilled: the handle", preferencesFail: false, focused: "sign-in-handle" },
    { name: "no address to offer: the address", preferencesFail: true, focused: "sign-in-server" },
  ];
  for (const c of cases) {
    it(`focuses the first empty field (${c.name})`, async () => {
      const page = await mountPage({ fail: c.preferencesFail ? { preferences: "The preferences could not be read." } : {} });
      assert.equal(document.activeElement?.getAttribute("data-test"), c.focused);
      page.unmount();
    });
  }

  it("after a failed attempt the emptied password takes the focus", async () => {
    const page = await mountPage();
    await typeInto(page, page.find("[data-test=sign-in-handle]") as HTMLInputElement, "alice");
    await typeInto(page, page.find("[data-test=sign-in-password]") as HTMLInputElement, "wrong");
    (page.find("[data-test=sign-in-submit]") as HTMLButtonElement).focus();
    await submit(page, page.find("form") as HTMLFormElement);
    assert.equal(page.find("[data-test=sign-in-error]")?.textContent, "Wrong handle or password");
    assert.equal(document.activeElement?.getAttribute("data-test"), "sign-in-password");
    page.unmount();
  });

  it("after the session expired, offers the handle of the account and asks only for the password", async () => {
    const page = await mountPage({ saved: "alice" });
    page.fake.failNext("sync", { expired: true, message: "Your session has expired. Sign in again." });
    await page.timer.advance(1700);
    await page.settle();
    assert.equal((page.find("[data-test=sign-in-handle]") as HTMLInputElement | null)?.value, "alice");
    assert.equal(document.activeElement?.getAttribute("data-test"), "sign-in-password");
    page.unmount();
  });

  it("hands the password over as a secret call and keeps none of it", async () => {
    const page = await mountPage();
    await typeInto(page, page.find("[data-test=sign-in-handle]") as HTMLInputElement, "alice");
    const field = page.find("[data-test=sign-in-password]") as HTMLInputElement;
    await typeInto(page, field, "pelnix-alice");
    await submit(page, page.find("form") as HTMLFormElement);
    page.find("[data-test=main]");
    assert.deepEqual(page.fake.secretCalls, ["login"]);
    assert.equal(page.fake.callsOf("login").at(-1)?.password, "pelnix-alice");
    assert.equal(field.value, "");
    page.unmount();
  });

  it("under the shell, holds only placeholders of the password the shell types, and empties it once answered", async () => {
    const page = await mountPage({ shellSecretFields: true });
    const fields = page.fake.secretFields!;
    await typeInto(page, page.find("[data-test=sign-in-handle]") as HTMLInputElement, "alice");
    const field = page.find("[data-test=sign-in-password]") as HTMLInputElement;
    assert.equal(fields.type("x"), false, "no field takes keys before the password has the focus");
    await act(() => field.focus());
    await page.settle();
    assert.equal(field.dataset.secretTyping, "true");
    // The engine's own typing does not reach the field.
    const typed = new Event("beforeinput", { cancelable: true, bubbles: true });
    field.dispatchEvent(typed);
    assert.equal(typed.defaultPrevented, true);
    await act(() => void fields.type("wrong"));
    assert.equal(field.value, "\u2022".repeat(5));
    await submit(page, page.find("form") as HTMLFormElement);
    assert.equal(page.find("[data-test=sign-in-error]")?.textContent, "Wrong handle or password");
    assert.equal(fields.texts.get("sign-in-password"), undefined, "the shell's text is emptied once the call is answered");
    assert.equal(field.value, "");
    await act(() => field.focus());
    await page.settle();
    await act(() => void fields.type("pelnix-alice"));
    await submit(page, page.find("form") as HTMLFormElement);
    page.find("[data-test=main]");
    assert.deepEqual(page.fake.secretCalls, ["login", "login"]);
    assert.equal(page.fake.callsOf("login").at(-1)?.password, "pelnix-alice");
    assert.equal(fields.texts.size, 0);
    page.unmount();
  });

  const addresses: [string, string][] = [
    ["not a url", "Enter a server address such as https://chat.example.com"],
    ["chat.example.com", "Enter a server address such as https://chat.example.com"],
    ["http://chat.example.com", "Use an HTTPS server address without a path. Local development can use HTTP on loopback."],
    ["https://chat.example.com/path", "Use an HTTPS server address without a path. Local development can use HTTP on loopback."],
  ];
  for (const [address, text] of addresses) {
    it(`shows the back end's text for the address ${JSON.stringify(address)}`, async () => {
      const page = await mountPage();
      await typeInto(page, page.find("[data-test=sign-in-server]") as HTMLInputElement, address);
      await typeInto(page, page.find("[data-test=sign-in-handle]") as HTMLInputElement, "alice");
      await typeInto(page, page.find("[data-test=sign-in-password]") as HTMLInputElement, "pelnix-alice");
      await submit(page, page.find("form") as HTMLFormElement);
      assert.equal(page.find("[data-test=sign-in-error]")?.textContent, text);
      page.unmount();
    });
  }
});

describe("messages", () => {
  it("a recalled reply no longer shows the message it quoted", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    const plan = messageWith(page, "Lunch at noon tomorrow?");
    const reply = page.fake.post("alice", direct, "Noon is fine", Number(plan.dataset.seq));
    await page.timer.advance(1700);
    assert.ok(page.find("[data-test=quote]", undefined, messageWith(page, "Noon is fine")));
    await page.fake.invoke("recall_message", { conversation: direct, seq: reply.seq });
    await page.timer.advance(1700);
    const recalled = page.find(`[data-seq="${reply.seq}"]`)!;
    assert.ok(page.find("[data-test=recalled]", undefined, recalled));
    assert.equal(page.find("[data-test=quote]", undefined, recalled), null);
    assert.equal(recalled.textContent?.includes("Lunch at noon"), false);
    page.unmount();
  });

  for (const how of ["click", "Enter"] as const) {
    it(`a quote shows the quoted message, reading older pages (${how})`, async () => {
      const page = await mountPage({ saved: "alice" });
      const direct = await openDirect(page);
      const first = messageWith(page, "Did you get the sketches");
      const firstSeq = Number(first.dataset.seq);
      for (let i = 0; i < 130; i++) page.fake.post("bob", direct, `filler ${i}`);
      page.fake.post("bob", direct, "About the sketches", firstSeq);
      await page.timer.advance(1700);
      assert.equal(page.find(`[data-seq="${firstSeq}"]`), null, "the quoted message is two pages back");
      const quote = page.find("[data-test=quote]", "Did you get the sketches", messageWith(page, "About the sketches"))!;
      if (how === "click") await page.click(quote);
      else await page.key(quote, "Enter");
      const shown = page.find(`[data-seq="${firstSeq}"]`)!;
      assert.ok(shown.classList.contains("highlight"));
      assert.equal(document.activeElement, shown);
      assert.equal(page.find("[data-test=menu-quote]"), null, "Enter on a quote is not the message's own Enter");
      await page.timer.advance(HIGHLIGHT_MS);
      await page.settle();
      assert.equal(shown.classList.contains("highlight"), false);
      page.unmount();
    });
  }

  it("a sent message shows at once while sync fails, and its synced copy takes its place", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    const earlier = page.fake.post("alice", direct, "On my way");
    await page.timer.advance(1700);
    const unreachable = { expired: false, message: "Could not reach the Pelnix server. Check your connection and that the server is online." };
    for (let i = 0; i < 4; i++) page.fake.failNext("sync", unreachable);
    await typeInto(page, page.find("[data-test=composer-input]") as HTMLTextAreaElement, "On my way");
    await page.click(page.find("[data-test=composer-send]")!);
    await page.timer.advance(3 * 1700);
    assert.ok(page.find("[data-test=reconnecting]"), "sync is failing");
    assert.equal((page.find("[data-test=composer-input]") as HTMLTextAreaElement).value, "");
    const waiting = page.find("[data-test=unsynced-message]")!;
    assert.equal(page.find("[data-test=message-text]", undefined, waiting)?.textContent, "On my way");
    assert.equal(page.find("[data-test=unsynced-state]", undefined, waiting)?.textContent, "Sent, not synced yet");

    await page.timer.advance(2 * 1700);
    assert.equal(page.find("[data-test=reconnecting]"), null);
    assert.equal(page.find("[data-test=unsynced-message]"), null);
    const mine = [...page.root.querySelectorAll<HTMLElement>("[data-test=message]")].filter((m) => m.textContent?.includes("On my way"));
    assert.equal(mine.length, 2, "the earlier message and the synced one, once");
    assert.ok(Number(mine[1]!.dataset.seq) > earlier.seq);
    page.unmount();
  });

  // The service took the message but its answer was lost (a time-out): the message reaches the
  // history through sync, before the person retries or after a retry.
  for (const when of ["before the retry", "retried before it synced"] as const) {
    it(`a send the service took after all shows once, as not sent until it syncs (${when})`, async () => {
      const page = await mountPage({ saved: "alice" });
      await openDirect(page);
      const input = () => page.find("[data-test=composer-input]") as HTMLTextAreaElement;
      const slow = { expired: false, message: "The Pelnix server took too long to respond. Try again in a moment." };
      // Sent a moment before the next pass starts, so the error is read before the sync.
      await page.timer.advance(1699);
      await typeInto(page, input(), "See you at noon");
      page.fake.loseNextAnswer("send_message", slow);
      if (when === "retried before it synced") page.fake.failNext("sync", slow);
      await page.click(page.find("[data-test=composer-send]")!);
      assert.equal(input().value, "", "the sent text left the box at once");
      const unsent = page.find("[data-test=unsynced-message][data-state=failed]");
      assert.match(unsent?.textContent ?? "", /See you at noon.*Not sent\. The Pelnix server took too long/);
      if (when === "retried before it synced") {
        await page.timer.advance(1);
        await page.click(page.find("[data-test=unsent-retry]")!);
      }
      await page.timer.advance(2 * 1700);
      assert.equal(page.find("[data-test=unsynced-message]"), null);
      // Sending again now is a new message, not the old one's retry.
      await typeInto(page, input(), "See you at noon");
      await page.click(page.find("[data-test=composer-send]")!);
      await page.timer.advance(2 * 1700);
      const nonces = page.fake.callsOf("send_message").map((c) => (c.message as { nonce: string }).nonce);
      assert.equal(new Set(nonces).size, 2, "a retry reused the nonce, the new message has its own");
      assert.equal(page.find("[data-test=unsynced-message]"), null, "no pending copy is left");
      const mine = [...page.root.querySelectorAll("[data-test=message]")].filter((m) => m.textContent?.includes("See you at noon"));
      assert.equal(mine.length, 2);
      page.unmount();
    });
  }

  it("a message not sent stays in its place before the answers that came since, until it is deleted", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    const input = page.find("[data-test=composer-input]") as HTMLTextAreaElement;
    await typeInto(page, input, "never went");
    page.fake.failNext("send_message", { expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." });
    await page.click(page.find("[data-test=composer-send]")!);
    await page.timer.advance(1000);
    page.fake.post("bob", direct, "are you there?");
    await page.timer.advance(2 * 1700);
    const items = [...page.root.querySelectorAll("[data-test=message], [data-test=unsynced-message]")].slice(-2);
    assert.deepEqual(
      items.map((m) => [m.getAttribute("data-test"), m.querySelector("[data-test=message-text]")?.textContent]),
      [
        ["unsynced-message", "never went"],
        ["message", "are you there?"],
      ],
    );
    await page.click(page.find("[data-test=unsent-delete]")!);
    assert.equal(page.find("[data-test=unsynced-message]"), null);
    assert.equal(page.fake.callsOf("send_message").length, 1);
    page.unmount();
  });

  it("search results belong to the query shown: a changed query clears them and is searched once typing pauses", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    await page.click(page.find("[data-test=search-toggle]")!);
    const box = page.find("[data-test=search-input]") as HTMLInputElement;
    const panel = () => page.find("[data-test=search-panel]")!;
    await typeInto(page, box, "zebra");
    await submit(page, page.find("[data-test=search-panel] form") as HTMLFormElement);
    assert.match(panel().textContent!, /No messages found\./);

    await typeInto(page, box, "favourite");
    assert.doesNotMatch(panel().textContent!, /No messages found\./, "the answer for the old query is gone at once");
    assert.equal(page.find("[data-test=search-result]"), null);
    await page.timer.advance(SEARCH_PAUSE_MS);
    await page.settle();
    assert.ok(page.find("[data-test=search-result]", "The second one is my favourite"), "searched without Enter");

    await typeInto(page, box, "favourit");
    assert.equal(page.find("[data-test=search-result]"), null, "the results of the old query are gone at once");
    await typeInto(page, box, "");
    await page.timer.advance(SEARCH_PAUSE_MS);
    await page.settle();
    assert.equal(page.fake.callsOf("messages").filter((a) => a.search !== undefined).length, 2, "nothing is searched for an emptied box");
    page.unmount();
  });

  it("a search result shows the message in the conversation", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    for (let i = 0; i < 70; i++) page.fake.post("bob", direct, `filler ${i}`);
    await page.timer.advance(1700);
    await page.click(page.find("[data-test=search-toggle]")!);
    await typeInto(page, page.find("[data-test=search-input]") as HTMLInputElement, "favourite");
    await submit(page, page.find("[data-test=search-panel] form") as HTMLFormElement);
    const result = page.find("[data-test=search-result]", "The second one is my favourite")!;
    assert.equal(result.tagName, "BUTTON", "reachable with the keyboard");
    await page.click(result);
    const shown = messageWith(page, "The second one is my favourite");
    assert.ok(shown.classList.contains("highlight"));
    assert.equal(document.activeElement, shown);
    page.unmount();
  });
});

describe("people", () => {
  const handles: [string, string][] = [
    ["@carol", "carol"],
    ["  @Carol ", "  Carol "],
    ["carol", "carol"],
  ];
  for (const [typed, sent] of handles) {
    it(`finds an account by its handle typed as ${JSON.stringify(typed)}`, async () => {
      const page = await mountPage({ saved: "alice" });
      await act(() => page.app.openDialog({ kind: "people" }));
      await page.settle();
      await typeInto(page, page.find("[data-test=find-handle]") as HTMLInputElement, typed);
      await submit(page, page.find("[data-test=people-dialog] form") as HTMLFormElement);
      assert.equal(page.find("[data-test=people-error]"), null);
      assert.match(page.find("[data-test=found-user]")!.textContent!, /@carol/);
      assert.deepEqual(page.fake.callsOf("find_user"), [{ handle: sent }]);
      page.unmount();
    });
  }
});

describe("settings", () => {
  for (const available of [true, false]) {
    it(`shows both close actions, hiding to the tray taken only where a tray icon can be shown (${available})`, async () => {
      const page = await mountPage({ saved: "alice", prepare: (fake) => (fake.trayAvailable = available) });
      await act(() => page.app.openDialog({ kind: "settings" }));
      await page.settle();
      const tray = page.find("[data-test=close-tray]") as HTMLInputElement;
      const exit = page.find("[data-test=close-exit]") as HTMLInputElement;
      assert.ok(tray && exit, "both choices");
      assert.deepEqual([tray.checked, exit.checked], [false, false], "nothing chosen yet");
      assert.equal(tray.disabled, !available);
      assert.equal(exit.disabled, false);
      assert.equal(page.find("[data-test=tray-unavailable]") !== null, !available);
      await act(() => page.app.openDialog({ kind: "close-question" }));
      await page.settle();
      assert.equal(page.find("[data-test=close-choose-tray]") !== null, available);
      page.unmount();
    });
  }

  it("an open settings dialog follows a tray host that comes or goes", async () => {
    const page = await mountPage({ saved: "alice", prepare: (fake) => (fake.trayAvailable = false) });
    await act(() => page.app.openDialog({ kind: "settings" }));
    await page.settle();
    const trayChoice = () => !(page.find("[data-test=close-tray]") as HTMLInputElement).disabled;
    assert.equal(trayChoice(), false);
    for (const available of [true, false]) {
      await act(() => page.fake.emit("tray-available", available));
      assert.equal(trayChoice(), available, `tray ${available}`);
    }
    page.unmount();
  });

  it("Quit Pelnix in the close question remembers the choice and quits now", async () => {
    const page = await mountPage({ saved: "alice", prepare: (fake) => (fake.trayAvailable = false) });
    await act(() => page.app.openDialog({ kind: "close-question" }));
    await page.settle();
    await page.click(page.find("[data-test=close-choose-exit]")!);
    await page.settle();
    const made = page.fake.calls.map((c) => c.command).filter((c) => c === "set_close_action" || c === "close_main_window");
    assert.deepEqual(made, ["set_close_action", "close_main_window"]);
    assert.deepEqual(page.fake.callsOf("set_close_action"), [{ action: "exit" }]);
    page.unmount();
  });

  it("follows a tray that comes or goes while the page runs: the settings and the close question offer what there is", async () => {
    const page = await mountPage({ saved: "alice" });
    const offered = () => ({
      settings: !(page.find("[data-test=close-tray]") as HTMLInputElement).disabled,
      note: page.find("[data-test=tray-unavailable]") !== null,
    });
    for (const available of [false, true, false]) {
      page.fake.trayAvailable = available;
      await act(() => page.app.openDialog({ kind: "settings" }));
      await page.settle();
      assert.deepEqual(offered(), { settings: available, note: !available }, `settings, tray ${available}`);
      await act(() => page.app.closeDialog("settings"));
      await act(() => page.app.openDialog({ kind: "close-question" }));
      await page.settle();
      assert.equal(page.find("[data-test=close-choose-tray]") !== null, available, `close question, tray ${available}`);
      await act(() => page.app.closeDialog("close-question"));
    }
    page.unmount();
  });
});

describe("names and lines of others' text", () => {
  it("show without bidirectional controls, each isolated from what stands beside it", async () => {
    const page = await mountPage({
      saved: "alice",
      prepare: (fake) => {
        const group = fake.roomWithTitle("Weekend plans", "alice", "bob");
        fake.retitle(group, "Plans \u202egnp.tpircs\u202c");
        fake.postFile("bob", group, { id: crypto.randomUUID(), name: "invoice\u202efdp.exe", kind: "file", size: 10, sha256: "0".repeat(64) });
      },
    });
    const group = page.fake.roomWithTitle("Plans \u202egnp.tpircs\u202c", "alice", "bob");
    await act(() => page.app.openConversation(group));
    await page.settle();
    const row = `[data-test=conversation-row][data-conversation='${group}']`;
    // Where each is shown, and what it reads as there.
    const cases: [string, string][] = [
      [`${row} .row-title`, "Plans gnp.tpircs"],
      [`${row} .row-preview`, "invoicefdp.exe"],
      ["[data-test=conversation-title] bdi", "Plans gnp.tpircs"],
      ["[data-test=timeline] [data-test=attachment-name]", "invoicefdp.exe"],
      ["[data-test=timeline] .msg-sender bdi", "Bobby"],
    ];
    for (const [where, shown] of cases) {
      // The newest of them: the one the spoofing message brought.
      const element = [...page.root.querySelectorAll(where)].at(-1);
      assert.ok(element, where);
      assert.equal(element.textContent, shown, where);
      assert.equal(element.tagName, "BDI", `${where} is isolated`);
    }
    page.unmount();
  });
});


describe("message texts", () => {
  it("read the same in the bubble as in its quote, each in its own direction", async () => {
    let direct = "";
    const page = await mountPage({
      saved: "alice",
      prepare: (fake) => {
        direct = fake.roomWithTitle(null, "alice", "bob");
        const spoof = fake.post("bob", direct, "invoice\u202efdp.exe");
        fake.post("bob", direct, "see above", spoof.seq);
      },
    });
    await act(() => page.app.openConversation(direct));
    await page.settle();
    const texts = [...page.root.querySelectorAll("[data-test=timeline] [data-test=message-text]")].slice(-2);
    assert.deepEqual(
      texts.map((t) => [t.textContent, t.getAttribute("dir")]),
      [
        ["invoicefdp.exe", "auto"],
        ["see above", "auto"],
      ],
    );
    // The list's preview shows a line the same way ("names and lines of others' text").
    assert.equal([...page.root.querySelectorAll("[data-test=timeline] .quote-text")].at(-1)?.textContent, "invoicefdp.exe");
    assert.equal(page.find("[data-test=composer-input]")?.getAttribute("dir"), "auto");
    page.unmount();
  });
});
