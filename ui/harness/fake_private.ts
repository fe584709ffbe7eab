// Private rooms of the in-memory back end: rooms this device hosts or was invited to, their
// messages, QR codes, nearby devices and the invitation prompt. Peers are played by test
// controls (an invitation arrives, a guest joins, a peer writes, a connection is replaced). The
// texts are the application's own.
import { randomUuid, utf8Length } from "../src/format/text";
import type {
  DiscoveryStatus,
  NearbyDevice,
  PrivateCode,
  PrivateMessage,
  PrivatePhase,
  PrivateRoomSummary,
  PrivateUnsentText,
} from "../src/private/records";
import type { User, Uuid } from "../src/records";

export const UNAVAILABLE = "Private chat is unavailable. Check the local network and sign-in.";
export const ENDED = "The private session has ended.";
const TEXT_LIMIT = 2048;
const KEPT = 100;
const QR_LIFETIME_MS = 10 * 60_000;
/** How long the fake host takes to let an accepting guest in. */
export const ADMIT_MS = 1000;

function err(message: string): { expired: boolean; message: string } {
  return { expired: false, message };
}

export interface PrivateHost {
  me(): User;
  user(handle: string): User;
  /** The members of one of the account's conversations. */
  members(conversation: Uuid): User[] | undefined;
  /** The account's conversations with their members. */
  conversations(): { id: Uuid; members: User[] }[];
  emit(event: string, payload: unknown): void;
  now(): number;
}

interface Room {
  summary: PrivateRoomSummary;
  connection: Uuid;
  messages: PrivateMessage[];
  lastSeq: number;
  code: PrivateCode | null;
  admitAt: number | null;
  /** The link is dead unnoticed: this device's texts are taken and nobody confirms them. */
  lostLink?: boolean;
  /** This device's texts that nobody confirmed, as the back end lists them. */
  unsent: PrivateUnsentText[];
  sent: number;
}

/** A device the fake lists nearby: who it belongs to, and whether it answers an invitation. */
export interface FakeDevice {
  id: Uuid;
  account: User | null;
  matched: boolean;
  reachable: boolean;
}

type Handler = (args: Record<string, unknown>) => unknown;

export class FakePrivate {
  /** Whether a private-chat service runs (signed in on a usable network). */
  running = true;
  status: DiscoveryStatus = "ready";
  readonly devices: FakeDevice[] = [];
  /** The window the invitation is to show in ("main", "private-invitation" or null for none). */
  promptLabel: string | null = "main";
  /** The window this channel belongs to. */
  windowLabel = "main";
  private readonly rooms = new Map<Uuid, Room>();
  readonly dismissed = new Set<Uuid>();
  /** Codes of rooms that other devices on the network host, by room id. */
  private readonly remote = new Map<Uuid, { code: PrivateCode; host: User }>();

  constructor(private readonly host: PrivateHost) {}

  // ---- test controls --------------------------------------------------------------------

  /** Another account's device invites this one. */
  invite(fromHandle: string, conversation: Uuid | null, invitedHandles: string[] = []): Uuid {
    const from = this.host.user(fromHandle);
    const me = this.host.me();
    const invited = [me, ...invitedHandles.map((h) => this.host.user(h))];
    return this.add({ conversation, host: from, invited, participants: [], phase: "invited", open: false, hosted: false }).summary.id;
  }

  /** A guest joins a room this device hosts. */
  join(id: Uuid, handle: string): void {
    const room = this.must(id);
    room.summary.participants.push(this.host.user(handle));
    room.summary.phase = "connected";
  }

  /** Someone in the room writes. */
  say(id: Uuid, handle: string, text: string): PrivateMessage {
    return this.append(this.must(id), this.host.user(handle), text);
  }

  /** The room's connection is replaced: its messages start again from 1. */
  reconnect(id: Uuid): Uuid {
    const room = this.must(id);
    this.loseUnsent(room);
    room.lostLink = false;
    room.connection = randomUuid();
    room.messages = [];
    room.lastSeq = 0;
    return room.connection;
  }

  /** The host is gone and this device has not noticed yet. */
  loseLink(id: Uuid): void {
    this.must(id).lostLink = true;
  }

  setPhase(id: Uuid, phase: PrivatePhase): void {
    const room = this.must(id);
    room.summary.phase = phase;
    if (phase === "failed" || phase === "ended" || phase === "missed") this.loseUnsent(room);
  }

  /** The dead link of a hosted room is found lost: the texts it carried fail. */
  loseGuest(id: Uuid): void {
    const room = this.must(id);
    this.loseUnsent(room);
    room.lostLink = false;
  }

  /** Messages the room no longer has: the next ones are numbered after a gap. */
  skip(id: Uuid, count: number): void {
    this.must(id).lastSeq += count;
  }

  /** A room another device hosts for QR guests; its code as that device would show it. */
  remoteCode(hostHandle: string): PrivateCode {
    const host = this.host.user(hostHandle);
    const code: PrivateCode = {
      room: randomUuid(),
      host: host.id,
      addresses: ["10.254.253.7:41000"],
      secret: randomUuid(),
      expires_at: this.host.now() + QR_LIFETIME_MS,
    };
    this.remote.set(code.room, { code, host });
    return code;
  }

  addDevice(account: string | null, options: { matched?: boolean; reachable?: boolean } = {}): FakeDevice {
    const device: FakeDevice = {
      id: randomUuid(),
      account: account === null ? null : this.host.user(account),
      matched: options.matched ?? account !== null,
      reachable: options.reachable ?? true,
    };
    this.devices.push(device);
    this.devices.sort((a, b) => (a.id < b.id ? -1 : 1));
    return device;
  }

  roomIds(): Uuid[] {
    return [...this.rooms.keys()];
  }

  // ---- the commands ---------------------------------------------------------------------

  readonly handlers: Record<string, Handler> = {
    private_start: (a) => {
      this.service();
      const conversation = typeof a.conversation === "string" ? a.conversation : null;
      const open = a.open === true;
      if (!open && conversation === null) throw err("Open an existing conversation first.");
      this.noHostedRoom();
      const invited: User[] = [];
      if (conversation !== null) {
        const members = this.host.members(conversation);
        if (!members) throw err("Open an existing conversation first.");
        for (const id of a.invited as Uuid[]) {
          const member = members.find((m) => m.id === id);
          if (!member) throw err("A participant is outside this conversation.");
          invited.push(member);
        }
      }
      const me = this.host.me();
      const phase: PrivatePhase = open ? "waiting" : "discovering";
      return this.add({ conversation, host: me, invited, participants: [me], phase, open, hosted: true }).summary.id;
    },
    private_list: () => {
      const rooms = [...this.rooms.values()].map((r) => this.summary(r));
      const prompt = this.promptLabel !== null && this.promptLabel === this.windowLabel ? rooms.find((r) => r.phase === "invited")?.id ?? null : null;
      return { rooms, prompt };
    },
    private_view: (a) => {
      this.service();
      const room = this.rooms.get(a.id as Uuid);
      if (!room) throw err(ENDED);
      const after = a.after as number;
      return {
        ...this.summary(room),
        connection: room.connection,
        messages: room.messages.filter((m) => m.seq > after),
        unsent: structuredClone(room.unsent),
      };
    },
    private_send: (a) => {
      this.service();
      const room = this.rooms.get(a.id as Uuid);
      if (!room) throw err(ENDED);
      const text = String(a.text);
      if (text.trim() === "" || utf8Length(text) > TEXT_LIMIT) throw err("Enter private text up to 2 KiB.");
      const phase = this.summary(room).phase;
      if (room.summary.hosted && phase !== "connected") throw err("A participant must join first.");
      if (!room.summary.hosted && phase !== "connected") throw err("Join the private session first.");
      room.sent += 1;
      if (room.lostLink) room.unsent.push({ number: room.sent, text, failed: false });
      else this.append(room, this.host.me(), text);
      return null;
    },
    private_respond: (a) => {
      this.service();
      const room = this.rooms.get(a.id as Uuid);
      if (!room || room.summary.hosted) throw err("This invitation is unavailable.");
      if (room.summary.phase !== "invited") throw err("This invitation already has a response.");
      if (a.accept !== true) {
        room.summary.phase = "waiting";
        return null;
      }
      room.summary.phase = "authenticating";
      room.admitAt = this.host.now() + ADMIT_MS;
      this.host.emit("private-invitation-accepted", { id: room.summary.id, conversation: room.summary.conversation });
      return null;
    },
    private_end: (a) => {
      const id = a.id as Uuid;
      const room = this.rooms.get(id);
      if (!room?.summary.hosted) this.dismissed.add(id);
      this.rooms.delete(id);
      return null;
    },
    private_qr: (a) => {
      this.service();
      const room = this.rooms.get(a.id as Uuid);
      if (!room || !room.summary.hosted) throw err("Open a private QR session first.");
      if (!room.summary.open) throw err("This private chat uses named invitations.");
      const now = this.host.now();
      if (!room.code || room.code.expires_at <= now) {
        room.code = {
          room: room.summary.id,
          host: this.host.me().id,
          addresses: ["10.254.253.2:41000", "192.168.1.20:41000"],
          secret: randomUuid(),
          expires_at: now + QR_LIFETIME_MS,
        };
      }
      return room.code;
    },
    private_nearby: () => {
      if (!this.running) return { status: this.status === "ready" ? "starting" : this.status, devices: [] };
      if (this.status !== "ready") return { status: this.status, devices: [] };
      const devices: NearbyDevice[] = this.devices.map((d) => ({ id: d.id, matched_account: d.matched ? d.account : null }));
      return { status: "ready", devices };
    },
    private_invite_nearby: (a) => {
      this.service();
      const me = this.host.me();
      const account = typeof a.account === "string" ? a.account : null;
      if (account === me.id) throw err("Select a device from another account.");
      if (this.status !== "ready") throw err("Nearby discovery is unavailable.");
      const device = this.devices.find((d) => d.id === a.device);
      if (!device || (account !== null && device.account?.id !== account)) throw err("This device is no longer listed.");
      if (!device.reachable || !device.account || device.account.id === me.id) {
        throw err("Could not authenticate the selected device over the LAN. Check that it is running and direct UDP is allowed.");
      }
      this.noHostedRoom();
      const peer = device.account;
      const shared = this.host
        .conversations()
        .filter((c) => c.members.some((m) => m.id === peer.id))
        .sort((x, y) => x.members.length - y.members.length || (x.id < y.id ? -1 : 1))[0];
      return this.add({ conversation: shared?.id ?? null, host: me, invited: [peer], participants: [me], phase: "waiting", open: false, hosted: true }).summary.id;
    },
    private_scan: (a) => {
      this.service();
      const code = a.code as PrivateCode;
      if (code.expires_at <= this.host.now()) throw err("This private QR code has expired.");
      if (code.addresses.length === 0 || code.addresses.length > 16) throw err("Invalid private QR code.");
      const offered = this.remote.get(code.room);
      if (!offered || offered.code.secret !== code.secret || offered.code.host !== code.host) {
        throw err("The private QR session is unavailable on this LAN.");
      }
      this.dismissed.delete(code.room);
      const room = this.add(
        { conversation: null, host: offered.host, invited: [], participants: [], phase: "authenticating", open: true, hosted: false },
        code.room,
      );
      room.admitAt = this.host.now() + ADMIT_MS;
      return code.room;
    },
  };

  // ---- the model ------------------------------------------------------------------------

  private service(): void {
    if (!this.running) throw err(UNAVAILABLE);
  }

  private noHostedRoom(): void {
    if ([...this.rooms.values()].some((r) => r.summary.hosted)) throw err("End a private chat before starting another.");
  }

  private must(id: Uuid): Room {
    const room = this.rooms.get(id);
    if (!room) throw new Error(`no private room ${id}`);
    return room;
  }

  private add(fields: Omit<PrivateRoomSummary, "id">, id: Uuid = randomUuid()): Room {
    const summary: PrivateRoomSummary = { id, ...fields };
    const room: Room = { summary, connection: summary.hosted ? id : randomUuid(), messages: [], lastSeq: 0, code: null, admitAt: null, unsent: [], sent: 0 };
    this.rooms.set(id, room);
    // Listed in ascending room id, as the back end lists them.
    const sorted = [...this.rooms.entries()].sort(([x], [y]) => (x < y ? -1 : 1));
    this.rooms.clear();
    for (const [key, value] of sorted) this.rooms.set(key, value);
    return room;
  }

  /** The room as listed now; an accepted guest is let in once the host has had its moment. */
  private summary(room: Room): PrivateRoomSummary {
    const s = room.summary;
    if (s.phase === "authenticating" && room.admitAt !== null && this.host.now() >= room.admitAt) {
      s.phase = "connected";
      s.participants = [s.host, this.host.me()];
      room.admitAt = null;
    }
    return structuredClone(s);
  }

  private loseUnsent(room: Room): void {
    for (const u of room.unsent) u.failed = true;
  }

  private append(room: Room, sender: User, text: string): PrivateMessage {
    room.lastSeq += 1;
    const message: PrivateMessage = { seq: room.lastSeq, sender, text, created_at: this.host.now() };
    room.messages.push(message);
    if (room.messages.length > KEPT) room.messages.shift();
    return message;
  }
}
