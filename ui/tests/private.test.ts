// Private rooms driven against the in-memory back end on a hand-moved clock: when each of the
// three private polls runs, what the room view asks for and keeps when its connection is
// replaced, and the QR code drawn by the page read back from its pixels.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { FakeBackend } from "../harness/fake_backend";
import { createBridge } from "../src/bridge";
import { codeText, encodeQr, parseCode, readQrPixels } from "../src/private/qr";
import type { PrivateCode } from "../src/private/records";
import { App } from "../src/state/app";
import { PRIVATE_NEARBY_MS } from "../src/state/nearby";
import { HOST_TEXT_LOST, mergeMessages, PRIVATE_LIST_MS, PRIVATE_VIEW_MS } from "../src/state/private_rooms";
import { deferred, ManualTimer, settle } from "./support";

/** A signed-in page whose answers to `command` wait until the test releases them. */
async function held(command: string) {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
  const answers: ReturnType<typeof deferred<void>>[] = [];
  const slow: FakeBackend = Object.create(fake);
  slow.invoke = (name, args) => {
    if (name !== command) return fake.invoke(name, args);
    const d = deferred<void>();
    answers.push(d);
    return d.promise.then(() => fake.invoke(name, args));
  };
  const app = new App(createBridge(slow), timer);
  app.start();
  await settle();
  return { timer, fake, app, answers };
}

async function signedIn() {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
  const app = new App(createBridge(fake), timer);
  app.start();
  await settle();
  return { timer, fake, app };
}

describe("private polls", () => {
  const polls: {
    command: string;
    interval: number;
    /** Makes the poll run; before this it must not. */
    begin(app: App, fake: FakeBackend): Promise<void>;
    end(app: App): Promise<void>;
  }[] = [
    {
      command: "private_list",
      interval: PRIVATE_LIST_MS,
      begin: async () => {},
      end: (app) => app.session.signOut(),
    },
    {
      command: "private_view",
      interval: PRIVATE_VIEW_MS,
      begin: async (app, fake) => {
        const direct = fake.roomWithTitle(null, "alice", "bob");
        app.openConversation(direct);
        await app.startPrivateRoom(direct, false);
      },
      end: async (app) => app.privateRoom.close(),
    },
    {
      command: "private_nearby",
      interval: PRIVATE_NEARBY_MS,
      begin: async (app) => app.nearby.show(),
      end: async (app) => app.nearby.hide(),
    },
  ];
  for (const p of polls) {
    it(`${p.command} runs every ${p.interval} ms after the previous one finished, only while wanted`, async () => {
      const { app, fake, timer, answers } = await held(p.command);
      if (p.command !== "private_list") {
        await timer.advance(5 * p.interval);
        assert.equal(answers.length, 0, "not asked before it is wanted");
      }
      await p.begin(app, fake);
      await settle();
      assert.equal(answers.length, 1);
      await timer.advance(10 * p.interval); // the first answer is still on its way: nothing overlaps it
      assert.equal(answers.length, 1);
      answers[0]!.resolve();
      await timer.advance(p.interval - 1);
      assert.equal(answers.length, 1);
      await timer.advance(1);
      assert.equal(answers.length, 2);
      answers[1]!.resolve();
      await settle();
      await p.end(app);
      for (const a of answers) a.resolve();
      await timer.advance(10 * p.interval);
      assert.equal(answers.length, 2, "not asked once it is no longer wanted");
      app.stop();
    });
  }
});

describe("the open room", () => {
  it("asks for what came after the last message held, and starts again at 0 when the connection is replaced", async () => {
    const { app, fake, timer } = await signedIn();
    const id = fake.private.invite("bob", fake.roomWithTitle(null, "alice", "bob"));
    await app.privateRooms.respond(id, true);
    await settle();
    assert.equal(app.privateRoom.state.get().id, id, "the acceptance event opens the room");
    await timer.advance(1000);
    fake.private.say(id, "bob", "one");
    fake.private.say(id, "bob", "two");
    await timer.advance(PRIVATE_VIEW_MS);
    const texts = () => app.privateRoom.state.get().messages.map((m) => m.text);
    assert.deepEqual(texts(), ["one", "two"]);

    // The new connection's first three messages: the page's position 2 would skip two of them.
    fake.private.reconnect(id);
    for (const text of ["fresh one", "fresh two", "fresh three"]) fake.private.say(id, "bob", text);
    const before = fake.callsOf("private_view").length;
    await timer.advance(PRIVATE_VIEW_MS);
    const afters = fake.callsOf("private_view").slice(before).map((a) => a.after);
    assert.deepEqual(afters.slice(0, 2), [2, 0]);
    assert.deepEqual(texts(), ["fresh one", "fresh two", "fresh three"]);
    await timer.advance(PRIVATE_VIEW_MS);
    assert.equal(fake.callsOf("private_view").at(-1)!.after, 3);
    app.stop();
  });

  it("keeps a guest's text in view until the host passes it back, and with the room's failure when it never will", async () => {
    const cases: { name: string; lose: boolean; then(fake: FakeBackend, id: string): void; failure: string | null }[] = [
      { name: "passed back", lose: false, then: () => {}, failure: null },
      { name: "on a dead link, still connected", lose: true, then: () => {}, failure: null },
      { name: "on a dead link found lost", lose: true, then: (fake, id) => fake.private.setPhase(id, "failed"), failure: "The connection to the host's device failed." },
      { name: "on a dead link replaced", lose: true, then: (fake, id) => void fake.private.reconnect(id), failure: "The connection to the host's device failed." },
      { name: "on a dead link, then the room ended", lose: true, then: (fake, id) => fake.private.setPhase(id, "ended"), failure: "The room has ended." },
    ];
    for (const c of cases) {
      const { app, fake, timer } = await signedIn();
      const id = fake.private.invite("bob", fake.roomWithTitle(null, "alice", "bob"));
      await app.privateRooms.respond(id, true);
      await timer.advance(5000);
      assert.equal(app.privateRoom.state.get().summary?.phase, "connected", c.name);
      if (c.lose) fake.private.loseLink(id);
      app.privateRoom.setDraft("are you there?");
      assert.equal(await app.privateRoom.send(), true, c.name);
      c.then(fake, id);
      await timer.advance(3 * PRIVATE_VIEW_MS);
      const s = app.privateRoom.state.get();
      assert.equal(s.draft, "", c.name);
      const own = s.messages.filter((m) => m.text === "are you there?").length;
      const unsent = s.unsent.map((u) => ({ text: u.text, failure: u.failure }));
      assert.deepEqual({ own, unsent }, c.lose ? { own: 0, unsent: [{ text: "are you there?", failure: c.failure }] } : { own: 1, unsent: [] }, c.name);
      app.stop();
    }
  });

  it("keeps a host's text in view until a guest's device confirms it, and says so when none will", async () => {
    const cases: { name: string; lose: boolean; then(fake: FakeBackend, id: string): void; failure: string | null }[] = [
      { name: "confirmed", lose: false, then: () => {}, failure: null },
      { name: "on a dead link, not yet found", lose: true, then: () => {}, failure: null },
      { name: "on a dead link found lost", lose: true, then: (fake, id) => fake.private.loseGuest(id), failure: HOST_TEXT_LOST },
    ];
    for (const c of cases) {
      const { app, fake, timer } = await signedIn();
      const id = await app.startPrivateRoom(fake.roomWithTitle(null, "alice", "bob"), false);
      fake.private.join(id, "bob");
      await timer.advance(PRIVATE_VIEW_MS);
      if (c.lose) fake.private.loseLink(id);
      app.privateRoom.setDraft("anyone?");
      assert.equal(await app.privateRoom.send(), true, c.name);
      assert.deepEqual(app.privateRoom.state.get().unsent, [{ text: "anyone?", failure: null }], `${c.name}: at once`);
      c.then(fake, id);
      await timer.advance(3 * PRIVATE_VIEW_MS);
      const s = app.privateRoom.state.get();
      const own = s.messages.filter((m) => m.text === "anyone?").length;
      assert.deepEqual({ own, unsent: s.unsent }, c.lose ? { own: 0, unsent: [{ text: "anyone?", failure: c.failure }] } : { own: 1, unsent: [] }, c.name);
      app.stop();
    }
  });

  it("marks where the room no longer had messages, and a rejoin that may have missed some", async () => {
    const { app, fake, timer } = await signedIn();
    const id = fake.private.invite("bob", fake.roomWithTitle(null, "alice", "bob"));
    await app.privateRooms.respond(id, true);
    await timer.advance(5000);
    fake.private.say(id, "bob", "one");
    await timer.advance(PRIVATE_VIEW_MS);
    const s = () => app.privateRoom.state.get();
    assert.deepEqual({ gaps: s().gaps, rejoined: s().rejoined }, { gaps: [], rejoined: false });
    // A stalled link: the room kept only the last of what was said meanwhile.
    fake.private.skip(id, 95);
    fake.private.say(id, "bob", "late");
    await timer.advance(PRIVATE_VIEW_MS);
    assert.deepEqual(s().messages.map((m) => m.seq), [1, 97]);
    assert.deepEqual(s().gaps, [97]);
    fake.private.say(id, "bob", "next");
    await timer.advance(PRIVATE_VIEW_MS);
    assert.deepEqual(s().gaps, [97], "no gap where none was");
    fake.private.reconnect(id);
    fake.private.say(id, "bob", "again");
    await timer.advance(3 * PRIVATE_VIEW_MS);
    assert.deepEqual({ texts: s().messages.map((m) => m.text), gaps: s().gaps, rejoined: s().rejoined }, { texts: ["again"], gaps: [], rejoined: true });
    app.stop();
  });

  it("keeps the messages in their order without repeats, whatever order they come in", () => {
    const m = (seq: number) => ({ seq, sender: { id: "a", handle: "a" }, text: String(seq), created_at: seq });
    const cases: { held: number[]; incoming: number[]; out: number[] }[] = [
      { held: [], incoming: [2, 1, 3], out: [1, 2, 3] },
      { held: [1, 2], incoming: [2, 3, 3, 4], out: [1, 2, 3, 4] },
      { held: [1, 2, 3], incoming: [1, 2], out: [1, 2, 3] },
    ];
    for (const c of cases) {
      assert.deepEqual(mergeMessages(c.held.map(m), c.incoming.map(m)).map((x) => x.seq), c.out, JSON.stringify(c));
    }
  });

  it("starts a room for the conversation's other members, or one for QR guests only", async () => {
    const { app, fake } = await signedIn();
    const group = fake.roomWithTitle("Weekend plans", "alice", "bob", "carol");
    app.openConversation(group);
    const named = await app.startPrivateRoom(group, false);
    const ids = (...handles: string[]) => handles.map((h) => fake.byHandle(h)!.user.id);
    assert.deepEqual(fake.callsOf("private_start")[0], { conversation: group, invited: ids("bob", "carol"), open: false });
    assert.equal(app.timeline.state.get().conversationId, null, "the room takes the conversation's place");
    assert.equal(app.privateRoom.state.get().id, named);
    await app.privateRoom.end();
    assert.equal(app.privateRoom.state.get().id, null);
    await app.startPrivateRoom(group, true);
    assert.deepEqual(fake.callsOf("private_start")[1], { conversation: null, invited: [], open: true });
    app.stop();
  });
});

/** The symbol as a screenshot would hold it: `scale` pixels a module, a quiet zone, RGBA. */
function rasterize(text: string, scale: number, invert: boolean) {
  const { size, dark } = encodeQr(text);
  const margin = 4;
  const side = (size + 2 * margin) * scale;
  const pixels = new Uint8ClampedArray(side * side * 4);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const mx = Math.floor(x / scale) - margin;
      const my = Math.floor(y / scale) - margin;
      const on = mx >= 0 && my >= 0 && mx < size && my < size && dark[my]![mx]!;
      const value = on !== invert ? 0 : 255;
      pixels.set([value, value, value, 255], (y * side + x) * 4);
    }
  }
  return { pixels, side };
}

describe("QR codes", () => {
  const code: PrivateCode = {
    room: "6a1f6c8e-2b0d-4f55-9a51-3c3b8a1d2e40",
    host: "0e7b1a52-77c4-4a8e-b1f0-1b7d6c2f9a11",
    addresses: ["10.254.253.2:41000", "192.168.1.20:41000", "[fe80::1]:41000"],
    secret: "c3d2e1f0-0a1b-4c2d-8e3f-405162738495",
    expires_at: 1_700_000_600_000,
  };
  for (const c of [
    { name: "dark on light", scale: 4, invert: false },
    { name: "light on dark", scale: 3, invert: true },
  ]) {
    it(`reads back the code the page draws (${c.name})`, () => {
      const { pixels, side } = rasterize(codeText(code), c.scale, c.invert);
      const read = readQrPixels(pixels, side, side);
      assert.notEqual(read, null);
      assert.deepEqual(parseCode(read!), code);
    });
  }

  it("finds nothing in a picture without a symbol", () => {
    const blank = new Uint8ClampedArray(64 * 64 * 4).fill(255);
    assert.equal(readQrPixels(blank, 64, 64), null);
  });

  it("takes only the shape of a room's code as one", () => {
    const good = codeText(code);
    const cases: [string, string, boolean][] = [
      ["the code", good, true],
      ["with spaces around", `  ${good}\n`, true],
      ["not JSON", "pelnix room please", false],
      ["an array", "[1,2]", false],
      ["no secret", JSON.stringify({ ...code, secret: undefined }), false],
      ["a room that is no id", JSON.stringify({ ...code, room: "room-1" }), false],
      ["an address that is no text", JSON.stringify({ ...code, addresses: [41000] }), false],
      ["an expiry that is text", JSON.stringify({ ...code, expires_at: "soon" }), false],
    ];
    for (const [name, text, ok] of cases) assert.equal(parseCode(text) !== null, ok, name);
  });
});
