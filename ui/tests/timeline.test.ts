import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createBridge, type Failure } from "../src/bridge";
import type { Channel } from "../src/channel";
import type { Message, Page } from "../src/records";
import { canRecall, RECALL_WINDOW_MS, TimelineController } from "../src/state/timeline";
import { deferred, settle } from "./support";

const BOB = { id: "b0000000-0000-4000-8000-000000000000", handle: "bob" };
const ME = { id: "a0000000-0000-4000-8000-000000000000", handle: "alice" };

function msg(seq: number, conversation = "A", sender = BOB): Message {
  return { seq, conversation_id: conversation, sender, created_at: seq * 1000, text: `m${seq}`, attachment: null, recalled: false };
}

/** A channel whose answers the test releases one by one. */
function scripted() {
  const waiting: { command: string; args: Record<string, unknown>; answer: (v: unknown) => void; fail: (r: unknown) => void }[] = [];
  const channel: Channel = {
    invoke: (command, args) => {
      const d = deferred<unknown>();
      waiting.push({ command, args, answer: d.resolve, fail: d.reject });
      return d.promise;
    },
    invokeRaw: async () => null,
    listen: () => () => {},
  };
  return { channel, waiting };
}

function controller(channel: Channel) {
  const failures: Failure[] = [];
  const events: string[] = [];
  const timeline = new TimelineController(createBridge(channel), {
    lastSeq: () => 7,
    failed: (f) => failures.push(f),
    hidden: () => events.push("hidden"),
    recalled: () => events.push("recalled"),
  });
  return { timeline, failures, events };
}

describe("TimelineController", () => {
  it("drops a page that answers after another conversation was opened", async () => {
    const { channel, waiting } = scripted();
    const { timeline } = controller(channel);
    timeline.open("A");
    timeline.open("B");
    const [forA, forB] = waiting;
    forB!.answer({ items: [msg(5, "B")], has_more: false } satisfies Page);
    await settle();
    forA!.answer({ items: [msg(3, "A")], has_more: false } satisfies Page);
    await settle();
    const s = timeline.state.get();
    assert.equal(s.conversationId, "B");
    assert.deepEqual(s.messages.map((m) => m.seq), [5]);
    assert.equal(s.loadedAtSeq, 7);
  });

  it("reads again once after a refresh asked for while one runs", async () => {
    const { channel, waiting } = scripted();
    const { timeline } = controller(channel);
    timeline.open("A");
    void timeline.refresh();
    void timeline.refresh();
    assert.equal(waiting.length, 1);
    waiting[0]!.answer({ items: [msg(1)], has_more: false });
    await settle();
    assert.equal(waiting.length, 2);
    waiting[1]!.answer({ items: [msg(2), msg(1)], has_more: false });
    await settle();
    assert.equal(waiting.length, 2);
    assert.deepEqual(timeline.state.get().messages.map((m) => m.seq), [1, 2]);
  });

  it("asks for a quoted message outside the pages once, and shows a failed lookup as unavailable", async () => {
    const { channel, waiting } = scripted();
    const { timeline, failures } = controller(channel);
    timeline.open("A");
    waiting[0]!.answer({ items: [msg(10)], has_more: true });
    await settle();
    assert.equal(timeline.quoted(10)?.seq, 10, "a quote inside the pages needs no lookup");
    assert.equal(timeline.quoted(4), undefined);
    assert.equal(timeline.quoted(4), undefined);
    assert.equal(timeline.quoted(2), undefined);
    const lookups = waiting.slice(1);
    assert.deepEqual(lookups.map((w) => [w.command, w.args]), [
      ["quoted_message", { conversation: "A", seq: 4 }],
      ["quoted_message", { conversation: "A", seq: 2 }],
    ]);
    lookups[0]!.answer(msg(4));
    lookups[1]!.fail({ expired: false, message: "database is locked" });
    await settle();
    assert.equal(timeline.quoted(4)?.seq, 4);
    assert.equal(timeline.quoted(2), null);
    assert.deepEqual(failures.map((f) => f.message), ["database is locked"]);
    assert.equal(waiting.length, 3);
  });

  it("takes a hidden message out at once and tells the directory to follow", async () => {
    const { channel, waiting } = scripted();
    const { timeline, events } = controller(channel);
    timeline.open("A");
    waiting[0]!.answer({ items: [msg(3), msg(2)], has_more: false });
    await settle();
    const hiding = timeline.hide(3);
    waiting[1]!.answer(null);
    assert.equal(await hiding, true);
    assert.deepEqual(timeline.state.get().messages.map((m) => m.seq), [2]);
    assert.equal(timeline.quoted(3), null, "quotes of a hidden message show it as unavailable");
    assert.deepEqual(events, ["hidden"]);
  });
});

describe("revealing a message", () => {
  // Pages newest first: [9, 8], then [6, 5] (7 is hidden), then [4].
  const pages: Record<string, Page> = {
    newest: { items: [msg(9), msg(8)], has_more: true },
    "8": { items: [msg(6), msg(5)], has_more: true },
    "5": { items: [msg(4)], has_more: false },
  };
  let answered = 0;
  async function answerAll(waiting: ReturnType<typeof scripted>["waiting"]) {
    answered = 0;
    for (;;) {
      await settle();
      const next = waiting.shift();
      if (!next) return;
      answered += 1;
      next.answer(pages[next.args.before === undefined ? "newest" : String(next.args.before)]);
    }
  }

  const cases: { seq: number; found: boolean; reads: number }[] = [
    { seq: 9, found: true, reads: 1 },
    { seq: 4, found: true, reads: 3 },
    { seq: 7, found: false, reads: 2 },
    { seq: 2, found: false, reads: 3 },
  ];
  for (const c of cases) {
    it(`message ${c.seq}: ${c.found ? "read up to and marked" : "not there, nothing marked"}`, async () => {
      const { channel, waiting } = scripted();
      const { timeline } = controller(channel);
      timeline.open("A");
      const shown = timeline.reveal(c.seq);
      await answerAll(waiting);
      assert.equal(await shown, c.found);
      assert.equal(timeline.state.get().highlight, c.found ? c.seq : null);
      assert.equal(answered, c.reads, "pages read");
    });
  }
});

describe("canRecall", () => {
  const now = 1_000_000_000;
  const own = { ...msg(1, "A", ME), created_at: now - RECALL_WINDOW_MS + 1 };
  it("offers recall of one's own messages for five minutes", () => {
    assert.equal(canRecall(own, ME.id, now, new Set()), true);
    assert.equal(canRecall({ ...own, created_at: now - RECALL_WINDOW_MS }, ME.id, now, new Set()), false);
    assert.equal(canRecall(own, BOB.id, now, new Set()), false);
    assert.equal(canRecall(own, ME.id, now, new Set([1])), false);
    assert.equal(canRecall({ ...own, recalled: true }, ME.id, now, new Set()), false);
  });
});
