// Sharing and transfers as a person meets them in the page (happy-dom on the in-memory back
// end): the composer's pickers and paste, the drop zone, the transfers panel, the attachment
// cards with their save button and the avatar change.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import type { Attachment } from "../src/records";
import { DROP_PROBLEM_MS } from "../src/state/sharing";
import { TRANSFERS_POLL_MS } from "../src/state/transfers";
import { mountPage, typeInto, type Page } from "./dom";
import { uploadsInThePanel } from "./transfers_panel";

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4]);

async function openDirect(page: Page) {
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  await act(() => page.app.openConversation(direct));
  await page.settle();
  return direct;
}

const text = (page: Page, css: string, inside?: Element) => page.find(css, undefined, inside)?.textContent ?? null;

async function dispatch(page: Page, target: Element, event: Event) {
  await act(() => {
    target.dispatchEvent(event);
  });
  await page.settle();
}

function attachment(name: string, size: number): Attachment {
  return { id: crypto.randomUUID(), name, kind: "file", size, sha256: "0".repeat(64) };
}

describe("sharing from the composer", () => {
  it("shares a picked file and says so; a refusal is shown next to the pickers with the back end's text", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    page.fake.transfers.step = 1; // still under way when the note is read
    page.fake.transfers.picks.push({ name: "plan.pdf", size: 2048 });
    await page.click(page.find("[data-test=share-file]")!);
    assert.match(text(page, "[data-test=share-started]")!, /plan\.pdf is on its way/);

    page.fake.failNext("share", { expired: false, message: "Could not read the selected item" });
    await page.click(page.find("[data-test=share-folder]")!);
    assert.equal(page.find("[data-test=share-started]"), null);
    const error = page.find("[data-test=share-error]")!;
    assert.equal(error.dataset.about, "folder");
    assert.equal(text(page, "[data-test=share-error-text]"), "Could not read the selected item");
    assert.ok(error.closest("[data-test=composer]"), "shown in the composer, by the buttons");

    // The note leads to the panel.
    page.fake.transfers.picks.push({ name: "again.txt", size: 10 });
    await page.click(page.find("[data-test=share-file]")!);
    await page.click(page.find("[data-test=share-show-transfers]")!);
    assert.ok(page.find("[data-test=transfers-dialog]"));
    page.unmount();
  });

  it("the confirmation of a share follows its upload: it says when it is done, and goes when it is discarded", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    page.fake.transfers.step = 1000;
    page.fake.transfers.picks.push({ name: "draft.bin", size: 1_000_000 });
    await page.click(page.find("[data-test=share-file]")!);
    assert.match(text(page, "[data-test=share-started]")!, /draft\.bin is on its way/);
    await page.click(page.find("[data-test=share-show-transfers]")!);
    const row = () => page.find("[data-test=transfer]", "draft.bin")!;
    await page.click(page.find("[data-test=transfer-pause]", undefined, row())!);
    assert.match(text(page, "[data-test=share-started]")!, /draft\.bin is on its way/, "paused, it is still to go");
    await page.click(page.find("[data-test=transfer-discard]", undefined, row())!);
    assert.match(text(page, "[data-test=share-started]")!, /draft\.bin is on its way/, "asked to confirm, it is still to go");
    await page.click(page.find("[data-test=transfer-discard-confirm]", undefined, row())!);
    assert.equal(page.find("[data-test=transfer]", "draft.bin"), null);
    assert.equal(page.find("[data-test=share-started]"), null, "discarded");

    page.fake.transfers.picks.push({ name: "small.txt", size: 10_000 });
    await page.click(page.find("[data-test=share-file]")!);
    assert.match(text(page, "[data-test=share-started]")!, /small\.txt is on its way/);
    page.fake.transfers.step = 1_000_000;
    await page.timer.advance(TRANSFERS_POLL_MS * 2);
    await page.settle();
    assert.equal(page.find("[data-test=transfer]", "small.txt")!.dataset.status, "complete");
    assert.match(text(page, "[data-test=share-started]")!, /^small\.txt is shared\./, "done");
    page.unmount();
  });

  it("previews a pasted image with the name it is sent under and its type, and sends it only when asked", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const box = page.find("[data-test=composer-input]")!;
    const paste = (bytes: Uint8Array, name: string) => {
      const file = { name, type: "image/png", arrayBuffer: async () => bytes.buffer };
      const event = new window.Event("paste", { bubbles: true, cancelable: true }) as unknown as Event;
      Object.defineProperty(event, "clipboardData", {
        value: { items: [{ kind: "file", type: "image/png", getAsFile: () => file }], files: [] },
      });
      return event;
    };
    await dispatch(page, box, paste(PNG, "leaf.png"));
    assert.equal(text(page, "[data-test=paste-name]"), "Pasted image", "the name it is sent under, not the clipboard's");
    assert.equal(text(page, "[data-test=paste-type]"), "PNG image, 12 B");
    assert.equal(page.fake.callsOf("paste_image").length, 0);
    assert.equal(document.activeElement, box, "the focus stays in the message box, for another paste");

    // Escape on the preview drops it.
    await page.key(page.find("[data-test=paste-send]")!, "Escape");
    assert.equal(page.find("[data-test=paste-preview]"), null);

    await dispatch(page, box, paste(new Uint8Array([1, 2, 3]), "broken.png"));
    assert.equal(page.find("[data-test=paste-preview]"), null);
    assert.match(text(page, "[data-test=share-error]")!, /broken\.png: Paste a PNG, JPEG, GIF, WebP or BMP image/);

    await dispatch(page, box, paste(PNG, "leaf.png"));
    page.fake.transfers.step = 1; // still under way when the note is read
    await page.click(page.find("[data-test=paste-send]")!);
    assert.equal(page.fake.callsOf("paste_image").length, 1);
    assert.equal(page.find("[data-test=paste-preview]"), null);
    assert.match(text(page, "[data-test=share-started]")!, /^Pasted image [0-9a-f]{8}\.png is on its way/);
    page.unmount();
  });

  it("a paste that brings no picture takes the one the shell reads from the system clipboard", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const box = page.find("[data-test=composer-input]")!;
    const paste = (data: object = { items: [], files: [], types: [] }) => {
      const event = new window.Event("paste", { bubbles: true, cancelable: true }) as unknown as Event;
      Object.defineProperty(event, "clipboardData", { value: data });
      return event;
    };
    // Nothing there: no preview, nothing checked.
    await dispatch(page, box, paste());
    assert.equal(page.fake.callsOf("clipboard_image").length, 1);
    assert.equal(page.find("[data-test=paste-preview]"), null);
    assert.equal(page.fake.callsOf("check_pasted_image").length, 0);

    // Text in the paste is the engine's to insert: the shell is not asked.
    await dispatch(page, box, paste({ items: [], files: [], types: ["text/plain"], getData: () => "words" }));
    assert.equal(page.fake.callsOf("clipboard_image").length, 1);

    // A clipboard that could not be read says why, beside the box.
    page.fake.clipboard = "The program that holds the clipboard does not answer.";
    await dispatch(page, box, paste());
    assert.match(text(page, "[data-test=share-error]")!, /does not answer/);

    page.fake.clipboard = PNG;
    await dispatch(page, box, paste());
    assert.equal(text(page, "[data-test=paste-name]"), "Pasted image");
    assert.equal(text(page, "[data-test=paste-type]"), "PNG image, 12 B");
    await page.click(page.find("[data-test=paste-send]")!);
    assert.equal(page.fake.callsOf("paste_image").length, 1);
    page.unmount();
  });

  it("shows the drop zone while files are dragged over the window, and a refused drop by the composer", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    await act(() => page.fake.emit("attachment-drag", true));
    assert.match(text(page, "[data-test=drop-zone]")!, /Drop to share with Bobby/);
    await act(() => page.fake.emit("attachment-drag", false));
    assert.equal(page.find("[data-test=drop-zone]"), null);
    await act(() => page.fake.emit("attachment-drop-error", "Drop one file or folder at a time."));
    assert.equal(text(page, "[data-test=share-error-text]"), "Drop one file or folder at a time.");
    await act(() => page.fake.emit("attachment-drop", page.fake.transfers.drop({ name: "deck.key", size: 99 })));
    await page.settle();
    assert.equal(page.find("[data-test=share-error]"), null);
    assert.match(text(page, "[data-test=share-started]")!, /deck\.key/);
    page.unmount();
  });
});

describe("dropping on the narrow window", () => {
  it("a drop with no conversation open is answered on the conversation list", async () => {
    const happy = (window as unknown as { happyDOM: { setViewport(size: { width: number; height: number }): void } }).happyDOM;
    happy.setViewport({ width: 480, height: 550 });
    try {
      const page = await mountPage({ saved: "alice" });
      assert.ok(page.find("[data-test=conversation-list]"));
      assert.equal(page.find("[data-test=conversation]"), null, "one pane: the list");
      await act(() => page.fake.emit("attachment-drop", page.fake.transfers.drop({ name: "notes.txt", size: 10 })));
      await page.settle();
      const note = page.find("[data-test=share-error]")!;
      assert.ok(note.closest(".sidebar"), "on the list");
      assert.equal(text(page, "[data-test=share-error-text]", note), "Open a conversation to share into it.");
      assert.match(note.textContent!, /^notes\.txt: /);
      page.unmount();
    } finally {
      happy.setViewport({ width: 1024, height: 768 });
    }
  });
});

describe("the transfers panel", () => {
  it("lists name, direction, progress, rate and status, and shows a refused action on its row", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const row = await uploadsInThePanel(page, ["one.bin", "two.bin", "three.bin"]);
    assert.deepEqual(
      [...page.root.querySelectorAll<HTMLElement>("[data-test=transfer-name]")].map((e) => e.textContent),
      ["three.bin", "two.bin", "one.bin"],
    );
    assert.equal(row("one.bin").dataset.direction, "upload");
    assert.match(text(page, "[data-test=transfer-status]", row("one.bin"))!, /^Uploading/);
    assert.match(text(page, "[data-test=transfer-bytes]", row("one.bin"))!, / of 19 MiB$/);
    assert.match(text(page, "[data-test=transfer-rate]", row("one.bin"))!, /MiB\/s$/);
    assert.equal(row("three.bin").dataset.status, "paused");
    assert.equal(page.find("[data-test=transfer-rate]", undefined, row("three.bin")), null);
    assert.equal(page.find("[data-test=transfers-running]")?.textContent, "2");

    await page.click(page.find("[data-test=transfer-resume]", undefined, row("three.bin"))!);
    assert.equal(
      text(page, "[data-test=transfer-action-error]", row("three.bin")),
      "Pause a running transfer or wait for it to finish",
    );
    assert.equal(page.find("[data-test=transfer-action-error]", undefined, row("one.bin")), null);

    await page.click(page.find("[data-test=transfer-pause]", undefined, row("one.bin"))!);
    await page.timer.advance(TRANSFERS_POLL_MS);
    assert.equal(row("one.bin").dataset.status, "paused");
    await page.click(page.find("[data-test=transfer-resume]", undefined, row("three.bin"))!);
    assert.equal(row("three.bin").dataset.status, "running");
    await page.click(page.find("[data-test=transfer-discard]", undefined, row("one.bin"))!);
    await page.click(page.find("[data-test=transfer-discard-confirm]", undefined, row("one.bin"))!);
    assert.equal(page.find("[data-test=transfer]", "one.bin"), null);

    page.fake.transfers.fail("two.bin", "The Pelnix server is temporarily unavailable. Try again later.");
    await page.timer.advance(TRANSFERS_POLL_MS);
    assert.equal(text(page, "[data-test=transfer-failure]", row("two.bin")), "The Pelnix server is temporarily unavailable. Try again later.");
    page.unmount();
  });
});

describe("attachments in the timeline and the files view", () => {
  it("a file card saves the file and follows its download to the end", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    page.fake.postFile("bob", direct, attachment("minutes.docx", 3_000_000));
    await page.timer.advance(1700);
    const card = page.find("[data-test=attachment-card]", "minutes.docx")!;
    assert.match(card.textContent!, /2\.9 MiB/);

    await page.click(page.find("[data-test=attachment-save]", undefined, card)!); // the dialog was cancelled
    assert.equal(page.find("[data-test=attachment-state]", undefined, card), null);
    page.fake.failNext("save_attachment", { expired: false, message: "That file already exists. Choose another filename." });
    await page.click(page.find("[data-test=attachment-save]", undefined, card)!);
    assert.equal(text(page, "[data-test=attachment-error]", card), "That file already exists. Choose another filename.");

    page.fake.transfers.step = 1_000_000;
    page.fake.transfers.saves.push("/home/alice/minutes.docx");
    await page.click(page.find("[data-test=attachment-save]", undefined, card)!);
    assert.equal(page.find("[data-test=attachment-error]", undefined, card), null);
    assert.match(text(page, "[data-test=attachment-state]", card)!, /Downloading \d+%/);
    await page.timer.advance(TRANSFERS_POLL_MS * 4);
    assert.match(text(page, "[data-test=attachment-state]", card)!, /Saved/);
    assert.match(page.find("[data-test=attachment-save]", undefined, card)!.textContent!, /Save again/);

    // The files view has the same card, in the same state.
    await act(() => page.app.openDialog({ kind: "files" }));
    await page.settle();
    const listed = page.find("[data-test=file-row]", "minutes.docx")!;
    assert.match(text(page, "[data-test=attachment-state]", listed)!, /Saved/);

    // Its transfer says where it went, and opens it or shows it in its folder.
    await act(() => page.app.openDialog({ kind: "transfers" }));
    await page.settle();
    const done = page.find("[data-test=transfer]", "minutes.docx")!;
    assert.equal(text(page, "[data-test=transfer-path]", done), "/home/alice/minutes.docx");
    await page.click(page.find("[data-test=transfer-open]", undefined, done)!);
    await page.click(page.find("[data-test=transfer-show]", undefined, done)!);
    assert.deepEqual(page.fake.transfers.openings, [
      { how: "open", path: "/home/alice/minutes.docx" },
      { how: "show", path: "/home/alice/minutes.docx" },
    ]);
    page.fake.failNext("open_download", { expired: false, message: "The saved file is no longer at /home/alice/minutes.docx" });
    await page.click(page.find("[data-test=transfer-open]", undefined, done)!);
    assert.equal(text(page, "[data-test=transfer-open-error]", done), "The saved file is no longer at /home/alice/minutes.docx");
    page.unmount();
  });

  it("a file name with bidirectional controls shows as saving proposes it, on its card and in the transfers", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    // Each would make the name read as another: "invoiceexe.pdf", "reportcod.exe" and so on.
    const names: [string, string][] = [
      ["invoice\u202efdp.exe", "invoicefdp.exe"],
      ["\u202bharmless\u202c\u2067.txt\u2069.sh", "harmless.txt.sh"],
      ["photo\u200f\u061c\u200e\u202d\u202a\u2066\u2068.jpg.exe", "photo.jpg.exe"],
    ];
    for (const [name] of names) page.fake.postFile("bob", direct, attachment(name, 2048));
    await page.timer.advance(1700);
    const shown = (inside: Element | null) =>
      [...(inside ?? page.root).querySelectorAll("[data-test=attachment-name]")].map((n) => [n.textContent, n.getAttribute("title")]);
    const expected = names.map(([, safe]) => [safe, safe]);
    assert.deepEqual(shown(page.find("[data-test=timeline]")), expected);
    const save = page.find("[data-test=attachment-save]")!;
    assert.equal(save.getAttribute("aria-label"), "Save \u2068invoicefdp.exe\u2069");

    page.fake.transfers.step = 1;
    page.fake.transfers.saves.push("/home/alice/invoicefdp.exe");
    await page.click(save);
    await act(() => page.app.openDialog({ kind: "transfers" }));
    await page.settle();
    assert.equal(text(page, "[data-test=transfer-name]"), "invoicefdp.exe");
    page.unmount();
  });
});

describe("profile pictures", () => {
  it("changing the avatar shows the back end's text on failure, and the new picture everywhere it is shown", async () => {
    const page = await mountPage({ saved: "alice" });
    const direct = await openDirect(page);
    page.fake.post("bob", direct, "hello there");
    await page.timer.advance(1700);
    await page.click(page.find("[data-test=account]")!);
    const input = page.find("[data-test=avatar-input]") as HTMLInputElement;
    const choose = async () => {
      Object.defineProperty(input, "files", {
        configurable: true,
        value: [{ name: "me.png", type: "image/png", arrayBuffer: async () => PNG.buffer }],
      });
      await dispatch(page, input, new window.Event("change", { bubbles: true }) as unknown as Event);
    };
    page.fake.failNext("set_profile_image", { expired: false, message: "This profile image could not fit in 2 MiB." });
    await choose();
    assert.equal(text(page, "[data-test=profile-error]"), "This profile image could not fit in 2 MiB.");
    await choose();
    assert.equal(page.find("[data-test=profile-error]"), null);
    assert.equal(text(page, "[data-test=picture-changed]"), "Avatar changed");
    await page.timer.advance(1700);
    const me = page.fake.byHandle("alice")!;
    const url = `profile_${me.user.id}_${me.avatar}`;
    const sources = [...page.root.querySelectorAll<HTMLImageElement>(".avatar img")].map((i) => i.getAttribute("src"));
    assert.ok(sources.filter((s) => s?.endsWith(url)).length >= 2, "in the profile sheet and the account bar");
    page.unmount();
  });
});

describe("signing out with a transfer running", () => {
  it("asks first, naming what runs, and signs out only when told to", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    page.fake.transfers.step = 1; // still under way when sign-out is asked for
    page.fake.transfers.picks.push({ name: "plan.pdf", size: 2048 });
    await page.click(page.find("[data-test=share-file]")!);
    await page.timer.advance(1000);
    await page.click(page.find("[data-test=settings]")!);
    await page.click(page.find("[data-test=sign-out]")!);
    assert.equal(text(page, "[data-test=sign-out-question]"), "Uploading “\u2068plan.pdf\u2069”. Signing out pauses it. Sign out anyway?");
    assert.equal(page.fake.callsOf("logout").length, 0);
    await page.click(page.find("[data-test=sign-out-cancel]")!);
    assert.equal(page.find("[data-test=sign-out-question]"), null);
    assert.equal(page.app.session.state.get().phase, "signed_in");
    await page.click(page.find("[data-test=sign-out]")!);
    await page.click(page.find("[data-test=sign-out]")!);
    assert.equal(page.fake.callsOf("logout").length, 1);
    assert.equal(page.app.session.state.get().phase, "signed_out");
    page.unmount();
  });
});

describe("a paste the shell could not bring", () => {
  it("says whether it was text or a picture", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const cases = [
      { payload: "The program that holds the clipboard does not answer. Copy the picture again and paste it.", shown: /^Pasted image: .*Copy the picture again/ },
      {
        payload: { message: "The program that holds the clipboard does not answer. Copy the text again and paste it.", text: true },
        shown: /^Pasted text: .*Copy the text again/,
      },
    ];
    for (const c of cases) {
      await act(() => page.fake.emit("paste-refused", c.payload));
      await page.settle();
      assert.match(text(page, "[data-test=share-error][data-about=paste]") ?? "", c.shown);
    }
    page.unmount();
  });
});

describe("what a drop met", () => {
  it("goes after a while, or with the next message sent", async () => {
    const page = await mountPage({ saved: "alice" });
    await openDirect(page);
    const refused = "Drop one file or folder at a time.";
    for (const goesWith of ["time", "a message"] as const) {
      await act(() => page.fake.emit("attachment-drop-error", refused));
      await page.settle();
      assert.match(text(page, "[data-test=share-error][data-about=drop]") ?? "", /one file or folder/, goesWith);
      if (goesWith === "time") {
        await page.timer.advance(DROP_PROBLEM_MS - 1);
        assert.ok(page.find("[data-test=share-error]"), "still there a moment before");
        await page.timer.advance(1);
      } else {
        await typeInto(page, page.find("[data-test=composer-input]") as HTMLTextAreaElement, "moving on");
        await page.click(page.find("[data-test=composer-send]")!);
      }
      assert.equal(page.find("[data-test=share-error]"), null, goesWith);
    }
    page.unmount();
  });
});
