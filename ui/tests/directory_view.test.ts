import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { EMPTY_DIRECTORY, type Conversation, type Directory } from "../src/records";
import { conversationTitle } from "../src/format/names";
import { conversationAvatar, filterConversations, pendingRows } from "../src/state/directory_view";

const ME = { id: "a0000000-0000-4000-8000-000000000000", handle: "alice" };
const BOB = { id: "b0000000-0000-4000-8000-000000000000", handle: "bob" };
const CAROL = { id: "c0000000-0000-4000-8000-000000000000", handle: "carol" };

function conv(id: string, change: Partial<Conversation>): Conversation {
  return {
    id,
    title: null,
    members: [ME, BOB],
    activity_at: 0,
    preview: null,
    preview_seq: null,
    latest_seq: 0,
    unread: 0,
    read_through: 0,
    ...change,
  };
}

const directory: Directory = {
  ...EMPTY_DIRECTORY,
  remarks: { [BOB.id]: "Bobby", [CAROL.id]: "   " },
  avatars: { [BOB.id]: "f0000000-0000-4000-8000-000000000000" },
};

describe("conversation titles and pictures", () => {
  it("names a direct conversation after the other member's remark, else handle", () => {
    assert.equal(conversationTitle(conv("1", {}), directory, ME.id), "Bobby");
    assert.equal(conversationTitle(conv("2", { members: [CAROL, ME] }), directory, ME.id), "carol");
    assert.equal(conversationTitle(conv("3", { title: "Weekend" }), directory, ME.id), "Weekend");
    assert.equal(conversationTitle(conv("4", { title: "" }), directory, ME.id), "Untitled group");
  });

  it("takes a direct conversation's picture from the other member, a group's from nobody", () => {
    assert.deepEqual(conversationAvatar(conv("1", {}), directory, ME.id), {
      name: "Bobby",
      userId: BOB.id,
      imageId: "f0000000-0000-4000-8000-000000000000",
    });
    assert.deepEqual(conversationAvatar(conv("3", { title: "G", members: [ME, BOB] }), directory, ME.id), { name: "G" });
  });
});

describe("the conversation list", () => {
  const list = [
    conv("x", { activity_at: 10, preview: "lunch?" }),
    conv("y", { activity_at: 30, title: "Trail", members: [ME, BOB, CAROL] }),
    conv("z", { activity_at: 30, members: [ME, CAROL], preview: "see you" }),
  ];

  it("puts the newest activity first, equal times in a stable order", () => {
    assert.deepEqual(filterConversations(list, directory, ME.id, "").map((c) => c.id), ["y", "z", "x"]);
  });

  it("filters by title or preview, ignoring case", () => {
    assert.deepEqual(filterConversations(list, directory, ME.id, "  TRAIL ").map((c) => c.id), ["y"]);
    assert.deepEqual(filterConversations(list, directory, ME.id, "Lunch").map((c) => c.id), ["x"]);
    assert.deepEqual(filterConversations(list, directory, ME.id, "bobby").map((c) => c.id), ["x"]);
  });

  it("shows incoming contact requests before sent ones", () => {
    const rows = pendingRows(
      [
        { user: CAROL, incoming: false, request_id: null, greeting: "" },
        { user: BOB, incoming: true, request_id: "r", greeting: "hi" },
      ],
      directory,
      "",
    );
    assert.deepEqual(rows.map((r) => r.user.handle), ["bob", "carol"]);
  });
});
