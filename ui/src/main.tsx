import { render } from "preact";
import { createBridge } from "./bridge";
import { nativeChannel, windowLabel, type Channel } from "./channel";
import { App } from "./state/app";
import { AppContext } from "./views/hooks";
import { InvitationWindow } from "./views/InvitationWindow";
import { Root } from "./views/Root";
import "./styles/app.css";
import "./styles/ai.css";
import "./styles/transfers.css";

/** Starts the page on a channel: the application's own, or the harness's stand-in. */
export function boot(channel: Channel, label: string = windowLabel()): App | null {
  const mount = document.getElementById("root");
  if (!mount) return null;
  if (label === "private-invitation") {
    render(<InvitationWindow />, mount);
    return null;
  }
  const app = new App(createBridge(channel));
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
