import { useEffect, useState } from "preact/hooks";
import { DropZone } from "./ComposerShare";
import { ConversationView } from "./ConversationView";
import { useApp, useStore } from "./hooks";
import { PrivatePrompt } from "./private/PrivatePrompt";
import { PrivateRoomView } from "./private/PrivateRoomView";
import { Sidebar } from "./Sidebar";

/** Two panes side by side from this width; below it one pane with a back button. */
const TWO_PANES_PX = 720;

function useNarrow(): boolean {
  const query = `(max-width: ${TWO_PANES_PX - 1}px)`;
  const [narrow, setNarrow] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const change = () => setNarrow(list.matches);
    list.addEventListener("change", change);
    return () => list.removeEventListener("change", change);
  }, [query]);
  return narrow;
}

export function Main() {
  const app = useApp();
  const conversation = useStore(app.timeline.state).conversationId;
  const room = useStore(app.privateRoom.state).id;
  const narrow = useNarrow();
  const open = conversation !== null || room !== null;
  const showList = !narrow || !open;
  const showPane = !narrow || open;
  return (
    <main class={narrow ? "main narrow" : "main"} data-test="main">
      {/* The window's name, for those who move through it by headings. */}
      <h1 class="visually-hidden">Pelnix</h1>
      {showList && <Sidebar shareNotes={!showPane} />}
      {showPane && (room !== null ? <PrivateRoomView narrow={narrow} /> : <ConversationView narrow={narrow} />)}
      <DropZone />
      <PrivatePrompt />
    </main>
  );
}
