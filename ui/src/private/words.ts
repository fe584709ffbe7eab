// How private rooms and nearby discovery are put into words for the person.
import type { Conversation, Directory, Uuid } from "../records";
import { conversationTitle, displayName } from "../format/names";
import type { DiscoveryStatus, PrivatePhase, PrivateRoomSummary } from "./records";

/** The phase in a word or two, and a sentence on what it means for this device. */
export function phaseWords(phase: PrivatePhase, hosted: boolean): { label: string; detail: string } {
  switch (phase) {
    case "discovering":
      return { label: "Looking for devices", detail: "Your device is looking for the invited people's devices on this network." };
    case "waiting":
      return hosted
        ? { label: "Waiting for guests", detail: "The room is ready; nobody else has joined yet." }
        : { label: "Declined", detail: "You declined this invitation." };
    case "invited":
      return { label: "Invitation", detail: "You are invited. Accept to join." };
    case "authenticating":
      return { label: "Joining", detail: "Waiting for the host's device to let you in." };
    case "connected":
      return { label: "Connected", detail: hosted ? "Guests have joined." : "You are in the room." };
    case "missed":
      return { label: "Missed", detail: "The room closed before you answered." };
    case "failed":
      return { label: "Connection lost", detail: "The connection to the host's device failed." };
    case "ended":
      return { label: "Ended", detail: "The room has ended." };
  }
}

/** Phases after which nothing more happens in a joined room. */
export function isOver(phase: PrivatePhase): boolean {
  return phase === "ended" || phase === "missed" || phase === "failed";
}

export function statusWords(status: DiscoveryStatus): { label: string; detail: string } {
  switch (status) {
    case "starting":
      return { label: "Starting", detail: "Private chat is starting on this network. The list fills in shortly." };
    case "ready":
      return { label: "Ready", detail: "Devices signed in to Pelnix on this network are listed here." };
    case "network_unavailable":
      return { label: "Network unavailable", detail: "No allowed local network is connected." };
    case "discovery_failed":
      return { label: "Discovery failed", detail: "Nearby devices could not be looked up. It is tried again while this stays open." };
    case "clock_wrong":
      return {
        label: "Clock wrong",
        detail: "This device's clock is wrong, so its private chat credential is not valid. Set the correct date and time.",
      };
  }
}

/** The room's name: its conversation's title, or what it is without one. */
export function roomTitle(
  room: Pick<PrivateRoomSummary, "conversation" | "host" | "hosted" | "open">,
  find: (id: Uuid) => Conversation | undefined,
  directory: Directory,
  selfId: Uuid,
): string {
  const conversation = room.conversation === null ? undefined : find(room.conversation);
  if (conversation) return conversationTitle(conversation, directory, selfId);
  if (room.hosted) return room.open ? "QR code room" : "Private room";
  return `${displayName(room.host, directory)}'s room`;
}
