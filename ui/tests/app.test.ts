// The page's state driven against the in-memory back end: sign-in, the polls and their
// outcomes, and the end of a session.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { FakeBackend } from "../harness/fake_backend";
import { createBridge } from "../src/bridge";
import type { Uuid } from "../src/records";
import { App } from "../src/state/app";
import { deferred, ManualTimer, settle } from "./support";

function setup(options: { saved?: string } = {}) {
  const timer = new ManualTimer();
  const fake = new FakeBackend({ now: () => timer.now(), savedHandle: options.saved });
  const app = new App(createBridge(fake), timer);
  return { timer, fake, app };
}

function commands(fake: FakeBackend): string[] {
  return fake.calls.map((c) => c.command);
}

describe("start and sign-in", () => {
  it("restores a saved sign-in at start, then reads the directory once and syncs", async () => {
    const { app, fake } = setup({ saved: "alice" });
    app.start();
    await settle();
    assert.equal(app.session.state.get().phase, "signed_in");
    assert.equal(app.session.state.get().account?.handle, "alice");
    // The transfer list and the private rooms have polls of their own beside the chat's, and the
    // unread count goes to the desktop as it changes; what an earlier page left is asked for once
    // the directory is there.
    const own = new Set(["transfers", "private_list", "show_unread"]);
    assert.deepEqual(commands(fake).filter((c) => !own.has(c)), ["preferences", "restore_session", "directory", "sync", "kept_outcomes", "unsent_messages", "kept_open_conversation"]);
    assert.ok(commands(fake).includes("transfers"));
    assert.ok(commands(fake).includes("private_list"));
    assert.deepEqual(fake.callsOf("restore_session")[0], {
      accountId: fake.byHandle("alice")!.user.id,
      server: "https://chat.pelnix.example",
    });
  });

  it("a page that starts over while signed in goes back to the running session", async () => {
    const { app, fake, timer } = setup();
    app.start();
    await settle();
    await app.session.signIn("https://chat.pelnix.example", "alice", "pelnix-alice", false);
    // The page is loaded again: a new page on the same back end.
    const again = new App(createBridge(fake), timer);
    const before = fake.calls.length;
    again.start();
    await settle();
    assert.equal(again.session.state.get().phase, "signed_in");
    assert.equal(again.session.state.get().account?.handle, "alice");
    assert.equal(again.session.state.get().error, null);
    const made = fake.calls.slice(before).map((c) => c.command);
    assert.ok(!made.includes("restore_session") && !made.includes("login"), made.join(", "));
    assert.ok(made.includes("directory"));
  });

  it("a page that starts over while a sign-in is finishing goes to that session, not to its refusal", async () => {
    const { app, fake } = setup({ saved: "alice" });
    app.start();
    // The window's earlier page signs in while this one reads the preferences: the restore that
    // follows is refused, since a client is installed by then.
    await fake.invoke("login", { server: "https://chat.pelnix.example", handle: "alice", password: "pelnix-alice", register: false });
    await settle();
    assert.equal(fake.callsOf("restore_session").length, 1);
    assert.equal(app.session.state.get().phase, "signed_in");
    assert.equal(app.session.state.get().account?.handle, "alice");
    assert.equal(app.session.state.get().error, null);
  });

  it("an expired restore forgets the saved account and shows the back end's text", async () => {
    const { app, fake } = setup({ saved: "alice" });
    fake.failNext("restore_session", {
      expired: true,
      message: "The saved sign-in has expired or is no longer valid. Enter your password to sign in.",
    });
    app.start();
    await settle();
    const s = app.session.state.get();
    assert.equal(s.phase, "signed_out");
    assert.equal(s.saved, null);
    assert.equal(s.error, "The saved sign-in has expired or is no longer valid. Enter your password to sign in.");
  });

  it("a restore that fails otherwise keeps the card to try again", async () => {
    const { app, fake } = setup({ saved: "alice" });
    fake.failNext("restore_session", { expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." });
    app.start();
    await settle();
    assert.equal(app.session.state.get().saved?.user.handle, "alice");
    await app.session.restore();
    assert.equal(app.session.state.get().phase, "signed_in");
  });

  it("a failed sign-in shows the text as it came, and a notice of a good one is kept", async () => {
    const { app, fake } = setup();
    app.start();
    await settle();
    assert.equal(app.session.state.get().phase, "signed_out");
    await app.session.signIn("https://chat.pelnix.example", "alice", "wrong", false);
    assert.equal(app.session.state.get().error, "Wrong handle or password");
    assert.equal(app.session.state.get().phase, "signed_out");
    fake.failNext("login", "invalid args `register` for command `login`: expected a boolean");
    await app.session.signIn("https://chat.pelnix.example", "alice", "pelnix-alice", false);
    assert.equal(app.session.state.get().error, "invalid args `register` for command `login`: expected a boolean");
    await app.session.signIn("https://chat.pelnix.example", "alice", "pelnix-alice", false);
    assert.equal(app.session.state.get().phase, "signed_in");
    assert.equal(app.session.state.get().error, null);
  });
});

describe("polls", () => {
  it("syncs every 1700 ms after the previous pass, and at once after a send", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const syncs = () => fake.callsOf("sync").length;
    assert.equal(syncs(), 1);
    await timer.advance(1699);
    assert.equal(syncs(), 1);
    await timer.advance(1);
    assert.equal(syncs(), 2);
    const direct = fake.roomWithTitle(null, "alice", "bob");
    app.openConversation(direct);
    app.composer.setText("  hello  ");
    await app.composer.send();
    await settle();
    assert.equal(syncs(), 3);
    assert.equal((fake.callsOf("send_message")[0]!.message as { text: string }).text, "hello");
    assert.equal(fake.callsOf("directory").length, 1);
  });

  it("re-reads the open conversation when the history grows, and only then", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    app.openConversation(direct);
    await settle();
    const reads = () => fake.callsOf("messages").length;
    const before = reads();
    await timer.advance(1700);
    assert.equal(reads(), before);
    fake.post("bob", direct, "new one");
    await timer.advance(1700);
    assert.equal(reads(), before + 1);
    const t = app.timeline.state.get();
    assert.equal(t.messages[t.messages.length - 1]!.text, "new one");
    assert.equal(t.loadedAtSeq, app.chat.state.get().lastSeq);
  });

  it("a recall shows through the recalled set without a re-read", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    const mine = fake.post("alice", direct, "oops");
    await timer.advance(1700);
    app.openConversation(direct);
    await settle();
    assert.equal(await app.timeline.recall(mine.seq), true);
    await settle();
    assert.ok(app.chat.state.get().recalled.has(mine.seq));
  });

  it("a failed pass marks the connection as reconnecting until one succeeds", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    fake.failNext("sync", { expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." });
    await timer.advance(1700);
    assert.equal(app.chat.state.get().reconnecting, true);
    assert.equal(app.session.state.get().phase, "signed_in");
    await timer.advance(1700);
    assert.equal(app.chat.state.get().reconnecting, false);
  });

  it("a send error stays through failed passes and one already running, and goes with the next good pass", async () => {
    const timer = new ManualTimer();
    const fake = new FakeBackend({ now: () => timer.now(), savedHandle: "alice" });
    let held: ReturnType<typeof deferred<void>> | null = null;
    const channel = Object.create(fake) as FakeBackend;
    channel.invoke = (command, args) =>
      command === "sync" && held ? held.promise.then(() => fake.invoke(command, args)) : fake.invoke(command, args);
    const app = new App(createBridge(channel), timer);
    app.start();
    await settle();
    app.openConversation(fake.roomWithTitle(null, "alice", "bob"));
    await settle();
    const unreachable = "Could not reach the Pelnix server. Check your connection and that the server is online.";
    const error = () => app.outbox.state.get()[0]?.error;

    held = deferred<void>();
    await timer.advance(1700); // a pass starts and waits for the service
    app.composer.setText("hello");
    fake.failNext("send_message", { expired: false, message: unreachable });
    await app.composer.send();
    const running = held;
    held = null;
    running.resolve();
    await settle();
    assert.equal(error(), unreachable, "the pass that started before the failure tells nothing");

    fake.failNext("sync", { expired: false, message: unreachable });
    await timer.advance(1700);
    assert.equal(error(), unreachable);
    await timer.advance(1700);
    assert.equal(error(), null);
    assert.deepEqual(
      app.outbox.state.get().map((o) => [o.message.text, o.state]),
      [["hello", "failed"]],
      "the message stays, not sent, to be sent again",
    );
  });

  it("a send error the service gave stays; one of a lost connection stays to be read", async () => {
    const unreachable = "Could not reach the Pelnix server. Check your connection and that the server is online.";
    const cases = [
      { name: "a refusal", failure: "The service rejected the request (400).", syncFails: false },
      { name: "an unavailable service", failure: "The Pelnix server is temporarily unavailable. Try again later.", syncFails: false },
      { name: "a lost connection", failure: unreachable, syncFails: true },
    ];
    for (const c of cases) {
      const { app, fake, timer } = setup({ saved: "alice" });
      app.start();
      await settle();
      app.openConversation(fake.roomWithTitle(null, "alice", "bob"));
      await settle();
      const error = () => app.outbox.state.get()[0]?.error;
      // Sent a moment before the next pass starts.
      await timer.advance(1699);
      app.composer.setText("hello");
      fake.failNext("send_message", { expired: false, message: c.failure });
      if (c.syncFails) fake.failNext("sync", { expired: false, message: unreachable });
      await app.composer.send();
      await timer.advance(1 + 1700);
      assert.equal(app.chat.state.get().reconnecting, false, c.name);
      assert.equal(error(), c.failure, `${c.name}: still there after the next good pass`);
      if (c.syncFails) {
        await timer.advance(1700);
        assert.equal(error(), null, `${c.name}: gone once it was shown long enough and the service answers`);
      } else {
        await timer.advance(20 * 1700);
        assert.equal(error(), c.failure, `${c.name}: through passes that all succeeded`);
      }
      app.composer.setText("the next message");
      assert.equal(app.outbox.state.get()[0]?.state, "failed", `${c.name}: the next draft leaves it as it is`);
      app.stop();
    }
  });

  it("failed sends in two conversations keep their own nonce and error until each settles", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const a = fake.roomWithTitle(null, "alice", "bob");
    const b = fake.roomWithTitle("Weekend plans", "alice", "bob");
    const slow = { expired: false, message: "The Pelnix server took too long to respond. Try again in a moment." };
    const unsent = (conversation: Uuid) =>
      app.outbox.state.get().filter((o) => o.conversationId === conversation).map((o) => [o.message.text, o.state, o.error]);
    const nonces = (conversation: Uuid) =>
      fake.callsOf("send_message").filter((c) => c.conversation === conversation).map((c) => (c.message as { nonce: string }).nonce);
    const copies = (conversation: Uuid, text: string) =>
      fake.messagesIn(conversation).filter((m) => m.text === text).length;

    // A: the service never got it. B: the service took it, but the answer was lost.
    app.openConversation(a);
    await settle();
    app.composer.setText("for A");
    fake.failNext("send_message", slow);
    await app.composer.send();
    app.openConversation(b);
    await settle();
    app.composer.setText("for B");
    fake.loseNextAnswer("send_message", slow);
    await app.composer.send();
    assert.deepEqual(unsent(b), [["for B", "failed", slow.message]]);

    app.openConversation(a);
    await settle();
    assert.deepEqual(unsent(a), [["for A", "failed", slow.message]], "A's own message and error");
    await timer.advance(2 * 1700);
    assert.equal(copies(b, "for B"), 1);
    assert.equal(await app.composer.retry(app.outbox.state.get().find((o) => o.conversationId === a)!.message.nonce), true);
    await timer.advance(1700);
    assert.equal(new Set(nonces(a)).size, 1, "the retry in A reuses A's nonce");
    assert.equal(copies(a, "for A"), 1);
    assert.deepEqual(unsent(a), []);
    assert.deepEqual(unsent(b), [], "B's delivered message settled while B was closed");
    app.stop();
  });

  it("a page that starts over opens the conversation the earlier page had open", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const group = fake.roomWithTitle("Weekend plans", "alice", "bob");
    app.openConversation(group);
    await settle();
    const again = new App(createBridge(fake), timer);
    again.start();
    await settle();
    assert.equal(again.timeline.state.get().conversationId, group);
    // One that was closed stays closed.
    again.closeConversation();
    await settle();
    const third = new App(createBridge(fake), timer);
    third.start();
    await settle();
    assert.equal(third.timeline.state.get().conversationId, null);
    for (const a of [app, again, third]) a.stop();
  });

  it("a message not sent comes back to a new page and to the next sign-in, until it is deleted", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    app.openConversation(direct);
    await settle();
    app.composer.setText("typed in an outage");
    fake.failNext("send_message", { expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." });
    await app.composer.send();
    const unsent = (a: App) => a.outbox.state.get().map((o) => [o.conversationId, o.message.text, o.state]);

    // The session expires; the account signs in again in this page.
    fake.failNext("sync", { expired: true, message: "Your session has expired. Sign in again." });
    await timer.advance(1700);
    assert.equal(app.session.state.get().phase, "signed_out");
    await app.session.signIn("https://chat.pelnix.example", "alice", "pelnix-alice", false);
    await settle();
    assert.deepEqual(unsent(app), [[direct, "typed in an outage", "failed"]], "after a sign-in");

    // A new page on the same back end.
    const again = new App(createBridge(fake), timer);
    again.start();
    await settle();
    assert.deepEqual(unsent(again), [[direct, "typed in an outage", "failed"]], "in a new page");
    again.composer.discard(again.outbox.state.get()[0]!.message.nonce);
    await settle();
    assert.deepEqual(unsent(again), []);
    app.stop();
    const third = new App(createBridge(fake), timer);
    third.start();
    await settle();
    assert.deepEqual(unsent(third), [], "a deleted message is gone for good");
    third.stop();
    again.stop();
  });

  it("a page that starts over shows what the back end kept of its earlier page's calls", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    const direct = fake.roomWithTitle(null, "alice", "bob");
    const group = fake.roomWithTitle("Weekend plans", "alice", "bob");
    const unreachable = "Could not reach the Pelnix server. Check your connection and that the server is online.";
    const assistant = { provider: "open_ai" as const, name: "helper", model: "gpt-test", base_url: null };
    const nonce = "11111111-2222-4333-8444-555555555555";
    fake.kept.sends.push({
      conversation: direct,
      message: { nonce, text: "typed before the page went", reply_to: null },
      error: unreachable,
      started_at: timer.now(),
    });
    app.start();
    await settle();
    assert.equal(app.timeline.state.get().conversationId, direct, "the conversation of the failed send opens");
    assert.deepEqual(
      app.outbox.state.get().map((o) => [o.conversationId, o.message.text, o.state, o.error]),
      [[direct, "typed before the page went", "failed", unreachable]],
    );
    await app.composer.retry(nonce);
    const retried = fake.callsOf("send_message").at(-1)!.message as { nonce: string };
    assert.equal(retried.nonce, nonce, "the retry carries the kept nonce");

    // An answer that comes while this page runs is announced, and shown in its conversation's panel.
    const disclosure = "66666666-7777-4888-8999-000000000000";
    fake.kept.ai_answers.push({ conversation: group, disclosure, assistant, reply: { text: "Bring water.", created_at: timer.now() } });
    fake.emit("outcomes-kept");
    await settle();
    assert.equal(app.timeline.state.get().conversationId, group);
    const ai = app.ai.state.get();
    assert.deepEqual([ai.open, ai.conversationId, ai.answer?.reply.text, ai.answer?.assistant.name], [true, group, "Bring water.", "helper"]);
    assert.deepEqual(fake.kept, { sends: [], ai_answers: [] }, "taken once");
    await app.ai.publish();
    assert.equal((fake.callsOf("publish_ai_reply").at(-1)!.reply as { nonce: string }).nonce, disclosure, "published under the request's disclosure id");
    app.stop();
  });

  it("an expired pass signs the page out once and stops polling", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    fake.failNext("sync", { expired: true, message: "Your session has expired. Sign in again." });
    fake.failNext("read_update", { expired: true, message: "Your session has expired. Sign in again." });
    await timer.advance(1700);
    const s = app.session.state.get();
    assert.equal(s.phase, "signed_out");
    assert.equal(s.error, "Your session has expired. Sign in again.");
    const syncs = fake.callsOf("sync").length;
    await timer.advance(20_000);
    assert.equal(fake.callsOf("sync").length, syncs);
    assert.equal(fake.callsOf("logout").length, 1);
  });
});

describe("read receipts", () => {
  it("reports reading once, then watches the own last message until it is read", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    app.openConversation(direct);
    await timer.advance(1700);
    const updates = () => fake.callsOf("read_update").map((a) => a.update);
    const newest = app.timeline.state.get().messages.at(-1)!.seq;
    assert.deepEqual(updates(), [{ through: newest, sent: [], viewed: newest }]);
    await timer.advance(3400);
    assert.equal(updates().length, 1, "nothing new to report, nothing to watch");

    app.composer.setText("are you there?");
    await app.composer.send();
    await timer.advance(1700);
    const mine = app.timeline.state.get().messages.at(-1)!;
    assert.equal(mine.text, "are you there?");
    assert.deepEqual(updates().at(-1), { sent: [mine.seq] });
    assert.deepEqual(app.receipts.state.get().receipt, { seq: mine.seq, status: "delivered" });

    const count = updates().length;
    await timer.advance(1700);
    assert.equal(updates().length, count + 1, "a delivered receipt is watched");
    fake.byHandle("bob")!.readThrough.set(direct, mine.seq);
    await timer.advance(1700);
    assert.deepEqual(app.receipts.state.get().receipt, { seq: mine.seq, status: "read" });
    const final = updates().length;
    await timer.advance(5100);
    assert.equal(updates().length, final, "a read receipt is final");
  });

  it("reports nothing while the window is out of sight", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    app.env.set({ visible: false, focused: false });
    app.openConversation(fake.roomWithTitle(null, "alice", "bob"));
    await timer.advance(5100);
    assert.equal(fake.callsOf("read_update").length, 0);
  });
});

describe("ending a session", () => {
  it("an expired answer to any command returns to sign-in and signs the back end out", async () => {
    const { app, fake } = setup({ saved: "alice" });
    app.start();
    await settle();
    fake.failNext("find_user", { expired: true, message: "The service rejected the request (401)." });
    const outcome = await app.attempt(() => app.bridge.findUser("carol"));
    await settle();
    assert.deepEqual(outcome, { ok: false, message: "The service rejected the request (401)." });
    assert.equal(app.session.state.get().phase, "signed_out");
    assert.equal(app.session.state.get().error, "The service rejected the request (401).");
    assert.equal(fake.callsOf("logout").length, 1);
    // The back end holds no session now, so signing in again works.
    await app.session.signIn("https://chat.pelnix.example", "alice", "pelnix-alice", false);
    assert.equal(app.session.state.get().phase, "signed_in");
  });

  it("sign-out leaves the signed-in view whatever the outcome and shows its text", async () => {
    const { app, fake, timer } = setup({ saved: "alice" });
    app.start();
    await settle();
    fake.failNext("logout", { expired: false, message: "Signed out on this device. The service could not confirm revocation." });
    await app.session.signOut();
    const s = app.session.state.get();
    assert.equal(s.phase, "signed_out");
    assert.equal(s.error, "Signed out on this device. The service could not confirm revocation.");
    const calls = fake.calls.length;
    await timer.advance(10_000);
    assert.equal(fake.calls.length, calls, "no poll runs after sign-out");
  });

  it("answers that arrive after sign-out change nothing", async () => {
    const { app, fake } = setup({ saved: "alice" });
    app.start();
    await settle();
    const direct = fake.roomWithTitle(null, "alice", "bob");
    app.openConversation(direct);
    await app.session.signOut();
    await settle();
    assert.equal(app.timeline.state.get().conversationId, null);
    assert.equal(app.chat.state.get().loaded, false);
  });
});

describe("the close question", () => {
  it("opens when the back end asks, also before anyone signed in", async () => {
    const { app, fake } = setup();
    app.start();
    await settle();
    fake.emit("choose-close-action");
    assert.deepEqual(app.dialogs.get(), [{ kind: "close-question" }]);
  });
});

describe("new messages on the desktop", () => {
  /** Signed in as alice with a first pass done, her window in the state given. */
  async function started(env: { visible: boolean; focused: boolean }) {
    const s = setup({ saved: "alice" });
    s.app.start();
    await settle();
    s.app.env.set(env);
    const direct = s.fake.roomWithTitle(null, "alice", "bob");
    const group = s.fake.roomWithTitle("Weekend plans", "alice", "bob", "carol");
    await s.timer.advance(1700);
    return { ...s, direct, group };
  }
  const away = { visible: false, focused: false };
  const notices = (fake: FakeBackend) => fake.callsOf("notify_message");

  it("tells of a message from someone else, naming the conversation and the sender", async () => {
    const { fake, timer, group } = await started(away);
    fake.post("carol", group, "first");
    fake.post("bob", group, "Meet at\nthe wall at six");
    await timer.advance(1700);
    assert.deepEqual(notices(fake), [{ conversation: group, title: "Weekend plans", sender: "Bobby", text: "Meet at\nthe wall at six" }]);
  });

  it("stays quiet for one's own messages, recalled ones, the conversation being read, and what waited at the start", async () => {
    const { app, fake, timer, direct, group } = await started({ visible: true, focused: true });
    // What waited before the first pass shows in the list only.
    assert.deepEqual(notices(fake), []);
    fake.post("alice", group, "mine");
    await timer.advance(1700);
    app.openConversation(direct);
    fake.post("bob", direct, "read as it comes");
    await timer.advance(1700);
    const recalled = fake.post("bob", group, "oops");
    fake.messagesIn(group).find((m) => m.seq === recalled.seq)!.recalled = true;
    await timer.advance(1700);
    assert.deepEqual(notices(fake), []);
    // The same conversation open in a window that is not in front is not being read.
    app.env.set(away);
    fake.post("bob", direct, "now away");
    await timer.advance(1700);
    assert.deepEqual(notices(fake).map((n) => n.text), ["now away"]);
  });

  it("counts the unread messages for the window and the tray, and none once signed out", async () => {
    const { app, fake, timer, group } = await started(away);
    const shown = () => fake.callsOf("show_unread").at(-1)?.count;
    const before = shown() as number;
    fake.post("bob", group, "one");
    fake.post("carol", group, "two");
    await timer.advance(1700);
    assert.equal(shown(), before + 2);
    await app.session.signOut();
    await settle();
    assert.equal(shown(), 0);
  });

  it("opens the conversation a notification was clicked for, over an open dialog", async () => {
    const { app, fake, group } = await started(away);
    app.openDialog({ kind: "settings" });
    fake.emit("open-conversation", group);
    await settle();
    assert.equal(app.timeline.state.get().conversationId, group);
    assert.deepEqual(app.dialogs.get(), []);
    fake.emit("open-conversation", "00000000-0000-4000-8000-000000000000");
    await settle();
    assert.equal(app.timeline.state.get().conversationId, group);
  });
});
