// Private rooms as a person meets them on the in-memory back end: starting one from a
// conversation, the room, nearby devices, QR codes, the invitation in both windows, every
// refusal shown beside what caused it, and the quiet mode switch.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { ADMIT_MS, UNAVAILABLE } from "../harness/fake_private";
import { codeText, encodeQr, qrPath } from "../src/private/qr";
import type { PrivateCode } from "../src/private/records";
import { PRIVATE_NEARBY_MS } from "../src/state/nearby";
import { NO_CODE_IN_PICTURE, PICTURE_LIMIT_BYTES, PICTURE_TOO_LARGE } from "../src/views/private/PrivateDialogs";
import { PRIVATE_VIEW_MS } from "../src/state/private_rooms";
import { mountInvitationWindow, mountPage, submit, typeInto, type Page } from "./dom";

async function openConversation(page: Page, title: string | null, ...handles: string[]) {
  const id = page.fake.roomWithTitle(title, ...handles);
  await act(() => page.app.openConversation(id));
  await page.settle();
  return id;
}

/** Starts a room from the open conversation's header. */
async function startFromHeader(page: Page, how: "named" | "qr") {
  await page.click(page.find("[data-test=private-start]")!);
  await page.click(page.find(`[data-test=private-start-${how}]`)!);
}

const text = (page: Page, test: string) => page.find(`[data-test=${test}]`)?.textContent ?? null;

describe("a private room", () => {
  it("starts from the header, moves through its phases, and is written in as text", async () => {
    const page = await mountPage({ saved: "alice" });
    await openConversation(page, null, "alice", "bob");
    await startFromHeader(page, "named");
    assert.equal(page.find("[data-test=private-start-dialog]"), null);
    assert.equal(page.find("[data-test=conversation]"), null, "the room takes the conversation's place");
    assert.equal(page.find("[data-test=private-phase]")?.dataset.phase, "discovering");
    assert.equal(text(page, "private-title"), "Bobby");
    assert.equal(text(page, "private-invited"), "Bobby");
    assert.match(text(page, "private-notice")!, /host's device passes each one on and names who wrote it/);
    assert.doesNotMatch(page.find("[data-test=private-room]")!.textContent!, /encrypt/i);
    const row = page.find("[data-test=private-room-row]")!;
    assert.ok(row.textContent!.includes("hosted here"), "listed above the conversations");

    const id = page.app.privateRoom.state.get().id!;
    page.fake.private.join(id, "bob");
    page.fake.private.say(id, "bob", "<b>hi</b>\n  there");
    await page.timer.advance(PRIVATE_VIEW_MS);
    await page.settle();
    assert.equal(page.find("[data-test=private-phase]")?.textContent, "Connected");
    assert.equal(text(page, "private-present"), "You, Bobby");
    const message = page.find("[data-test=private-message]")!;
    assert.equal(message.querySelector("b"), null, "a peer's text is never markup");
    assert.equal(message.querySelector(".msg-text")?.textContent, "<b>hi</b>\n  there");

    const input = page.find("[data-test=private-input]") as HTMLTextAreaElement;
    await typeInto(page, input, "hello back");
    await page.key(input, "Enter");
    assert.deepEqual(page.fake.callsOf("private_send").at(-1), { id, text: "hello back" });
    await page.timer.advance(PRIVATE_VIEW_MS);
    await page.settle();
    assert.ok(page.find("[data-test=private-message].own", "hello back"));
    assert.equal(input.value, "");

    // Ending it for everyone is asked first: Cancel and Escape keep the room, each giving the
    // focus back to the button.
    const endButton = () => page.find("[data-test=private-end]") as HTMLButtonElement;
    for (const how of ["Cancel", "Escape"]) {
      await page.click(endButton());
      assert.equal(page.find("[data-test=private-end-question]")?.textContent?.startsWith("End this room for everyone in it?"), true);
      assert.equal(document.activeElement?.getAttribute("data-test"), "private-end-confirm", how);
      if (how === "Cancel") await page.click(page.find("[data-test=private-end-cancel]")!);
      else await page.key(document.activeElement!, "Escape");
      assert.equal(page.find("[data-test=private-end-question]"), null, how);
      assert.equal(document.activeElement, endButton(), how);
    }
    assert.equal(page.fake.callsOf("private_end").length, 0, "asking ends nothing");
    await page.click(endButton());
    await page.click(page.find("[data-test=private-end-confirm]")!);
    assert.deepEqual(page.fake.callsOf("private_end").at(-1), { id });
    assert.equal(page.find("[data-test=private-room]"), null);
    page.unmount();
  });

  it("a QR room shows its code as a picture with its expiry, and the text it carries", async () => {
    const page = await mountPage({ saved: "alice" });
    await openConversation(page, "Weekend plans", "alice", "bob", "carol");
    await startFromHeader(page, "qr");
    const dialog = page.find("[data-test=private-qr-dialog]")!;
    assert.ok(dialog, "the code is shown at once");
    const svg = page.find("[data-test=qr-image]", undefined, dialog)!;
    assert.equal(svg.tagName.toLowerCase(), "svg");
    assert.match(text(page, "qr-expiry")!, /^Works until /);
    // The picture is the symbol of the code's text (which reads back: see private.test.ts).
    const id = page.app.privateRoom.state.get().id!;
    const code = (await page.fake.invoke("private_qr", { id })) as PrivateCode;
    assert.equal(svg.querySelector("path")?.getAttribute("d"), qrPath(encodeQr(codeText(code)), 4));
    await page.click(page.find("[data-test=qr-copy]")!);
    assert.equal(text(page, "qr-copy"), "Copied");
    page.unmount();
  });
});

describe("refusals are the back end's text, beside what caused them", () => {
  const cases: { name: string; run(page: Page): Promise<void>; where: string; message: string }[] = [
    {
      name: "starting without a running service",
      run: async (page) => {
        page.fake.private.running = false;
        await openConversation(page, null, "alice", "bob");
        await startFromHeader(page, "named");
      },
      where: "private-start-error",
      message: UNAVAILABLE,
    },
    {
      name: "starting a second hosted room",
      run: async (page) => {
        await page.fake.invoke("private_start", { conversation: null, invited: [], open: true });
        await openConversation(page, null, "alice", "bob");
        await startFromHeader(page, "named");
      },
      where: "private-start-error",
      message: "End a private chat before starting another.",
    },
    {
      name: "writing before anyone joined",
      run: async (page) => {
        await openConversation(page, null, "alice", "bob");
        await startFromHeader(page, "named");
        const input = page.find("[data-test=private-input]") as HTMLTextAreaElement;
        await typeInto(page, input, "anyone?");
        await page.click(page.find("[data-test=private-send]")!);
      },
      where: "private-send-error",
      message: "A participant must join first.",
    },
    {
      name: "the QR code of a room for named people",
      run: async (page) => {
        const group = page.fake.roomWithTitle("Weekend plans", "alice", "bob", "carol");
        const id = (await page.fake.invoke("private_start", { conversation: group, invited: [], open: false })) as string;
        await act(() => page.app.openDialog({ kind: "private-qr", roomId: id }));
        await page.settle();
      },
      where: "qr-error",
      message: "This private chat uses named invitations.",
    },
    {
      name: "joining with an expired code",
      run: async (page) => {
        const code = page.fake.private.remoteCode("carol");
        await page.timer.advance(11 * 60_000);
        await joinWithText(page, codeText(code));
      },
      where: "join-error",
      message: "This private QR code has expired.",
    },
    {
      name: "joining with text that is no code",
      run: (page) => joinWithText(page, "just some words"),
      where: "join-error",
      message: "Invalid private QR code.",
    },
    {
      name: "answering an invitation that was already answered elsewhere",
      run: async (page) => {
        page.fake.private.invite("bob", page.fake.roomWithTitle(null, "alice", "bob"));
        await page.timer.advance(500);
        page.fake.failNext("private_respond", { expired: false, message: "This invitation already has a response." });
        await page.click(page.find("[data-test=invitation-accept]")!);
      },
      where: "invitation-error",
      message: "This invitation already has a response.",
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await mountPage({ saved: "alice" });
      await c.run(page);
      assert.equal(text(page, c.where), c.message);
      page.unmount();
    });
  }
});

async function joinWithText(page: Page, code: string) {
  await act(() => page.app.openDialog({ kind: "private", tab: "join" }));
  await page.settle();
  await typeInto(page, page.find("[data-test=join-text]") as HTMLTextAreaElement, code);
  await submit(page, page.find("[data-test=join] form") as HTMLFormElement);
}

describe("nearby devices and QR joins", () => {
  it("lists devices with possible matches while the dialog is open, and keeps a refusal on its device", async () => {
    const page = await mountPage({ saved: "alice" });
    const bob = page.fake.private.addDevice("bob");
    const stranger = page.fake.private.addDevice("carol", { matched: false });
    page.fake.private.status = "starting";
    await page.click(page.find("[data-test=private-chat]")!);
    assert.equal(page.find("[data-test=nearby-status]")?.dataset.status, "starting");
    assert.match(text(page, "nearby-status")!, /^Starting/);
    page.fake.private.status = "ready";
    await page.timer.advance(PRIVATE_NEARBY_MS);
    await page.settle();
    const row = (id: string) => page.find(`[data-device="${id}"]`)!;
    assert.match(row(bob.id).textContent!, /Possibly Bobby/);
    assert.match(row(stranger.id).textContent!, /Unknown device/);

    // The device now announces someone else: the back end refuses, and says so on that row.
    bob.account = page.fake.byHandle("carol")!.user;
    await page.click(page.find("[data-test=nearby-invite]", undefined, row(bob.id))!);
    assert.equal(page.find("[data-test=nearby-refusal]", undefined, row(bob.id))?.textContent, "This device is no longer listed.");
    assert.equal(page.find("[data-test=nearby-refusal]", undefined, row(stranger.id)), null);

    // A device that answers opens its room; the list is no longer read.
    await page.click(page.find("[data-test=nearby-invite]", undefined, row(stranger.id))!);
    assert.deepEqual(page.fake.callsOf("private_invite_nearby").at(-1), { device: stranger.id });
    assert.equal(page.find("[data-test=private-dialog]"), null);
    assert.equal(page.find("[data-test=private-phase]")?.dataset.phase, "waiting");
    const polls = page.fake.callsOf("private_nearby").length;
    await page.timer.advance(5 * PRIVATE_NEARBY_MS);
    assert.equal(page.fake.callsOf("private_nearby").length, polls);
    page.unmount();
  });

  it("joins by a typed code and opens the room", async () => {
    const page = await mountPage({ saved: "alice" });
    const code = page.fake.private.remoteCode("carol");
    await joinWithText(page, codeText(code));
    assert.deepEqual(page.fake.callsOf("private_scan").at(-1), { code });
    assert.equal(page.find("[data-test=private-dialog]"), null);
    assert.equal(page.app.privateRoom.state.get().id, code.room);
    assert.equal(text(page, "private-title"), "carol's room");
    page.unmount();
  });
});

describe("a picture pasted into the join panel", () => {
  /** A paste as the engine hands it here: no items and no files, whatever the clipboard holds. */
  async function pasteNothing(page: Page, target: Element, button?: number) {
    await act(() => {
      if (button !== undefined) target.dispatchEvent(new window.MouseEvent("mouseup", { bubbles: true, button }) as unknown as Event);
      const event = new window.Event("paste", { bubbles: true, cancelable: true }) as unknown as Event;
      Object.defineProperty(event, "clipboardData", { value: { items: [], files: [], types: [] } });
      target.dispatchEvent(event);
    });
    await page.settle();
  }

  // The shell's bytes meet the panel's own checks: no symbol in what is no picture (happy-dom
  // decodes none), the size limit; an empty clipboard or a middle-button paste shows nothing.
  const cases = [
    { name: "the clipboard's picture is read", clipboard: new Uint8Array([1, 2, 3]), shown: NO_CODE_IN_PICTURE, reads: 1 },
    { name: "a picture over the limit", clipboard: new Uint8Array(PICTURE_LIMIT_BYTES + 1), shown: PICTURE_TOO_LARGE, reads: 1 },
    { name: "a picture of no bytes", clipboard: new Uint8Array(), shown: NO_CODE_IN_PICTURE, reads: 1 },
    { name: "a clipboard with no picture", clipboard: null, shown: null, reads: 1 },
    { name: "a clipboard whose owner does not answer", clipboard: "The program that holds the clipboard does not answer.", shown: "The program that holds the clipboard does not answer.", reads: 1 },
    { name: "the middle button's paste", clipboard: new Uint8Array([1, 2, 3]), shown: null, reads: 0, button: 1 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await mountPage({ saved: "alice" });
      await act(() => page.app.openDialog({ kind: "private", tab: "join" }));
      await page.settle();
      page.fake.clipboard = c.clipboard;
      await pasteNothing(page, page.find("[data-test=join-text]")!, c.button);
      assert.equal(page.fake.callsOf("clipboard_image").length, c.reads);
      assert.equal(text(page, "join-read-error"), c.shown);
      assert.equal(page.fake.callsOf("private_scan").length, 0);
      page.unmount();
    });
  }
});

describe("the invitation", () => {
  it("in the main window: a card that leaves the focus alone, and accepting opens the room", async () => {
    const page = await mountPage({ saved: "alice" });
    const composer = page.find("[data-test=composer-input]");
    (composer ?? document.body).focus();
    const before = document.activeElement;
    const id = page.fake.private.invite("bob", page.fake.roomWithTitle("Weekend plans", "alice", "bob", "carol"), ["carol"]);
    await page.timer.advance(500);
    const card = page.find("[data-test=invitation]")!;
    assert.match(card.textContent!, /Bobby invites you to a private room/);
    assert.equal(text(page, "invitation-conversation"), "In Weekend plans");
    assert.equal(text(page, "invitation-others"), "Also invited: carol");
    assert.equal(document.activeElement, before);
    await page.click(page.find("[data-test=invitation-accept]")!);
    assert.deepEqual(page.fake.callsOf("private_respond").at(-1), { id, accept: true });
    assert.equal(page.app.privateRoom.state.get().id, id);
    await page.timer.advance(ADMIT_MS + PRIVATE_VIEW_MS);
    await page.settle();
    assert.equal(page.find("[data-test=invitation]"), null);
    assert.equal(page.find("[data-test=private-phase]")?.dataset.phase, "connected");
    page.unmount();
  });

  it("in the main window: nothing when the invitation window is the one to show it", async () => {
    const page = await mountPage({ saved: "alice", prepare: (fake) => (fake.private.promptLabel = "private-invitation") });
    page.fake.private.invite("bob", null);
    await page.timer.advance(1000);
    assert.equal(page.find("[data-test=invitation]"), null);
    assert.ok(page.find("[data-test=private-room-row]", "Invitation"), "the room is still listed");
    page.unmount();
  });

  it("with no window to prompt in (quiet mode), it is answered in the room itself", async () => {
    const page = await mountPage({ saved: "alice", prepare: (fake) => (fake.private.promptLabel = null) });
    const id = page.fake.private.invite("bob", null);
    await page.timer.advance(500);
    assert.equal(page.find("[data-test=invitation]"), null, "nothing pops up");
    await page.click(page.find("[data-test=private-room-row]", "Invitation")!);
    const card = page.find("[data-test=private-room] [data-test=invitation]")!;
    assert.equal(text(page, "invitation-conversation"), "Not part of a conversation");
    assert.equal(page.find("[data-test=private-composer]"), null);
    await page.click(page.find("[data-test=invitation-accept]", undefined, card)!);
    assert.deepEqual(page.fake.callsOf("private_respond").at(-1), { id, accept: true });
    await page.timer.advance(ADMIT_MS + PRIVATE_VIEW_MS);
    await page.settle();
    assert.equal(page.find("[data-test=private-phase]")?.dataset.phase, "connected");
    assert.ok(page.find("[data-test=private-composer]"));
    page.unmount();
  });

  for (const accept of [true, false]) {
    it(`in its own window: who, where, and the answer by keyboard (${accept ? "accept" : "decline"})`, async () => {
      const page = await mountInvitationWindow();
      assert.ok(page.find("[data-test=invitation-window]", "No private invitation is waiting."));
      const id = page.fake.private.invite("bob", page.fake.roomWithTitle(null, "alice", "bob"));
      await page.timer.advance(500);
      assert.match(text(page as unknown as Page, "invitation-who")!, /^Bobby invites you to a private room$/);
      assert.equal(text(page as unknown as Page, "invitation-conversation"), "In Bobby");
      assert.equal(page.find("[data-test=invitation-others]"), null);
      assert.equal(page.root.querySelector("[autofocus]"), null);
      assert.ok(!page.root.contains(document.activeElement), "the window does not take the focus");
      const button = page.find(`[data-test=invitation-${accept ? "accept" : "decline"}]`) as HTMLButtonElement;
      assert.equal(button.tagName, "BUTTON");
      assert.notEqual(button.tabIndex, -1);
      button.focus();
      await page.click(button);
      assert.deepEqual(page.fake.callsOf("private_respond").at(-1), { id, accept });
      await page.timer.advance(500);
      assert.equal(page.find("[data-test=invitation]"), null);
      assert.equal(page.find("[data-test=invitation-accepted]") !== null, accept);
      page.unmount();
    });
  }
});

describe("the invitation window, which is not told the signed-in account", () => {
  it("names every invitee of a group room rather than guess which one is the reader", async () => {
    const page = await mountInvitationWindow();
    page.fake.private.invite("bob", page.fake.roomWithTitle("Weekend plans", "alice", "bob", "carol"), ["carol"]);
    await page.timer.advance(500);
    const others = text(page as unknown as Page, "invitation-others")!;
    assert.match(others, /^Invited: /);
    assert.match(others, /carol/);
    assert.equal(text(page as unknown as Page, "invitation-conversation"), "In Weekend plans");
    page.unmount();
  });
});

describe("settings", () => {
  it("private quiet mode is kept by the back end and shown as kept", async () => {
    const page = await mountPage({ saved: "alice" });
    await act(() => page.app.openDialog({ kind: "settings" }));
    await page.settle();
    const quiet = page.find("[data-test=private-quiet]") as HTMLInputElement;
    assert.equal(quiet.checked, false);
    await act(() => {
      quiet.checked = true;
      quiet.dispatchEvent(new window.Event("change", { bubbles: true }) as unknown as Event);
    });
    await page.settle();
    assert.deepEqual(page.fake.callsOf("set_private_quiet").at(-1), { quiet: true });
    assert.equal(((await page.fake.invoke("preferences", {})) as { private_quiet: boolean }).private_quiet, true);
    assert.equal((page.find("[data-test=private-quiet]") as HTMLInputElement).checked, true);
    page.unmount();
  });

  it("new messages' notifications, and their text, are turned off and kept", async () => {
    const page = await mountPage({ saved: "alice" });
    await act(() => page.app.openDialog({ kind: "settings" }));
    await page.settle();
    const box = (test: string) => page.find(`[data-test=${test}]`) as HTMLInputElement;
    const flip = async (test: string) => {
      await act(() => {
        box(test).checked = !box(test).checked;
        box(test).dispatchEvent(new window.Event("change", { bubbles: true }) as unknown as Event);
      });
      await page.settle();
    };
    const kept = async () => ((await page.fake.invoke("preferences", {})) as { message_notices?: string }).message_notices;
    assert.deepEqual([box("message-notices").checked, box("notice-text").checked, box("notice-text").disabled], [true, true, false]);
    await flip("notice-text");
    assert.equal(await kept(), "no_text");
    assert.deepEqual([box("message-notices").checked, box("notice-text").checked], [true, false]);
    await flip("message-notices");
    assert.equal(await kept(), "off");
    assert.deepEqual([box("message-notices").checked, box("notice-text").disabled], [false, true]);
    await flip("message-notices");
    assert.equal(await kept(), "full");
    page.unmount();
  });
});
