import { phaseWords, roomTitle } from "../../private/words";
import { useApp, useStore } from "../hooks";
import { Icon } from "../icons";

/** This device's private rooms above the conversations, in their own colour. */
export function PrivateRooms() {
  const app = useApp();
  const { rooms } = useStore(app.privateRooms.state);
  const openId = useStore(app.privateRoom.state).id;
  const { directory } = useStore(app.chat.state);
  if (rooms.length === 0) return null;
  return (
    <section class="private-rooms" aria-label="Private rooms">
      <h2 class="section-title">Private rooms</h2>
      <ul data-test="private-rooms">
        {rooms.map((room) => {
          const open = room.id === openId;
          const phase = phaseWords(room.phase, room.hosted);
          return (
            <li key={room.id}>
              <button
                type="button"
                class={open ? "row private-row open" : "row private-row"}
                aria-current={open ? "true" : undefined}
                onClick={() => app.openPrivateRoom(room.id)}
                data-test="private-room-row"
                data-room={room.id}
              >
                <span class="private-mark" aria-hidden="true">
                  <Icon name="nearby" />
                </span>
                <span class="row-main">
                  <span class="row-title">{roomTitle(room, (id) => app.conversation(id), directory, app.selfId())}</span>
                  <span class="row-preview">{room.hosted ? `${phase.label}, hosted here` : phase.label}</span>
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
