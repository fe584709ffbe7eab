import assert from "node:assert/strict";
import { describe, it } from "node:test";
import type { Conversation, Message } from "../src/records";
import { decideReadUpdate, type ReadInputs } from "../src/state/receipts";

const ME = { id: "00000000-0000-4000-8000-000000000001", handle: "alice" };
const BOB = { id: "00000000-0000-4000-8000-000000000002", handle: "bob" };

function msg(seq: number, sender = BOB, extra: Partial<Message> = {}): Message {
  return { seq, conversation_id: "c", sender, created_at: seq * 1000, text: `m${seq}`, attachment: null, recalled: false, ...extra };
}

function inputs(change: Partial<ReadInputs> = {}, conversation: Partial<Conversation> = {}): ReadInputs {
  const messages = change.messages ?? [msg(1, ME), msg(2)];
  const last = messages[messages.length - 1]!;
  return {
    conversation: {
      id: "c",
      title: null,
      members: [ME, BOB],
      activity_at: 0,
      preview: "x",
      preview_seq: last.seq,
      latest_seq: last.seq,
      unread: 1,
      read_through: 0,
      ...conversation,
    },
    messages,
    selfId: ME.id,
    recalled: new Set(),
    loadedCurrent: true,
    atEnd: true,
    newestOnScreen: true,
    attentive: true,
    receiptsEnabled: true,
    connected: true,
    reportedThrough: 0,
    reportedViewed: null,
    receipt: null,
    ...change,
  };
}

describe("what read_update reports", () => {
  const cases: [string, ReadInputs, ReturnType<typeof decideReadUpdate>][] = [
    ["read through the latest and view the incoming newest", inputs(), { through: 2, sent: [], viewed: 2 }],
    ["scrolled away: neither read nor viewed", inputs({ atEnd: false }), null],
    ["window not attentive: nothing", inputs({ attentive: false }), null],
    ["list older than the latest sync: viewed only", inputs({ loadedCurrent: false }), { sent: [], viewed: 2 }],
    ["already read through the service's mark", inputs({}, { read_through: 2 }), { sent: [], viewed: 2 }],
    ["already reported by this page", inputs({ reportedThrough: 2, reportedViewed: 2 }), null],
    ["latest message not loaded here", inputs({}, { latest_seq: 9, preview_seq: 2 }), { sent: [], viewed: 2 }],
    ["newest not on screen", inputs({ newestOnScreen: false, reportedThrough: 2 }), null],
    ["own newest: watch its receipt even when scrolled away", inputs({ messages: [msg(1), msg(2, ME)], atEnd: false }), { sent: [2] }],
    [
      "own newest already read: nothing to watch",
      inputs({ messages: [msg(1), msg(2, ME)], receipt: { seq: 2, status: "read" }, reportedThrough: 2 }),
      null,
    ],
    [
      "own newest delivered: keep watching",
      inputs({ messages: [msg(1), msg(2, ME)], receipt: { seq: 2, status: "delivered" }, reportedThrough: 2 }),
      { sent: [2] },
    ],
    ["receipts off: only the read mark", inputs({ receiptsEnabled: false }), { through: 2, sent: [] }],
    ["reconnecting: only the read mark", inputs({ connected: false }), { through: 2, sent: [] }],
    ["a group has no receipts", inputs({}, { title: "G" }), { through: 2, sent: [] }],
    ["newest is not the preview message", inputs({}, { preview_seq: 1 }), { through: 2, sent: [] }],
    ["newest was recalled", inputs({ recalled: new Set([2]) }), { through: 2, sent: [] }],
    ["newest is an AI reply", inputs({ messages: [msg(1), msg(2, ME, { ai_provider: "grok" })] }), { through: 2, sent: [] }],
  ];
  for (const [name, input, expected] of cases) {
    it(name, () => assert.deepEqual(decideReadUpdate(input), expected));
  }
});
