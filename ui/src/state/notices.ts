// New messages on the desktop, outside the page: a notification for a conversation that gained
// messages from someone else while the user was not reading it (the back end decides by the
// settings whether one shows), and the count of unread messages for the window's title and the
// tray. What the directory held at the first pass of a session is where it starts: messages
// that were waiting then show in the list, not as notifications.
import type { Bridge } from "../bridge";
import type { Directory, Message, Uuid } from "../records";

export interface NoticeHooks {
  selfId(): Uuid;
  /** The conversation is open in the window, and the window is shown and has the focus. */
  reading(id: Uuid): boolean;
  /** The names the notification shows: the conversation's and the sender's. */
  title(id: Uuid): string | null;
  sender(message: Message): string;
  recalled(): ReadonlySet<number>;
  current(epoch: number): boolean;
}

interface Seen {
  latest: number;
  unread: number;
}

export function unreadCount(directory: Directory): number {
  return directory.conversations.reduce((sum, c) => sum + Math.max(0, c.unread), 0);
}

/** The newest message after `after` that a notification tells of: from someone else, not
 *  recalled, with something to show. */
export function newestFromOthers(items: Message[], after: number, selfId: Uuid, recalled: ReadonlySet<number>): Message | null {
  let newest: Message | null = null;
  for (const m of items) {
    if (m.seq <= after || m.sender.id === selfId || m.recalled || recalled.has(m.seq)) continue;
    if ((m.text === null || m.text === "") && m.attachment === null) continue;
    if (newest === null || m.seq > newest.seq) newest = m;
  }
  return newest;
}

export class NoticeController {
  private seen: Map<Uuid, Seen> | null = null;
  private shownUnread = 0;
  private epoch = -1;

  constructor(
    private readonly bridge: Bridge,
    private readonly hooks: NoticeHooks,
  ) {}

  begin(epoch: number): void {
    this.epoch = epoch;
    this.seen = null;
  }

  end(): void {
    this.epoch = -1;
    this.seen = null;
    this.showUnread(0);
  }

  /** The directory as a sync pass left it; `passed` once a pass of this session has answered. */
  moved(directory: Directory, passed: boolean): void {
    if (this.epoch < 0) return;
    this.showUnread(unreadCount(directory));
    if (!passed) return;
    const seen = this.seen;
    this.seen = new Map(directory.conversations.map((c) => [c.id, { latest: c.latest_seq, unread: c.unread }]));
    if (seen === null) return;
    for (const c of directory.conversations) {
      const before = seen.get(c.id) ?? { latest: 0, unread: 0 };
      if (c.unread > before.unread && c.latest_seq > before.latest && !this.hooks.reading(c.id)) {
        void this.tell(c.id, before.latest, this.epoch);
      }
    }
  }

  private showUnread(count: number): void {
    if (count === this.shownUnread) return;
    this.shownUnread = count;
    this.bridge.showUnread(count).catch(() => undefined);
  }

  private async tell(conversation: Uuid, after: number, epoch: number): Promise<void> {
    let items: Message[];
    try {
      items = (await this.bridge.messages(conversation)).items;
    } catch {
      return;
    }
    if (!this.hooks.current(epoch) || epoch !== this.epoch || this.hooks.reading(conversation)) return;
    const message = newestFromOthers(items, after, this.hooks.selfId(), this.hooks.recalled());
    const title = this.hooks.title(conversation);
    if (message === null || title === null) return;
    const text = message.text !== null && message.text !== "" ? message.text : (message.attachment?.name ?? "");
    this.bridge
      .notifyMessage({ conversation, title, sender: this.hooks.sender(message), text: Array.from(text).slice(0, 400).join("") })
      .catch(() => undefined);
  }
}
