// The page's state in one place: the session, the synced directory, the open conversation with
// its composer and read receipts, the dialogs, and the actions that tie them together.
import type { Assistant } from "../ai/records";
import type { Bridge, Failure } from "../bridge";
import { conversationTitle, displayName } from "../format/names";
import type { Attachment, Conversation, Message, Uuid } from "../records";
import { AiRequestController } from "./ai_request";
import { ChatController } from "./chat";
import { Composer } from "./composer";
import { NearbyController } from "./nearby";
import { NoticeController } from "./notices";
import { Outbox } from "./outbox";
import { BrowserPictures, type Pictures } from "../pictures/pictures";
import { PagedList } from "./paged";
import { PrivateListController, PrivateRoomController } from "./private_rooms";
import { ReceiptController, type ViewInputs } from "./receipts";
import { SessionController } from "./session";
import { SharingController } from "./sharing";
import { Store } from "./store";
import { TimelineController } from "./timeline";
import { systemTimer, type Timer } from "./timer";
import { TransfersController } from "./transfers";

export type Dialog =
  | { kind: "settings" }
  | { kind: "people" }
  | { kind: "profile"; userId: Uuid }
  | { kind: "new-conversation"; tab: "direct" | "group" | "join" }
  | { kind: "invite"; conversationId: Uuid }
  | { kind: "files" }
  | { kind: "transfers" }
  | { kind: "private-start"; conversationId: Uuid }
  | { kind: "private"; tab: "nearby" | "join" }
  | { kind: "private-qr"; roomId: Uuid }
  | { kind: "close-question" }
  | { kind: "picture"; attachment: Attachment };

export interface Environment {
  visible: boolean;
  focused: boolean;
}

export interface Viewport {
  atEnd: boolean;
  newestOnScreen: boolean;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; message: string };

const TOAST_MS = 6000;
/** A send error that the connection's return takes away is first shown at least this long. */
export const SEND_ERROR_READ_MS = 3000;

/**
 * The last failed send, while its error may still go by itself. The page cannot tell a refusal
 * from a lost connection by the text, so only a sync pass that failed as well tells that the
 * connection was down; a pass that succeeds after that tells it is back.
 */
interface SendFailure {
  /** Passes started before the failure; a later pass tells what the service does now. */
  passesBefore: number;
  at: number;
  connectionLost: boolean;
}

export class App {
  readonly session: SessionController;
  readonly chat: ChatController;
  readonly timeline: TimelineController;
  readonly composer: Composer;
  readonly outbox = new Outbox();
  readonly receipts: ReceiptController;
  readonly search: PagedList;
  readonly files: PagedList;
  /** The account's AI assistants as the settings list them; null until read. */
  readonly assistants = new Store<Assistant[] | null>(null);
  readonly ai: AiRequestController;
  readonly transfers: TransfersController;
  readonly sharing: SharingController;
  readonly privateRooms: PrivateListController;
  readonly privateRoom: PrivateRoomController;
  readonly nearby: NearbyController;
  readonly notices: NoticeController;
  readonly dialogs = new Store<Dialog[]>([]);
  readonly toast = new Store<string | null>(null);
  readonly env = new Store<Environment>({ visible: true, focused: true });
  readonly viewport = new Store<Viewport>({ atEnd: true, newestOnScreen: true });
  /** The conversation to open once the directory lists it (just created or joined). */
  private pendingOpen: Uuid | null = null;
  private sendFailure: SendFailure | null = null;
  private toastHandle: unknown = null;
  private unlisten: (() => void)[] = [];

  constructor(
    readonly bridge: Bridge,
    readonly timer: Timer = systemTimer,
    readonly pictures: Pictures = new BrowserPictures(),
  ) {
    this.session = new SessionController(bridge, {
      signedIn: () => this.signedIn(),
      signedOut: () => this.signedOut(),
    });
    const current = (epoch: number) => this.session.isCurrent(epoch);
    this.chat = new ChatController(bridge, timer, {
      current,
      expired: (f) => this.fail(f),
      historyChanged: () => {
        void this.timeline.refresh();
        void this.settleElsewhere();
      },
      passed: () => this.connectionMoved(),
    });
    this.timeline = new TimelineController(bridge, {
      lastSeq: () => this.chat.state.get().lastSeq,
      failed: (f) => this.fail(f),
      hidden: () => void this.chat.reloadDirectory(),
      recalled: () => this.chat.syncNow(),
    }, timer);
    this.composer = new Composer(bridge, this.outbox, {
      lastSeq: () => this.chat.state.get().lastSeq,
      now: () => this.serverNow(),
      sending: () => this.sharing.wentOn(),
      sent: () => {
        this.sendFailure = null;
        this.settleOutbox();
        this.chat.syncNow();
      },
      failed: (f) => {
        this.sendFailure = {
          passesBefore: this.chat.passesStarted(),
          at: timer.now(),
          connectionLost: this.chat.state.get().reconnecting,
        };
        if (f.expired) this.fail(f);
      },
    });
    this.receipts = new ReceiptController(bridge, timer, {
      inputs: () => this.readInputs(),
      current,
      failed: (f) => f.expired && this.fail(f),
    });
    this.search = new PagedList((f) => f.expired && this.fail(f));
    this.files = new PagedList((f) => f.expired && this.fail(f));
    this.ai = new AiRequestController(bridge.ai, this.assistants, {
      failed: (f) => this.fail(f),
      others: (id) => this.conversation(id)?.members.map((m) => m.id).filter((m) => m !== this.selfId()) ?? null,
      published: () => this.chat.syncNow(),
    });
    this.transfers = new TransfersController(bridge.transfers, timer, {
      failed: (f) => this.fail(f),
      finished: () => this.chat.syncNow(),
    });
    this.sharing = new SharingController(bridge.transfers, {
      conversation: () => (this.session.state.get().phase === "signed_in" ? this.timeline.state.get().conversationId : null),
      started: (t) => this.transfers.add(t),
      failed: (f) => this.fail(f),
    }, timer);
    const privateHooks = { failed: (f: Failure) => this.fail(f) };
    this.privateRooms = new PrivateListController(bridge.private, timer, privateHooks);
    this.privateRoom = new PrivateRoomController(bridge.private, timer, {
      ...privateHooks,
      self: () => this.selfId(),
      ended: (id) => {
        this.dialogs.update((d) => d.filter((x) => !(x.kind === "private-qr" && x.roomId === id)));
        this.privateRooms.refresh();
      },
    });
    this.nearby = new NearbyController(bridge.private, timer, privateHooks);
    this.notices = new NoticeController(bridge, {
      selfId: () => this.selfId(),
      reading: (id) => {
        const env = this.env.get();
        return env.visible && env.focused && this.timeline.state.get().conversationId === id;
      },
      title: (id) => {
        const conversation = this.conversation(id);
        return conversation ? conversationTitle(conversation, this.chat.state.get().directory, this.selfId()) : null;
      },
      sender: (message) => displayName(message.sender, this.chat.state.get().directory),
      recalled: () => this.chat.state.get().recalled,
      current,
    });
    this.chat.state.subscribe(() => this.directoryMoved());
    this.timeline.state.subscribe(() => this.settleOutbox());
    // A recall or hide of a message that an AI review holds makes the review out of date.
    const messagesMoved = () => {
      const t = this.timeline.state.get();
      if (t.conversationId !== null && !t.loading) this.ai.messagesMoved(t.conversationId, t.messages, this.chat.state.get().recalled, t);
    };
    this.timeline.state.subscribe(messagesMoved);
    this.chat.state.subscribe(messagesMoved);
  }

  start(): void {
    const t = this.bridge.transfers;
    this.unlisten = [
      this.bridge.onChooseCloseAction(() => this.openDialog({ kind: "close-question" })),
      this.bridge.onPasteRefused((message, text) => {
        if (this.sharing.pasteRefused(message, text) === false) this.showToast(message);
      }),
      this.bridge.onOpenConversation((id) => this.showConversation(id)),
      this.bridge.onTrayAvailable((available) => this.session.preferencesChanged({ tray_available: available })),
      this.bridge.onOutcomesKept(() => {
        const s = this.session.state.get();
        if (s.phase === "signed_in" && this.chat.state.get().loaded) void this.takeKept(s.epoch);
      }),
      t.onDrop((notice) => void this.sharing.dropped(notice)),
      t.onDropError((message) => this.sharing.dropRefused(message)),
      t.onDrag((over) => this.sharing.setDragging(over)),
      this.bridge.private.onAccepted(({ id }) => this.session.state.get().phase === "signed_in" && this.openPrivateRoom(id)),
    ];
    void this.session.start();
  }

  stop(): void {
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
    this.notices.end();
    this.chat.end();
    this.receipts.end();
    this.transfers.end();
    this.endPrivate();
  }

  // ---- failures -------------------------------------------------------------------------

  /** A failure nobody shows inline: an expiry ends the session, anything else is a toast. */
  fail(failure: Failure): void {
    if (failure.expired) void this.session.expire(failure.message);
    else this.showToast(failure.message);
  }

  /** Runs a command for a view that shows the failure itself; expiries still end the session. */
  async attempt<T>(work: () => Promise<T>): Promise<Outcome<T>> {
    try {
      return { ok: true, value: await work() };
    } catch (reason) {
      const failure = reason as Failure;
      if (failure.expired) void this.session.expire(failure.message);
      return { ok: false, message: failure.message };
    }
  }

  showToast(message: string): void {
    if (this.toastHandle !== null) this.timer.clearTimeout(this.toastHandle);
    this.toast.set(message);
    this.toastHandle = this.timer.setTimeout(() => {
      this.toastHandle = null;
      this.toast.set(null);
    }, TOAST_MS);
  }

  // ---- session -------------------------------------------------------------------------

  private signedIn(): void {
    const epoch = this.session.state.get().epoch;
    this.notices.begin(epoch);
    void this.chat.begin(epoch).then(() => this.takeKept(epoch));
    this.receipts.begin(epoch);
    this.transfers.begin();
    this.privateRooms.begin();
  }

  private signedOut(): void {
    this.notices.end();
    this.chat.end();
    this.receipts.end();
    this.transfers.end();
    this.endPrivate();
    this.sharing.reset();
    this.timeline.close();
    this.composer.reset();
    this.outbox.clear();
    this.search.clear();
    this.files.clear();
    this.ai.forget();
    this.assistants.set(null);
    this.pendingOpen = null;
    this.sendFailure = null;
    this.dialogs.update((d) => d.filter((x) => x.kind === "close-question"));
  }

  selfId(): Uuid {
    return this.session.state.get().account?.id ?? "";
  }

  /**
   * What the back end kept of calls an earlier page of this window made and did not live to see
   * answered: failed sends come back into their conversations as not sent, an AI
   * answer into its conversation's panel, and the conversation concerned opens.
   */
  private async takeKept(epoch: number): Promise<void> {
    let kept;
    try {
      kept = await this.bridge.keptOutcomes();
    } catch {
      return;
    }
    if (!this.session.isCurrent(epoch)) return;
    // Those kept in the profile also after those of the page that was gone (the same nonce once).
    const unsent = await this.bridge.unsentMessages().catch(() => ({ sends: [] }));
    if (!this.session.isCurrent(epoch)) return;
    const sends = [...kept.sends.map((s) => ({ send: s, brought: true })), ...unsent.sends.map((s) => ({ send: s, brought: false }))];
    for (const { send, brought } of sends) {
      const seq = send.message.reply_to;
      const quoted = seq === null ? null : await this.bridge.quotedMessage(send.conversation, seq).catch(() => null);
      if (!this.session.isCurrent(epoch)) return;
      this.composer.restore(send, quoted, brought);
    }
    this.settleOutbox();
    void this.settleElsewhere();
    const answer = kept.ai_answers.at(-1);
    // Each earlier answer waits in its conversation's panel; the newest one is shown.
    for (const earlier of kept.ai_answers.slice(0, -1)) this.ai.keepKept(earlier);
    const open = this.timeline.state.get().conversationId;
    // Else the conversation the earlier page had open, as it was left.
    const left = open === null && answer === undefined && kept.sends.length === 0 ? await this.bridge.keptOpenConversation().catch(() => null) : null;
    if (!this.session.isCurrent(epoch)) return;
    const shown = answer?.conversation ?? (open === null ? (kept.sends.at(-1)?.conversation ?? left ?? undefined) : undefined);
    if (shown !== undefined && shown !== open && this.conversation(shown)) this.openConversation(shown);
    if (answer !== undefined && this.conversation(answer.conversation)) {
      await this.ai.showKept(answer);
    }
  }

  // ---- conversations -------------------------------------------------------------------

  conversation(id: Uuid | null): Conversation | undefined {
    if (id === null) return undefined;
    return this.chat.state.get().directory.conversations.find((c) => c.id === id);
  }

  openConversation(id: Uuid): void {
    this.pendingOpen = null;
    this.privateRoom.close();
    if (this.timeline.state.get().conversationId !== id) {
      this.search.clear();
      this.sharing.reset();
      if (this.ai.state.get().open) this.ai.close();
    }
    this.timeline.open(id);
    this.composer.switchTo(id);
    this.receipts.switchTo(id);
    this.keepOpen(id);
    this.viewport.set({ atEnd: true, newestOnScreen: true });
    // An AI request or answer left behind here is offered again.
    if (!this.ai.state.get().open && this.ai.keeps(id)) void this.ai.open(id);
  }

  /** A click on a message's notification: its conversation, over whatever dialog was open. */
  private showConversation(id: Uuid): void {
    if (this.session.state.get().phase !== "signed_in" || !this.conversation(id)) return;
    this.dialogs.update((d) => d.filter((x) => x.kind === "close-question"));
    this.openConversation(id);
  }

  /** Opens a link of a message outside the page; a failure shows as a toast. */
  openLink(url: string): void {
    this.bridge.openLink(url).catch((f: Failure) => this.showToast(f.message));
  }

  /** Shows a message in its conversation, opening that conversation first when needed. */
  showMessage(conversationId: Uuid, seq: number): Promise<boolean> {
    if (this.timeline.state.get().conversationId !== conversationId) {
      if (!this.conversation(conversationId)) return Promise.resolve(false);
      this.openConversation(conversationId);
    }
    return this.timeline.reveal(seq);
  }

  closeConversation(): void {
    if (this.ai.state.get().open) this.ai.close();
    this.timeline.close();
    this.keepOpen(null);
    this.composer.switchTo(null);
    this.receipts.switchTo(null);
    this.search.clear();
    this.sharing.reset();
  }

  /** Tells the back end what is open, for a page of this window that comes back. */
  private keepOpen(conversationId: Uuid | null): void {
    if (this.session.state.get().phase !== "signed_in") return;
    void this.bridge.keepOpenConversation(conversationId).catch(() => {});
  }

  /** Shows a private room in the conversation pane, in place of any conversation. */
  openPrivateRoom(id: Uuid): void {
    if (this.timeline.state.get().conversationId !== null) this.closeConversation();
    this.privateRoom.open(id, this.privateRooms.room(id));
    this.privateRooms.refresh();
  }

  /** Starts a room from a conversation: for its other members, or one that only a QR code opens. */
  async startPrivateRoom(conversationId: Uuid, qrOnly: boolean): Promise<Uuid> {
    const others = (this.conversation(conversationId)?.members ?? []).map((m) => m.id).filter((m) => m !== this.selfId());
    const id = qrOnly ? await this.bridge.private.start(null, [], true) : await this.bridge.private.start(conversationId, others, false);
    // The back end has dropped any AI draft; opening the room closes the conversation and its AI panel.
    this.openPrivateRoom(id);
    return id;
  }

  private endPrivate(): void {
    this.privateRooms.end();
    this.privateRoom.close();
    this.nearby.hide();
  }

  /** Opens a conversation the service has just made, as soon as a sync pass lists it. */
  openWhenListed(id: Uuid): void {
    if (this.conversation(id)) this.openConversation(id);
    else {
      this.pendingOpen = id;
      this.chat.syncNow();
    }
  }

  private directoryMoved(): void {
    this.connectionMoved();
    this.ai.membersMoved();
    const chat = this.chat.state.get();
    if (chat.loaded) this.notices.moved(chat.directory, this.chat.lastGoodPass() > 0);
    if (this.pendingOpen !== null && this.conversation(this.pendingOpen)) this.openConversation(this.pendingOpen);
    const open = this.timeline.state.get().conversationId;
    // A conversation the account left or lost disappears from the directory.
    if (open !== null && this.chat.state.get().loaded && !this.conversation(open)) this.closeConversation();
  }

  /** Sent messages that the open conversation's newest page now holds leave the outbox, and so
   *  does a failed send that the service took after all. */
  private settleOutbox(): void {
    const t = this.timeline.state.get();
    if (t.conversationId === null || t.loading) return;
    this.settle(t.conversationId, t.messages);
  }

  private settle(conversationId: Uuid, messages: readonly Message[]): void {
    for (const nonce of this.outbox.settle(conversationId, messages, this.selfId())) this.composer.forget(nonce);
  }

  /** A failed send in a conversation that is not open settles against that conversation's
   *  newest messages, read when the history gained messages. */
  private async settleElsewhere(): Promise<void> {
    const epoch = this.session.state.get().epoch;
    for (const id of this.outbox.failedIn()) {
      if (id === this.timeline.state.get().conversationId) continue;
      try {
        const page = await this.bridge.messages(id);
        if (!this.session.isCurrent(epoch)) return;
        this.settle(id, page.items);
      } catch {
        // The next pass that brings messages tries again.
      }
    }
  }

  /** A failed send's error goes once the connection that was lost is back, and was read. */
  private connectionMoved(): void {
    const failure = this.sendFailure;
    if (failure === null) return;
    const chat = this.chat.state.get();
    if (chat.reconnecting) {
      failure.connectionLost = true;
    } else if (
      failure.connectionLost &&
      this.chat.lastGoodPass() > failure.passesBefore &&
      this.timer.now() - failure.at >= SEND_ERROR_READ_MS
    ) {
      this.sendFailure = null;
      this.outbox.clearErrors();
    }
  }

  serverNow(): number {
    return this.chat.serverNow();
  }

  // ---- dialogs -------------------------------------------------------------------------

  openDialog(dialog: Dialog): void {
    this.dialogs.update((d) => [...d.filter((x) => x.kind !== dialog.kind), dialog]);
    // Whether a tray icon can be shown changes as panels come and go; what is offered follows.
    if (dialog.kind === "settings" || dialog.kind === "close-question") void this.session.recheckTray();
  }

  closeTopDialog(): void {
    this.dialogs.update((d) => d.slice(0, -1));
  }

  closeDialog(kind: Dialog["kind"]): void {
    this.dialogs.update((d) => d.filter((x) => x.kind !== kind));
  }

  // ---- read state ----------------------------------------------------------------------

  private readInputs(): ViewInputs | null {
    const t = this.timeline.state.get();
    const conversation = this.conversation(t.conversationId);
    const chat = this.chat.state.get();
    if (!conversation || t.loading) return null;
    const env = this.env.get();
    const view = this.viewport.get();
    return {
      conversation,
      messages: t.messages,
      selfId: this.selfId(),
      recalled: chat.recalled,
      loadedCurrent: t.loadedAtSeq === chat.lastSeq,
      atEnd: view.atEnd,
      newestOnScreen: view.newestOnScreen,
      attentive: env.visible && env.focused && this.dialogs.get().length === 0,
      receiptsEnabled: chat.directory.read_receipts,
      connected: !chat.reconnecting,
    };
  }
}
