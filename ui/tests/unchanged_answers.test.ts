// The polls against answers that did not change: such an answer leaves the stores (and so the
// views) alone, and every answer that did change still shows, whatever changed in it.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { FakeBackend } from "../harness/fake_backend";
import { createBridge } from "../src/bridge";
import { App } from "../src/state/app";
import { SYNC_INTERVAL_MS } from "../src/state/chat";
import { PRIVATE_LIST_MS } from "../src/state/private_rooms";
import { RATE_WINDOW_MS, TRANSFERS_POLL_MS } from "../src/state/transfers";
import type { SyncAnswer } from "../src/records";
import type { Store } from "../src/state/store";
import { ManualTimer, settle } from "./support";

/** Signed in as alice; the service's clock runs `ahead.ms` ahead of ours. */
async function signedIn() {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
  const ahead = { ms: 0 };
  const channel: FakeBackend = Object.create(fake);
  /** Each `sync` call's arguments and answer, in order. */
  const syncs: { args: Record<string, unknown>; answer: SyncAnswer }[] = [];
  channel.invoke = async (command, args) => {
    const answer = await fake.invoke(command, args);
    if (command !== "sync") return answer;
    const timed = { ...(answer as SyncAnswer), server_now: timer.now() + ahead.ms };
    syncs.push({ args, answer: timed });
    return timed;
  };
  const app = new App(createBridge(channel), timer);
  app.start();
  await settle();
  return { timer, fake, app, ahead, syncs };
}

/** How often a store told its watchers that it changed. */
function watch<T>(store: Store<T>): () => number {
  let told = 0;
  store.subscribe(() => told++);
  return () => {
    const n = told;
    told = 0;
    return n;
  };
}

describe("unchanged answers", () => {
  it("a sync pass that brings nothing new leaves the views alone; every change still shows", async () => {
    const { app, fake, timer, ahead } = await signedIn();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    app.openConversation(direct);
    await timer.advance(SYNC_INTERVAL_MS);
    const told = watch(app.chat.state);
    const chat = () => app.chat.state.get();
    const conversation = (id: string) => chat().directory.conversations.find((c) => c.id === id);
    let mine = 0;
    const cases: { name: string; change: () => void; shows: () => boolean }[] = [
      { name: "a new conversation", change: () => void app.bridge.createConversation({ kind: "group", title: "Team", contact_ids: [fake.byHandle("bob")!.user.id] }),
        shows: () => chat().directory.conversations.some((c) => c.title === "Team") },
      { name: "a message", change: () => void (mine = fake.post("alice", direct, "hello").seq),
        shows: () => chat().lastSeq === mine && conversation(direct)?.preview_seq === mine },
      { name: "a recall", change: () => void app.timeline.recall(mine), shows: () => chat().recalled.has(mine) },
      { name: "a message from the other side", change: () => void fake.post("bob", direct, "and you?"),
        shows: () => chat().lastSeq > mine && conversation(direct)?.preview_seq === chat().lastSeq },
    ];
    for (const c of cases) {
      // Nothing new: the clock still follows the service's, the stores stay as they are.
      ahead.ms += 5000;
      await timer.advance(3 * SYNC_INTERVAL_MS);
      assert.equal(told(), 0, `${c.name}: passes before it`);
      assert.equal(app.serverNow(), timer.now() + ahead.ms, `${c.name}: the clock`);
      c.change();
      await timer.advance(SYNC_INTERVAL_MS);
      assert.ok(c.shows(), `${c.name} shows after one pass`);
      assert.ok(told() > 0, `${c.name}: the views were told`);
    }
  });

  it("each pass sends back the revision the page holds, so an unchanged answer leaves the directory out", async () => {
    const { app, fake, timer, syncs } = await signedIn();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    await timer.advance(3 * SYNC_INTERVAL_MS);
    const first = syncs[0]!;
    assert.equal(first.args.revision, undefined, "the first pass holds nothing");
    assert.ok(first.answer.directory);
    for (const later of syncs.slice(1)) {
      assert.equal(later.args.revision, first.answer.revision);
      assert.equal(later.answer.directory, null);
    }
    const told = watch(app.chat.state);
    const held = app.chat.state.get();

    // A message arrives: a new revision, applied whole, and sent back from then on.
    fake.post("bob", direct, "news");
    syncs.length = 0;
    await timer.advance(2 * SYNC_INTERVAL_MS);
    const [changed, after] = syncs;
    assert.ok(changed!.answer.directory && changed!.answer.revision !== first.answer.revision);
    assert.equal(after!.args.revision, changed!.answer.revision);
    assert.equal(told(), 1);
    assert.notEqual(app.chat.state.get().directory, held.directory);
    assert.equal(app.chat.state.get().lastSeq, changed!.answer.last_seq);

    // The directory read again (after hiding a message) may differ from the pass's: the next
    // pass asks for the whole answer.
    await app.chat.reloadDirectory();
    syncs.length = 0;
    await timer.advance(SYNC_INTERVAL_MS);
    assert.equal(syncs[0]!.args.revision, undefined);
    assert.ok(syncs[0]!.answer.directory);
  });

  it("an answer without the directory that brings new sequence numbers keeps the directory", async () => {
    const { app, timer, syncs } = await signedIn();
    await timer.advance(SYNC_INTERVAL_MS);
    const held = app.chat.state.get();
    const bridge = app.bridge;
    const syncText = bridge.syncText;
    const last = syncs.at(-1)!.answer;
    bridge.syncText = async () => JSON.stringify({ ...last, directory: null, recalled: null, last_seq: held.lastSeq + 5 });
    const told = watch(app.chat.state);
    await timer.advance(SYNC_INTERVAL_MS);
    bridge.syncText = syncText;
    const now = app.chat.state.get();
    assert.equal(told(), 1);
    assert.equal(now.directory, held.directory);
    assert.equal(now.recalled, held.recalled);
    assert.equal(now.lastSeq, held.lastSeq + 5);
  });

  it("the day labels are drawn again when the day changes, with nothing else new", async () => {
    const { app, timer, ahead } = await signedIn();
    await timer.advance(SYNC_INTERVAL_MS);
    const told = watch(app.chat.state);
    // The service's clock jumps to just past the next midnight.
    const midnight = new Date(app.serverNow());
    midnight.setHours(24, 0, 1, 0);
    ahead.ms = midnight.getTime() - timer.now() - SYNC_INTERVAL_MS;
    await timer.advance(SYNC_INTERVAL_MS);
    assert.equal(told(), 1);
    await timer.advance(3 * SYNC_INTERVAL_MS);
    assert.equal(told(), 0);
  });

  it("the transfer list is applied only when a transfer changed, and a running one's rate still moves", async () => {
    const { app, fake, timer } = await signedIn();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    const told = watch(app.transfers.state);
    fake.transfers.upload(direct, { name: "a.bin", size: 1024 * 1024 });
    await timer.advance(TRANSFERS_POLL_MS);
    assert.ok(told() > 0, "a new transfer");
    const row = () => app.transfers.state.get().rows[0]!;
    await timer.advance(TRANSFERS_POLL_MS);
    assert.ok(row().rate! > 0);
    // Stalled: the list reads the same, but the rate falls to nothing over its window.
    fake.transfers.step = 0;
    await timer.advance(RATE_WINDOW_MS + 2 * TRANSFERS_POLL_MS);
    assert.equal(row().rate, 0);
    fake.transfers.step = 1024 * 1024;
    await timer.advance(TRANSFERS_POLL_MS);
    assert.equal(row().transfer.status, "complete");
    told();
    await timer.advance(10 * TRANSFERS_POLL_MS);
    assert.equal(told(), 0, "a list that stays the same");
    fake.transfers.upload(direct, { name: "b.bin", size: 2 * 1024 * 1024 });
    await timer.advance(TRANSFERS_POLL_MS);
    assert.ok(told() > 0);
    assert.deepEqual(app.transfers.state.get().rows.map((r) => r.transfer.attachment.name), ["b.bin", "a.bin"]);
  });

  it("the private rooms are applied only when the list changed", async () => {
    const { app, fake, timer } = await signedIn();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    const told = watch(app.privateRooms.state);
    await timer.advance(10 * PRIVATE_LIST_MS);
    assert.equal(told(), 0);
    const room = fake.private.invite("bob", direct, ["alice"]);
    await timer.advance(PRIVATE_LIST_MS);
    assert.ok(told() > 0);
    assert.equal(app.privateRooms.room(room)?.phase, "invited");
    await timer.advance(10 * PRIVATE_LIST_MS);
    assert.equal(told(), 0);
    fake.private.setPhase(room, "ended");
    await timer.advance(PRIVATE_LIST_MS);
    assert.equal(app.privateRooms.room(room)?.phase, "ended");
  });
});
