import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { Message, Page } from "../src/records";
import { olderCursor, withNewestPage, withOlderPage, type Loaded } from "../src/state/pages";

const U = { id: "00000000-0000-4000-8000-000000000002", handle: "bob" };

function msg(seq: number, createdAt = seq * 1000, text = `m${seq}`): Message {
  return { seq, conversation_id: "c", sender: U, created_at: createdAt, text, attachment: null, recalled: false };
}

/** A page as the history answers: newest first. */
function page(seqs: number[], hasMore: boolean): Page {
  return { items: seqs.map((s) => msg(s)).reverse(), has_more: hasMore };
}

const seqs = (l: Loaded) => l.messages.map((m) => m.seq);

describe("timeline pages", () => {
  it("keeps messages oldest first, breaking equal times by seq", () => {
    const loaded = withNewestPage({ messages: [], hasMore: false }, { items: [msg(5, 100), msg(3, 100), msg(9, 50)], has_more: false });
    assert.deepEqual(seqs(loaded), [9, 3, 5]);
  });

  it("pages back from the oldest loaded message and ends when nothing more is older", () => {
    let loaded = withNewestPage({ messages: [], hasMore: false }, page([61, 62, 63], true));
    assert.equal(olderCursor(loaded), 61);
    loaded = withOlderPage(loaded, page([59, 60], false));
    assert.deepEqual(seqs(loaded), [59, 60, 61, 62, 63]);
    assert.equal(loaded.hasMore, false);
  });

  it("a fresh newest page adds new messages and keeps older pages", () => {
    const loaded: Loaded = { messages: [msg(1), msg(2), msg(3), msg(4)], hasMore: true };
    const next = withNewestPage(loaded, page([3, 4, 5], true));
    assert.deepEqual(seqs(next), [1, 2, 3, 4, 5]);
    assert.equal(next.hasMore, true);
  });

  it("a fresh page replaces what it covers (a recall rewrote the text, a message was hidden)", () => {
    const loaded: Loaded = { messages: [msg(1), msg(2), msg(3), msg(4)], hasMore: false };
    const fresh: Page = { items: [msg(5), { ...msg(4), text: null, recalled: true }, msg(2)], has_more: true };
    const next = withNewestPage(loaded, fresh);
    assert.deepEqual(seqs(next), [1, 2, 4, 5]);
    assert.equal(next.messages[2]!.recalled, true);
    assert.equal(next.hasMore, false);
  });

  it("a fresh page keeps the loaded records it reads as they were, so that their views are not drawn again", () => {
    const loaded: Loaded = { messages: [msg(1), msg(2), msg(3), msg(4)], hasMore: true };
    const same = withNewestPage(loaded, page([2, 3, 4], true));
    assert.equal(same.messages, loaded.messages, "nothing new: the same list");
    const changed = withNewestPage(loaded, { items: [msg(5), { ...msg(4), recalled: true }, msg(3)], has_more: true });
    assert.deepEqual(seqs(changed), [1, 2, 3, 4, 5]);
    assert.equal(changed.messages[2], loaded.messages[2], "an unchanged record stays the same object");
    assert.notEqual(changed.messages[3], loaded.messages[3], "a changed one is the new reading");
    assert.equal(changed.messages[3]!.recalled, true);
  });

  it("a fresh page that leaves a gap starts over rather than show a hole", () => {
    const loaded: Loaded = { messages: [msg(1), msg(2)], hasMore: false };
    const next = withNewestPage(loaded, page([100, 101], true));
    assert.deepEqual(seqs(next), [100, 101]);
    assert.equal(next.hasMore, true);
  });

  it("a complete fresh page is the whole conversation", () => {
    const loaded: Loaded = { messages: [msg(1), msg(2), msg(3)], hasMore: false };
    assert.deepEqual(seqs(withNewestPage(loaded, page([1, 3], false))), [1, 3]);
    assert.deepEqual(seqs(withNewestPage(loaded, page([], false))), []);
  });
});
