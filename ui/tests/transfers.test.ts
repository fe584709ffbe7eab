// The transfer list and sharing, driven against the in-memory back end on a hand-moved clock:
// when the list is polled, how the rate is told, the order, the actions and their refusals, and
// the three ways of sharing with what each refusal is kept next to.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { FakeBackend } from "../harness/fake_backend";
import { createBridge } from "../src/bridge";
import { App } from "../src/state/app";
import { NO_CONVERSATION } from "../src/state/sharing";
import { RATE_WINDOW_MS, TRANSFERS_POLL_MS, rateOf } from "../src/state/transfers";
import type { Transfer } from "../src/transfers/records";
import { deferred, ManualTimer, settle } from "./support";

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]);

async function signedIn() {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
  const app = new App(createBridge(fake), timer);
  app.start();
  await settle();
  const direct = fake.roomWithTitle(null, "alice", "bob");
  app.openConversation(direct);
  await settle();
  return { timer, fake, app, direct };
}

const names = (app: App) => app.transfers.state.get().rows.map((r) => r.transfer.attachment.name);

describe("the transfer list", () => {
  it("polls every 450 ms after the previous poll finished, while signed in only", async () => {
    const timer = new ManualTimer();
    const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    const slow: FakeBackend = Object.create(fake);
    slow.invoke = (command, args) => {
      if (command !== "transfers") return fake.invoke(command, args);
      const d = deferred<unknown>();
      answers.push(d);
      return d.promise.then(() => fake.invoke(command, args));
    };
    const app = new App(createBridge(slow), timer);
    assert.equal(app.transfers.polling, false);
    app.start();
    await settle();
    assert.equal(app.transfers.polling, true);
    assert.equal(answers.length, 1);
    await timer.advance(5000); // still waiting for the first answer: nothing overlaps it
    assert.equal(answers.length, 1);
    answers[0]!.resolve(null);
    await timer.advance(TRANSFERS_POLL_MS - 1);
    assert.equal(answers.length, 1);
    await timer.advance(1);
    assert.equal(answers.length, 2);
    answers[1]!.resolve(null);
    await settle();

    await app.session.signOut();
    await settle();
    assert.equal(app.transfers.polling, false);
    await timer.advance(10 * TRANSFERS_POLL_MS);
    assert.equal(answers.length, 2);
    assert.deepEqual(app.transfers.state.get().rows, []);
    app.stop();
  });

  it("tells the rate from the bytes moved over the last few seconds, and only while running", async () => {
    const cases: { name: string; samples: { at: number; received: number }[]; rate: number | null }[] = [
      { name: "one reading", samples: [{ at: 0, received: 10 }], rate: null },
      { name: "no time between", samples: [{ at: 5, received: 0 }, { at: 5, received: 100 }], rate: null },
      { name: "steady", samples: [{ at: 0, received: 0 }, { at: 500, received: 500_000 }, { at: 1000, received: 1_000_000 }], rate: 1_000_000 },
      { name: "stalled", samples: [{ at: 0, received: 7 }, { at: 2000, received: 7 }], rate: 0 },
    ];
    for (const c of cases) assert.equal(rateOf(c.samples), c.rate, c.name);

    const { app, fake, timer } = await signedIn();
    fake.transfers.step = 100_000;
    fake.transfers.picks.push({ name: "big.bin", size: 10_000_000 });
    await app.sharing.pick("file");
    await timer.advance(TRANSFERS_POLL_MS * 2 + 10);
    const rate = () => app.transfers.state.get().rows[0]!.rate;
    // 100 000 bytes a poll, a poll every 450 ms (the fake answers at once).
    assert.ok(Math.abs(rate()! - 100_000 / (TRANSFERS_POLL_MS / 1000)) < 1, String(rate()));
    // A slower stretch shows within the window, not averaged over the whole transfer.
    fake.transfers.step = 10_000;
    await timer.advance(RATE_WINDOW_MS + TRANSFERS_POLL_MS * 2);
    assert.ok(Math.abs(rate()! - 10_000 / (TRANSFERS_POLL_MS / 1000)) < 1, String(rate()));
    const row = app.transfers.state.get().rows[0]!;
    await app.transfers.act(row.key, "pause");
    await timer.advance(TRANSFERS_POLL_MS);
    assert.equal(app.transfers.state.get().rows[0]!.transfer.status, "paused");
    assert.equal(rate(), null);
    // Polls that find nothing new leave the watchers of the list alone.
    let changes = 0;
    app.transfers.state.subscribe(() => changes++);
    await timer.advance(TRANSFERS_POLL_MS * 5);
    assert.equal(changes, 0);
    app.stop();
  });

  it("keeps the back end's order, shows a new share at once at the top, and reads the history when an upload finishes", async () => {
    const { app, fake, timer, direct } = await signedIn();
    fake.transfers.step = 1_000_000;
    fake.transfers.picks.push({ name: "first.txt", size: 10_000_000 }, { name: "second.txt", size: 1500 });
    await app.sharing.pick("file");
    await timer.advance(TRANSFERS_POLL_MS);
    // The share answers first; the list would show it only with the next poll.
    const blocked = deferred<void>();
    const realList = app.bridge.transfers.list;
    app.bridge.transfers.list = () => blocked.promise.then(() => realList());
    await app.sharing.pick("file");
    assert.deepEqual(names(app), ["second.txt", "first.txt"]);
    blocked.resolve();
    app.bridge.transfers.list = realList;
    await timer.advance(TRANSFERS_POLL_MS * 2);
    assert.deepEqual(names(app), ["second.txt", "first.txt"]);
    // The small one finished: its message is in the conversation without waiting for the sync poll.
    assert.equal(app.transfers.state.get().rows[0]!.transfer.status, "complete");
    await settle();
    assert.ok(app.timeline.state.get().messages.some((m) => m.attachment?.name === "second.txt"));
    assert.equal(app.timeline.state.get().conversationId, direct);
    app.stop();
  });

  it("keeps each action's refusal with its transfer until the next action on it", async () => {
    const { app, fake, timer } = await signedIn();
    fake.transfers.step = 1000;
    fake.transfers.picks.push({ name: "a", size: 1e7 }, { name: "b", size: 1e7 }, { name: "c", size: 1e7 });
    for (let i = 0; i < 3; i++) await app.sharing.pick("file");
    await timer.advance(TRANSFERS_POLL_MS);
    const row = (name: string) => app.transfers.state.get().rows.find((r) => r.transfer.attachment.name === name)!;
    assert.deepEqual(["a", "b", "c"].map((n) => row(n).transfer.status), ["running", "running", "paused"]);

    await app.transfers.act(row("c").key, "resume");
    assert.equal(row("c").error, "Pause a running transfer or wait for it to finish");
    assert.equal(row("a").error, null);
    await app.transfers.act(row("a").key, "discard");
    assert.equal(row("a").error, "Pause the transfer before discarding it");
    // The refusal stays through the polls.
    await timer.advance(TRANSFERS_POLL_MS * 3);
    assert.equal(row("c").error, "Pause a running transfer or wait for it to finish");

    await app.transfers.act(row("a").key, "pause");
    assert.equal(row("a").error, null);
    await app.transfers.act(row("c").key, "resume");
    assert.equal(row("c").error, null);
    assert.equal(row("c").transfer.status, "running");
    await app.transfers.act(row("a").key, "discard");
    assert.deepEqual(names(app), ["c", "b"]);
    await timer.advance(TRANSFERS_POLL_MS);
    assert.deepEqual(names(app), ["c", "b"]);
    app.stop();
  });

  it("a list that cannot be read keeps the last one and says why; an expired session signs out", async () => {
    const { app, fake, timer } = await signedIn();
    fake.transfers.picks.push({ name: "kept.txt", size: 1e7 });
    await app.sharing.pick("file");
    await timer.advance(TRANSFERS_POLL_MS);
    fake.failNext("transfers", { expired: false, message: "database is locked" });
    await timer.advance(TRANSFERS_POLL_MS);
    assert.equal(app.transfers.state.get().error, "database is locked");
    assert.deepEqual(names(app), ["kept.txt"]);
    await timer.advance(TRANSFERS_POLL_MS);
    assert.equal(app.transfers.state.get().error, null);

    fake.failNext("transfers", { expired: true, message: "Your session has expired. Sign in again." });
    await timer.advance(TRANSFERS_POLL_MS);
    await settle();
    assert.equal(app.session.state.get().phase, "signed_out");
    assert.equal(app.transfers.polling, false);
    app.stop();
  });
});

describe("sharing into the open conversation", () => {
  it("shares a picked file or folder, and a cancelled picker changes nothing", async () => {
    const { app, fake, direct } = await signedIn();
    assert.equal(await app.sharing.pick("file"), false); // nothing scripted: cancelled
    assert.equal(app.sharing.state.get().problem, null);
    assert.deepEqual(names(app), []);
    fake.transfers.picks.push({ name: "Photos", size: 5000 });
    assert.equal(await app.sharing.pick("folder"), true);
    assert.deepEqual(fake.callsOf("share").map((a) => a.source), [{ kind: "file" }, { kind: "folder" }]);
    assert.equal(fake.callsOf("share")[1]!.conversation, direct);
    assert.equal(app.transfers.state.get().rows[0]!.transfer.attachment.kind, "folder");
    assert.equal(app.sharing.state.get().shared?.name, "Photos");
    app.stop();
  });

  it("shares a dropped item with its ticket, and keeps each refusal with what caused it", async () => {
    const { app, fake } = await signedIn();
    const dropped = fake.transfers.drop({ name: "report.pdf", size: 1234 });
    fake.emit("attachment-drag", true);
    assert.equal(app.sharing.state.get().dragging, true);
    fake.emit("attachment-drop", dropped);
    await settle();
    assert.equal(app.sharing.state.get().dragging, false);
    assert.deepEqual(fake.callsOf("share").at(-1)!.source, { kind: "dropped", ticket: dropped.ticket });
    assert.deepEqual(names(app), ["report.pdf"]);

    // The same ticket again: the back end no longer holds the item.
    fake.emit("attachment-drop", dropped);
    await settle();
    assert.deepEqual(app.sharing.state.get().problem, { about: "drop", message: "Drop the item again to share it", name: "report.pdf" });

    fake.emit("attachment-drop-error", "Drop one file or folder at a time.");
    assert.deepEqual(app.sharing.state.get().problem, { about: "drop", message: "Drop one file or folder at a time." });

    fake.failNext("share", { expired: false, message: "Finish or discard a transfer first (8 pending maximum)" });
    await app.sharing.pick("folder");
    assert.deepEqual(app.sharing.state.get().problem, {
      about: "folder",
      message: "Finish or discard a transfer first (8 pending maximum)",
      name: undefined,
    });

    // Without an open conversation nothing is asked of the back end.
    app.closeConversation();
    const before = fake.callsOf("share").length;
    fake.emit("attachment-drop", fake.transfers.drop({ name: "late.txt", size: 1 }));
    await settle();
    assert.equal(fake.callsOf("share").length, before);
    assert.deepEqual(app.sharing.state.get().problem, { about: "drop", message: NO_CONVERSATION, name: "late.txt" });
    app.stop();
  });

  it("checks a pasted image before it can be sent, and sends it into the conversation it was pasted in", async () => {
    const { app, fake, direct } = await signedIn();
    await app.sharing.pasted(new Uint8Array([1, 2, 3]), "clip.png");
    assert.equal(app.sharing.state.get().paste, null);
    assert.deepEqual(app.sharing.state.get().problem, { about: "paste", message: "Paste a PNG, JPEG, GIF, WebP or BMP image", name: "clip.png" });
    assert.equal(fake.callsOf("paste_image").length, 0);

    await app.sharing.pasted(PNG, "");
    const paste = app.sharing.state.get().paste!;
    assert.equal(paste.type, "image/png");
    assert.equal(paste.name, "Pasted image");
    assert.equal(app.sharing.state.get().problem, null);

    fake.failNext("paste_image", { expired: false, message: "Finish or discard a transfer first (8 pending maximum)" });
    assert.equal(await app.sharing.sendPaste(), false);
    assert.ok(app.sharing.state.get().paste, "the image stays to try again");
    assert.equal(app.sharing.state.get().problem?.message, "Finish or discard a transfer first (8 pending maximum)");

    assert.equal(await app.sharing.sendPaste(), true);
    const call = fake.calls.filter((c) => c.command === "paste_image").at(-1)!;
    assert.deepEqual(call.args, { bytes: PNG.length, headers: { "pelnix-conversation": direct } });
    assert.equal(app.sharing.state.get().paste, null);
    assert.match(names(app)[0]!, /^Pasted image [0-9a-f]{8}\.png$/);
    app.stop();
  });

  it("drops a check's late answer once another image was pasted or the conversation changed", async () => {
    const { app, fake } = await signedIn();
    const answer = deferred<string>();
    const real = app.bridge.transfers.checkPastedImage;
    app.bridge.transfers.checkPastedImage = () => answer.promise;
    const first = app.sharing.pasted(PNG, "first.png");
    app.bridge.transfers.checkPastedImage = real;
    const second = PNG.slice();
    await app.sharing.pasted(second, "second.png");
    answer.resolve("image/gif");
    await first;
    assert.equal(app.sharing.state.get().paste?.bytes, second);
    assert.equal(app.sharing.state.get().paste?.type, "image/png");

    app.openConversation(fake.roomWithTitle("Weekend plans", "alice", "bob"));
    assert.equal(app.sharing.state.get().paste, null);
    app.stop();
  });
});

describe("saving an attachment", () => {
  it("follows the download in the list; a cancelled dialog starts nothing", async () => {
    const { app, fake, timer } = await signedIn();
    const group = fake.roomWithTitle("Weekend plans", "alice", "bob");
    app.openConversation(group);
    await settle();
    const map = app.timeline.state.get().messages.find((m) => m.attachment?.name === "trail-map.pdf")!.attachment!;
    assert.equal(await app.bridge.transfers.save(map.id), null);
    fake.transfers.saves.push("/home/alice/trail-map.pdf");
    const started = (await app.bridge.transfers.save(map.id)) as Transfer;
    app.transfers.add(started);
    assert.equal(app.transfers.download(map.id)?.transfer.status, "running");
    await timer.advance(TRANSFERS_POLL_MS * 3);
    assert.equal(app.transfers.download(map.id)?.transfer.status, "complete");
    assert.equal(app.transfers.download(map.id)?.transfer.sharer?.handle, "alice");
    app.stop();
  });
});
