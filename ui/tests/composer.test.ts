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
      { lastSeq: () => 0, sent: () => events.push("sent"), failed: (f) => events.push(`failed:${f.message}`) },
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
