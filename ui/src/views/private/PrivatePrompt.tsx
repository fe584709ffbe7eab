import { useApp, useStore } from "../hooks";
import { InvitationCard, SHARED_CONVERSATION } from "./InvitationCard";
import { conversationTitle } from "../../format/names";

/** The invitation this window is to show, over the page without taking the focus. */
export function PrivatePrompt() {
  const app = useApp();
  const list = useStore(app.privateRooms.state);
  const { directory } = useStore(app.chat.state);
  const room = app.privateRooms.prompted();
  if (!room) return null;
  const conversation = app.conversation(room.conversation);
  return (
    <div class="private-prompt">
      <InvitationCard
        room={room}
        answer={list.answer}
        directory={directory}
        conversation={room.conversation === null ? null : conversation ? conversationTitle(conversation, directory, app.selfId()) : SHARED_CONVERSATION}
        selfId={app.selfId()}
        onAnswer={(accept) => void app.privateRooms.respond(room.id, accept)}
      />
    </div>
  );
}
