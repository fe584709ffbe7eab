import { render } from "preact";
import { createBridge } from "./bridge";
import { nativeChannel, windowLabel, type Channel } from "./channel";
import { App } from "./state/app";
import { PrivateListController } from "./state/private_rooms";
import { systemTimer } from "./state/timer";
import { AppContext } from "./views/hooks";
import { InvitationWindow } from "./views/InvitationWindow";
import { Root } from "./views/Root";
import "./styles/app.css";
import "./styles/ai.css";
import "./styles/transfers.css";
import "./styles/private.css";

/** Starts the page on a channel: the application's own, or the harness's stand-in. */
export function boot(channel: Channel, label: string = windowLabel()): App | null {
  const mount = document.getElementById("root");
  if (!mount) return null;
  const bridge = createBridge(channel);
  if (label === "private-invitation") {
    // This window has no session of its own; a refusal is shown on the card it belongs to.
    const rooms = new PrivateListController(bridge.private, systemTimer, { failed: () => {} });
    render(<InvitationWindow bridge={bridge} rooms={rooms} />, mount);
    rooms.begin();
    return null;
  }
  const app = new App(bridge);
  render(
    <AppContext.Provider value={app}>
      <Root />
    </AppContext.Provider>,
    mount,
  );
  app.start();
  return app;
}

if (!(globalThis as { __pelnixHarness?: boolean }).__pelnixHarness) boot(nativeChannel());
