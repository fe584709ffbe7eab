// Typed calls of the private-chat commands and the acceptance event, part of the bridge
// (bridge.ts hands them its `call`, `callText` and `listen`).
import type { Unlisten } from "../channel";
import type { Uuid } from "../records";
import type { AcceptedInvitation, NearbyDevices, PrivateCode, PrivateRooms, PrivateRoomView } from "./records";

type Call = <T>(command: string, values?: Record<string, unknown>) => Promise<T>;
type CallText = (command: string, values?: Record<string, unknown>) => Promise<string>;
type Listen = (event: string, handler: (payload: unknown) => void) => Unlisten;

export function privateCommands(call: Call, callText: CallText, listen: Listen) {
  return {
    /** A named room for members of a conversation, or with `conversation` null a room joined only by QR code. */
    start: (conversation: Uuid | null, invited: Uuid[], open: boolean) =>
      call<Uuid>("private_start", { conversation, invited, open }),
    list: () => call<PrivateRooms>("private_list"),
    /** The `private_list` result as its JSON text. */
    listText: () => callText("private_list"),
    /** The room with its messages numbered above `after`. */
    view: (id: Uuid, after: number) => call<PrivateRoomView>("private_view", { id, after }),
    send: (id: Uuid, text: string) => call<null>("private_send", { id, text }),
    respond: (id: Uuid, accept: boolean) => call<null>("private_respond", { id, accept }),
    end: (id: Uuid) => call<null>("private_end", { id }),
    qr: (id: Uuid) => call<PrivateCode>("private_qr", { id }),
    nearby: () => call<NearbyDevices>("private_nearby"),
    /** `account` is the account the device was matched to, when it was. */
    inviteNearby: (device: Uuid, account?: Uuid) => call<Uuid>("private_invite_nearby", { device, account }),
    scan: (code: PrivateCode) => call<Uuid>("private_scan", { code }),

    onAccepted: (handler: (accepted: AcceptedInvitation) => void): Unlisten =>
      listen("private-invitation-accepted", (payload) => {
        const p = payload as Partial<AcceptedInvitation> | null;
        if (p && typeof p.id === "string") handler({ id: p.id, conversation: typeof p.conversation === "string" ? p.conversation : null });
      }),
  };
}

export type PrivateCommands = ReturnType<typeof privateCommands>;
