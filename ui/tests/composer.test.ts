import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createBridge } from "../src/bridge";
import type { Channel } from "../src/channel";
import type { Message } from "../src/records";
import { checkDraft, Composer, MESSAGE_LIMIT_BYTES } from "../src/state/composer";

describe("checkDraft", () => {
  it("trims and measures in UTF-8 bytes", () => {
    assert.deepEqual(checkDraft("  \n hi there \t"), { ok: true, text: "hi there" });
    assert.deepEqual(checkDraft(" \n\t "), { ok: false, reason: "empty" });
    assert.deepEqual(checkDraft("a".repeat(MESSAGE_LIMIT_BYTES)), { ok: true, text: "a".repeat(MESSAGE_LIMIT_BYTES) });
    assert.deepEqual(checkDraft("a".repeat(MESSAGE_LIMIT_BYTES + 1)), { ok: false, reason: "too_long" });
    // 2731 three-byte characters are 8193 bytes, though only 2731 UTF-16 units.
    assert.deepEqual(checkDraft("€".repeat(2731)), { ok: false, reason: "too_long" });
    assert.equal(checkDraft("€".repeat(2730)).ok, true);
  });
});

describe("Composer", () => {
  function setup() {
    const sent: { conversation: string; message: Record<string, unknown> }[] = [];
    let fail: unknown = null;
    const channel: Channel = {
      invoke: async (command, args) => {
        assert.equal(command, "send_message");
        sent.push(args as (typeof sent)[number]);
        if (fail) {
          const reason = fail;
          fail = null;
          throw reason;
        }
        return null;
      },
      invokeRaw: async () => null,
      listen: () => () => {},
    };
    let n = 0;
    const events: string[] = [];
    const composer = new Composer(
      createBridge(channel),
      { sent: () => events.push("sent"), failed: (f) => events.push(`failed:${f.message}`) },
      () => `nonce-${++n}`,
    );
    return { composer, sent, events, failNext: (r: unknown) => (fail = r) };
  }

  const quoted: Message = {
    seq: 41,
    conversation_id: "c1",
    sender: { id: "u", handle: "bob" },
    created_at: 0,
    text: "q",
    attachment: null,
    recalled: false,
  };

  it("retries a failed message with its nonce and makes a new one after a success", async () => {
    const { composer, sent, failNext } = setup();
    composer.switchTo("c1");
    composer.setText("hello");
    failNext({ expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." });
    assert.equal(await composer.send(), false);
    assert.equal(composer.state.get().error, "The Pelnix server is temporarily unavailable. Try again later.");
    assert.equal(composer.state.get().draft.text, "hello", "a failed send keeps the draft");
    assert.equal(await composer.send(), true);
    composer.setText("hello");
    await composer.send();
    assert.deepEqual(
      sent.map((s) => s.message.nonce),
      ["nonce-1", "nonce-1", "nonce-2"],
    );
  });

  it("a failed message that is then edited goes as a new message", async () => {
    const { composer, sent, failNext } = setup();
    composer.switchTo("c1");
    composer.setText("helo");
    failNext({ expired: false, message: "x" });
    await composer.send();
    composer.setText("hello");
    await composer.send();
    assert.deepEqual(sent.map((s) => s.message.nonce), ["nonce-1", "nonce-2"]);
  });

  it("sends reply_to only when quoting and clears the draft after sending", async () => {
    const { composer, sent, events } = setup();
    composer.switchTo("c1");
    composer.setText("plain");
    await composer.send();
    composer.setText("answer");
    composer.quote(quoted);
    await composer.send();
    assert.deepEqual(sent[0]!.message, { nonce: "nonce-1", text: "plain" });
    assert.ok(!("reply_to" in sent[0]!.message));
    assert.deepEqual(sent[1], { conversation: "c1", message: { nonce: "nonce-2", text: "answer", reply_to: 41 } });
    assert.deepEqual(composer.state.get().draft, { text: "", replyTo: null });
    assert.deepEqual(events, ["sent", "sent"]);
  });

  it("keeps a draft per conversation and sends nothing empty or too long", async () => {
    const { composer, sent } = setup();
    composer.switchTo("c1");
    composer.setText("for c1");
    composer.switchTo("c2");
    assert.equal(composer.state.get().draft.text, "");
    composer.setText("   ");
    assert.equal(await composer.send(), false);
    composer.setText("x".repeat(9000));
    assert.equal(await composer.send(), false);
    assert.equal(composer.state.get().error, "Messages can be up to 8192 bytes.");
    composer.switchTo("c1");
    assert.equal(composer.state.get().draft.text, "for c1");
    assert.equal(sent.length, 0);
  });
});

describe("Composer with a pasted image", () => {
  function setup(refuse: Record<string, unknown> = {}) {
    const raw: { command: string; bytes: number[]; headers: Record<string, string> }[] = [];
    const channel: Channel = {
      invoke: async () => null,
      invokeRaw: async (command, body, headers) => {
        raw.push({ command, bytes: Array.from(body), headers });
        const refusal = refuse[command];
        if (refusal) throw refusal;
        return command === "check_pasted_image" ? "image/png" : { status: "running" };
      },
      listen: () => () => {},
    };
    const events: string[] = [];
    const composer = new Composer(createBridge(channel), {
      sent: () => events.push("sent"),
      failed: (f) => events.push(`failed:${f.message}`),
    });
    return { composer, raw, events };
  }
  const image = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);

  it("checks the image, then sends it into the open conversation", async () => {
    const { composer, raw, events } = setup();
    composer.switchTo("c1");
    composer.setText("kept");
    await composer.paste(image);
    assert.deepEqual(composer.state.get().pasted, { bytes: image, type: "image/png" });
    assert.equal(await composer.sendPasted(), true);
    assert.deepEqual(raw, [
      { command: "check_pasted_image", bytes: [0x89, 0x50, 0x4e, 0x47], headers: {} },
      { command: "paste_image", bytes: [0x89, 0x50, 0x4e, 0x47], headers: { "pelnix-conversation": "c1" } },
    ]);
    assert.equal(composer.state.get().pasted, null);
    assert.equal(composer.state.get().draft.text, "kept", "the text waits for its own send");
    assert.deepEqual(events, ["sent"]);
  });

  it("shows why an image is refused and keeps nothing to send", async () => {
    const { composer, raw } = setup({
      check_pasted_image: { expired: false, message: "This image is damaged or could not be decoded." },
    });
    composer.switchTo("c1");
    await composer.paste(image);
    assert.equal(composer.state.get().pasted, null);
    assert.equal(composer.state.get().error, "This image is damaged or could not be decoded.");
    assert.equal(await composer.sendPasted(), false);
    assert.equal(raw.length, 1);
  });

  it("keeps the image for another try when sending fails, and forgets it in another conversation", async () => {
    const { composer, events } = setup({
      paste_image: { expired: false, message: "Finish or discard a transfer first (8 pending maximum)" },
    });
    composer.switchTo("c1");
    await composer.paste(image);
    assert.equal(await composer.sendPasted(), false);
    assert.equal(composer.state.get().error, "Finish or discard a transfer first (8 pending maximum)");
    assert.notEqual(composer.state.get().pasted, null);
    assert.deepEqual(events, ["failed:Finish or discard a transfer first (8 pending maximum)"]);
    composer.switchTo("c2");
    assert.equal(composer.state.get().pasted, null);
  });
});
