import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createBridge } from "../src/bridge";
import type { Channel } from "../src/channel";
import type { Message } from "../src/records";
import { checkDraft, Composer, MESSAGE_LIMIT_BYTES } from "../src/state/composer";
import { Outbox, placeOutgoing, type Outgoing } from "../src/state/outbox";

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
    const answers: ((reason?: unknown) => void)[] = [];
    let hold = false;
    const channel: Channel = {
      invoke: async (command, args) => {
        assert.equal(command, "send_message");
        sent.push(args as (typeof sent)[number]);
        if (hold) await new Promise((resolve, reject) => answers.push((r) => (r === undefined ? resolve(null) : reject(r))));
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
    const outbox = new Outbox();
    const composer = new Composer(
      createBridge(channel),
      outbox,
      { lastSeq: () => 0, now: () => 1000, sent: () => events.push("sent"), failed: (f) => events.push(`failed:${f.message}`) },
      () => `nonce-${++n}`,
    );
    const shown = () => outbox.state.get().map((o) => [o.message.text, o.state, o.error]);
    return { composer, outbox, sent, events, shown, answers, failNext: (r: unknown) => (fail = r), holdAnswers: () => (hold = true) };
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
  const unavailable = { expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." };

  it("a sent text leaves the box at once, and what is typed meanwhile no outcome touches", async () => {
    for (const outcome of ["sent", "failed"] as const) {
      const { composer, shown, answers, holdAnswers } = setup();
      holdAnswers();
      composer.switchTo("c1");
      composer.setText("first");
      const sending = composer.send();
      assert.equal(composer.state.get().draft.text, "", outcome);
      assert.deepEqual(shown(), [["first", "sending", null]], outcome);
      composer.setText("typed while it was sent");
      answers.shift()!(outcome === "sent" ? undefined : unavailable);
      assert.equal(await sending, outcome === "sent", outcome);
      assert.equal(composer.state.get().draft.text, "typed while it was sent", outcome);
      assert.deepEqual(shown(), [["first", outcome, outcome === "sent" ? null : unavailable.message]], outcome);
    }
  });

  it("a second Enter or click while a send is under way sends nothing more", async () => {
    const { composer, sent, holdAnswers, answers } = setup();
    holdAnswers();
    composer.switchTo("c1");
    composer.setText("once");
    const sends = [composer.send(), composer.send(), composer.send()];
    answers.forEach((answer) => answer());
    assert.deepEqual(await Promise.all(sends), [true, false, false]);
    assert.equal(sent.length, 1);
  });

  it("retries a failed message with its nonce, deletes one, and makes a new nonce for a new message", async () => {
    const { composer, sent, shown, failNext } = setup();
    composer.switchTo("c1");
    composer.setText("hello");
    failNext(unavailable);
    assert.equal(await composer.send(), false);
    assert.deepEqual(shown(), [["hello", "failed", unavailable.message]]);
    assert.equal(await composer.retry("nonce-1"), true);
    assert.deepEqual(shown(), [["hello", "sent", null]]);
    composer.setText("hello");
    failNext(unavailable);
    await composer.send();
    composer.discard("nonce-2");
    assert.deepEqual(shown(), [["hello", "sent", null]]);
    assert.equal(await composer.retry("nonce-2"), false, "a deleted message is not sent again");
    assert.deepEqual(
      sent.map((s) => s.message.nonce),
      ["nonce-1", "nonce-1", "nonce-2"],
    );
  });

  it("sends reply_to only when quoting", async () => {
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

describe("placeOutgoing", () => {
  const message = (seq: number, created_at: number): Message => ({
    seq,
    conversation_id: "c1",
    sender: { id: "u", handle: "bob" },
    created_at,
    text: `m${seq}`,
    attachment: null,
    recalled: false,
  });
  const outgoing = (text: string, at: number): Outgoing => ({
    conversationId: "c1",
    message: { nonce: text, text },
    replyTo: null,
    after: 0,
    state: "failed",
    at,
    error: null,
  });

  it("puts each after the last message written no later, or at the end", () => {
    const messages = [message(1, 100), message(2, 200), message(3, 300)];
    const cases: { at: number; follows: number | "end" }[] = [
      { at: 250, follows: 2 },
      { at: 200, follows: 2 },
      { at: 350, follows: "end" },
      { at: 50, follows: "end" },
    ];
    for (const c of cases) {
      const placed = placeOutgoing(messages, [outgoing("x", c.at)]);
      const where = placed.end.length === 1 ? "end" : [...placed.after.keys()][0];
      assert.equal(where, c.follows, `written at ${c.at}`);
    }
    assert.deepEqual(placeOutgoing([], [outgoing("x", 1)]).end.length, 1);
  });
});
