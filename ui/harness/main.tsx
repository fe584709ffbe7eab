// The page on an in-memory back end, for a browser without the application. Query options:
//   ?signed-out      start with no saved sign-in (the sign-in form)
//   ?open=N          open the N-th conversation of the list once it is there
//   ?dialog=KIND     open a dialog (settings, people, files, transfers, new-conversation,
//                    close-question, profile:HANDLE)
//   ?label=NAME      pretend to be the window with this label ("private-invitation", which then
//                    shows a pending invitation; with ?tall one that invites two people)
//   ?private=KIND    a private room: "room" (a named room with a guest and messages), "qr" (a
//                    QR room with its code shown), "invite" (an invitation in this window)
//   ?dialog=nearby   the nearby-devices list; ?dialog=join the QR join
//   ?offline         the saved sign-in cannot be restored at start (the service does not answer)
//   ?history=N,M     a long-time user's history: N more conversations (50 of them groups of 50)
//                    and a direct one with archie of M messages, to profile the page with
import "./flag";
import { boot } from "../src/main";
import { byActivity } from "../src/state/directory_view";
import type { App } from "../src/state/app";
import { FakeBackend, OFFICIAL_SERVER } from "./fake_backend";

const params = new URLSearchParams(location.search);
const fake = new FakeBackend({ savedHandle: params.has("signed-out") ? undefined : "alice" });
(window as unknown as { fake: FakeBackend }).fake = fake;
const history = params.get("history");
if (history !== null) {
  const [conversations, messages] = history.split(",").map(Number);
  fake.seedHistory({ conversations: conversations || 2000, groups: 50, groupSize: 50, messages: messages || 20000 });
}
if (params.has("offline")) {
  fake.failNext("restore_session", { expired: false, message: "The Pelnix server is temporarily unavailable. Try again later." });
}

// Peers answer a moment after the person writes to them, so the polls have something to find.
fake.onMessage = (message) => {
  if (message.sender.handle === "bob" || message.sender.handle === "carol") return;
  setTimeout(() => {
    for (const peer of ["bob", "carol"]) {
      try {
        fake.post(peer, message.conversation_id, `Got it: “${(message.text ?? "").slice(0, 40)}”`);
        return;
      } catch {
        // not a member of this conversation
      }
    }
  }, 2500);
};

// The pickers answer with made-up items; transfers move slowly enough to watch.
fake.transfers.picks.push(
  { name: "quarterly-report.pdf", size: 3_400_000 },
  { name: "Holiday photos", size: 48_000_000 },
  { name: "notes.txt", size: 12_000 },
);
for (let i = 0; i < 3; i++) fake.transfers.saves.push(`/home/you/Downloads/file-${i + 1}`);
fake.transfers.step = 180_000;

const slow: typeof fake = Object.create(fake);
slow.invoke = (command, args) => new Promise((resolve) => setTimeout(resolve, 60)).then(() => fake.invoke(command, args));

// Nearby devices to list and a room another device hosts, whose code can be pasted to join.
fake.private.addDevice("bob");
fake.private.addDevice("carol", { matched: false });
fake.private.addDevice(null);
(window as unknown as { remoteCode: unknown }).remoteCode = () => JSON.stringify(fake.private.remoteCode("carol"));

const label = params.get("label") ?? "main";
if (label === "private-invitation") {
  const alice = fake.byHandle("alice")!.user;
  // The fake signs in at once; this window has no sign-in of its own.
  void fake.invoke("restore_session", { accountId: alice.id, server: OFFICIAL_SERVER });
  fake.private.windowLabel = fake.private.promptLabel = label;
  const group = fake.roomWithTitle("Weekend plans", "alice", "bob", "carol");
  setTimeout(() => fake.private.invite("bob", group, params.has("tall") ? ["carol"] : []), 200);
}

const app = boot(slow, label);
if (app) {
  const open = params.get("open");
  const dialog = params.get("dialog");
  const stop = app.chat.state.subscribe(() => {
    const chat = app.chat.state.get();
    if (!chat.loaded) return;
    stop();
    if (open !== null) {
      const list = byActivity(chat.directory.conversations);
      const target = list[Number(open)] ?? list[0];
      if (target) app.openConversation(target.id);
    }
    void showPrivate(app, params.get("private"));
    if (dialog === "new-conversation") app.openDialog({ kind: "new-conversation", tab: "direct" });
    else if (dialog === "nearby" || dialog === "join") app.openDialog({ kind: "private", tab: dialog });
    else if (dialog === "settings" || dialog === "people" || dialog === "files" || dialog === "transfers") {
      app.openDialog({ kind: dialog });
    }
    else if (dialog?.startsWith("profile:")) {
      const who = fake.byHandle(dialog.slice("profile:".length));
      if (who) app.openDialog({ kind: "profile", userId: who.user.id });
    }
  });
  if (dialog === "close-question") setTimeout(() => fake.emit("choose-close-action"), 300);
}

async function showPrivate(app: App, kind: string | null): Promise<void> {
  if (kind === "invite") {
    fake.private.invite("bob", fake.roomWithTitle("Weekend plans", "alice", "bob", "carol"), ["carol"]);
    return;
  }
  if (kind !== "room" && kind !== "qr") return;
  const direct = fake.roomWithTitle(null, "alice", "bob");
  const id = await app.startPrivateRoom(direct, kind === "qr");
  if (kind === "qr") {
    app.openDialog({ kind: "private-qr", roomId: id });
    return;
  }
  fake.private.join(id, "bob");
  fake.private.say(id, "bob", "Here from the meeting room. Can you see this?");
  fake.private.say(id, "alice", "Yes, loud and clear. Shall we go through the draft?");
  fake.private.say(id, "bob", "Let's. Page two first.");
}
