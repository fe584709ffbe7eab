// The shapes of private rooms, their messages, QR codes and nearby devices as the private-chat
// commands send and take them.
import type { User, Uuid } from "../records";

export type PrivatePhase =
  | "discovering"
  | "waiting"
  | "invited"
  | "authenticating"
  | "connected"
  | "missed"
  | "failed"
  | "ended";

export interface PrivateRoomSummary {
  id: Uuid;
  conversation: Uuid | null;
  host: User;
  invited: User[];
  participants: User[];
  phase: PrivatePhase;
  open: boolean;
  hosted: boolean;
}

export interface PrivateRooms {
  rooms: PrivateRoomSummary[];
  /** The room whose invitation this window is to show now. */
  prompt: Uuid | null;
}

export interface PrivateMessage {
  seq: number;
  sender: User;
  text: string;
  created_at: number;
}

/** A text this device sent that nobody has confirmed yet, or (failed) that nobody will receive. */
export interface PrivateUnsentText {
  number: number;
  text: string;
  failed: boolean;
}

export interface PrivateRoomView extends PrivateRoomSummary {
  /** Changes when the room's connection is replaced; message numbers then start again. */
  connection: Uuid;
  messages: PrivateMessage[];
  unsent: PrivateUnsentText[];
}

/** The content of a room's QR code, and what `private_scan` reads back. */
export interface PrivateCode {
  room: Uuid;
  host: Uuid;
  addresses: string[];
  secret: Uuid;
  expires_at: number;
}

export type DiscoveryStatus = "starting" | "network_unavailable" | "discovery_failed" | "ready" | "clock_wrong";

export interface NearbyDevice {
  id: Uuid;
  matched_account: User | null;
}

export interface NearbyDevices {
  status: DiscoveryStatus;
  devices: NearbyDevice[];
}

/** The payload of "private-invitation-accepted". */
export interface AcceptedInvitation {
  id: Uuid;
  conversation: Uuid | null;
}
