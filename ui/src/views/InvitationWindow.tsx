// The small window labelled "private-invitation" shows only the pending private invitation.
// It never moves the focus itself: it pops up over whatever the person is doing, and the
// buttons are there for Tab and Enter once they turn to it.
import { useEffect, useState } from "preact/hooks";
import type { Bridge } from "../bridge";
import { EMPTY_DIRECTORY, type Directory, type Uuid } from "../records";
import { conversationTitle } from "../format/names";
import type { PrivateListController } from "../state/private_rooms";
import { useStore } from "./hooks";
import { InvitationCard, SHARED_CONVERSATION } from "./private/InvitationCard";

interface Known {
  directory: Directory;
  /** The signed-in account when this window is told it (the main window's saved sign-in). */
  selfId: Uuid;
}

export function InvitationWindow({ bridge, rooms }: { bridge: Bridge; rooms: PrivateListController }) {
  const s = useStore(rooms.state);
  const room = rooms.prompted();
  const [known, setKnown] = useState<Known>({ directory: EMPTY_DIRECTORY, selfId: "" });

  // Names come from the local history, read once for each invitation shown.
  useEffect(() => {
    if (!room) return;
    let live = true;
    void Promise.allSettled([bridge.directory(), bridge.preferences()]).then(([directory, preferences]) => {
      if (!live) return;
      setKnown({
        directory: directory.status === "fulfilled" ? directory.value : EMPTY_DIRECTORY,
        selfId: preferences.status === "fulfilled" ? (preferences.value.saved_account?.user.id ?? "") : "",
      });
    });
    return () => {
      live = false;
    };
  }, [room?.id]);

  // The window is not told which account is signed in; an invitation to one account is to this one.
  const selfId = known.selfId || (room && room.invited.length === 1 ? room.invited[0]!.id : "");
  const answered = s.answer?.accepted ? s.answer : null;
  let conversation: string | null = null;
  if (room?.conversation) {
    const found = known.directory.conversations.find((c) => c.id === room.conversation);
    conversation = found ? conversationTitle(found, known.directory, selfId) : SHARED_CONVERSATION;
  }
  return (
    <main class="invitation" data-test="invitation-window">
      <h1 class="visually-hidden">Private room invitation</h1>
      {room ? (
        <InvitationCard
          compact
          room={room}
          answer={s.answer}
          directory={known.directory}
          conversation={conversation}
          selfId={selfId}
          onAnswer={(accept) => void rooms.respond(room.id, accept)}
        />
      ) : answered ? (
        <p class="invitation-done" role="status" data-test="invitation-accepted">
          Accepted. The room opens in the main window.
        </p>
      ) : (
        <>
          <img src="icon.svg" alt="" width={40} height={40} />
          <p class="muted">No private invitation is waiting.</p>
        </>
      )}
    </main>
  );
}
