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
  /** A channel over a history of `count` messages (seq 1 oldest … count newest) of which those
   *  in `hidden` are not shown, answering as the back end's pages do. */
  function history(count: number, hidden: ReadonlySet<number> = new Set()) {
    const reads: Record<string, unknown>[] = [];
    const visible = (seq: number) => seq >= 1 && seq <= count && !hidden.has(seq);
    const page = (from: number, step: number): Page => {
      const items: Message[] = [];
      let seq = from;
      for (; items.length < 60 && seq >= 1 && seq <= count; seq += step) if (visible(seq)) items.push(msg(seq));
      let more = false;
      for (; seq >= 1 && seq <= count && !more; seq += step) more = visible(seq);
      return { items, has_more: more };
    };
    const channel: Channel = {
      invoke: async (command, args) => {
        reads.push({ command, ...args });
        if (command === "quoted_message") return visible(args.seq as number) ? msg(args.seq as number) : null;
        if (args.after !== undefined) return page((args.after as number) + 1, 1);
        return page(args.before === undefined ? count : (args.before as number) - 1, -1);
      },
      invokeRaw: async () => null,
      listen: () => () => {},
    };
    return { channel, reads };
  }

  const cases: { name: string; seq: number; found: boolean }[] = [
    { name: "on the newest page", seq: 99_990, found: true },
    { name: "just past the newest page", seq: 99_930, found: true },
    { name: "5,000 back", seq: 95_000, found: true },
    { name: "the first message of all", seq: 1, found: true },
    { name: "a hidden message", seq: 50_000, found: false },
    { name: "a message not in the history", seq: 200_000, found: false },
  ];
  for (const c of cases) {
    it(`${c.name}: read in a bounded number of reads, ${c.found ? "and marked" : "nothing marked"}`, async () => {
      const { channel, reads } = history(100_000, new Set([50_000]));
      const { timeline } = controller(channel);
      timeline.open("A");
      await settle();
      const shown = await timeline.reveal(c.seq);
      assert.equal(shown, c.found);
      const s = timeline.state.get();
      assert.equal(s.highlight, c.found ? c.seq : null);
      assert.ok(reads.length <= 5, `${reads.length} reads`);
      assert.ok(s.messages.length <= 600);
      if (c.found) assert.ok(s.messages.some((m) => m.seq === c.seq));
      const seqs = s.messages.map((m) => m.seq);
      assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b), "oldest first, no message twice");
      assert.equal(new Set(seqs).size, seqs.length);
    });
  }

  it("from far back reads newer pages on the way back, letting go of the far end, and meets the newest", async () => {
    const { channel } = history(2_000);
    const { timeline } = controller(channel);
    timeline.open("A");
    await settle();
    assert.equal(await timeline.reveal(100), true);
    let s = timeline.state.get();
    assert.equal(s.hasNewer, true);
    assert.deepEqual([s.messages[0]?.seq, s.messages.at(-1)?.seq], [40, 160]);
    // A poll's newest page is not laid over a run far back.
    await timeline.refresh();
    assert.equal(timeline.state.get().messages.at(-1)?.seq, 160);
    for (let i = 0; i < 40 && timeline.state.get().hasNewer; i++) await timeline.loadNewer();
    s = timeline.state.get();
    assert.equal(s.hasNewer, false);
    assert.equal(s.messages.at(-1)?.seq, 2_000);
    assert.equal(s.messages.length, 600, "the oldest let go");
    assert.equal(s.hasMore, true);
    assert.equal(s.loadedAtSeq, 7, "back at the newest, the polls count again");
    const seqs = s.messages.map((m) => m.seq);
    assert.deepEqual(seqs, Array.from({ length: 600 }, (_, i) => 1_401 + i), "no gap, no message twice");
  });

  it("scrolling far up lets go of the newest, and latest() reads them again", async () => {
    const { channel } = history(2_000);
    const { timeline } = controller(channel);
    timeline.open("A");
    await settle();
    for (let i = 0; i < 12; i++) await timeline.loadOlder();
    let s = timeline.state.get();
    assert.equal(s.messages.length, 600);
    assert.equal(s.hasNewer, true);
    assert.equal(s.loadedAtSeq, -1, "what is shown no longer holds the newest");
    assert.equal(s.messages[0]?.seq, 2_000 - 13 * 60 + 1);
    await timeline.latest();
    s = timeline.state.get();
    assert.equal(s.hasNewer, false);
    assert.deepEqual([s.messages[0]?.seq, s.messages.at(-1)?.seq], [1_941, 2_000]);
  });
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
