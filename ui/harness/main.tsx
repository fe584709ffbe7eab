// The page on an in-memory back end, for a browser without the application. Query options:
//   ?signed-out      start with no saved sign-in (the sign-in form)
//   ?open=N          open the N-th conversation of the list once it is there
//   ?dialog=KIND     open a dialog (settings, people, files, transfers, new-conversation,
//                    close-question, profile:HANDLE)
//   ?label=NAME      pretend to be the window with this label ("private-invitation")
//   ?offline         the saved sign-in cannot be restored at start (the service does not answer)
import "./flag";
import { boot } from "../src/main";
import { byActivity } from "../src/state/directory_view";
import { FakeBackend } from "./fake_backend";

const params = new URLSearchParams(location.search);
const fake = new FakeBackend({ savedHandle: params.has("signed-out") ? undefined : "alice" });
(window as unknown as { fake: FakeBackend }).fake = fake;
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

const app = boot(slow, params.get("label") ?? "main");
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
    if (dialog === "new-conversation") app.openDialog({ kind: "new-conversation", tab: "direct" });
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
