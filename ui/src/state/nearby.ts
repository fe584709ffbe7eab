// The nearby-devices list: read every second while its dialog is open, and the invitation of
// one device, whose refusal stays next to that device.
import type { PrivateCommands } from "../private/bridge";
import type { DiscoveryStatus, NearbyDevice } from "../private/records";
import type { Uuid } from "../records";
import { Guard } from "./guarded";
import { Poller } from "./poller";
import type { PrivateHooks } from "./private_rooms";
import { Store } from "./store";
import type { Timer } from "./timer";

export const PRIVATE_NEARBY_MS = 1000;

export interface NearbyState {
  /** Null until the first answer. */
  status: DiscoveryStatus | null;
  devices: NearbyDevice[];
  /** The device being invited now. */
  inviting: Uuid | null;
  /** The back end's refusal of the last invitation, by device. */
  refusal: { device: Uuid; message: string } | null;
  /** Why the list could not be read. */
  error: string | null;
}

const IDLE: NearbyState = { status: null, devices: [], inviting: null, refusal: null, error: null };

export class NearbyController {
  readonly state = new Store<NearbyState>(IDLE);
  private readonly poller: Poller;
  private readonly guard: Guard;

  constructor(
    private readonly commands: PrivateCommands,
    timer: Timer,
    hooks: PrivateHooks,
  ) {
    this.poller = new Poller(() => this.poll(), PRIVATE_NEARBY_MS, timer);
    this.guard = new Guard(hooks.failed);
  }

  get polling(): boolean {
    return this.poller.isActive;
  }

  /** The dialog opened: the list is read at once and then every second. */
  show(): void {
    this.guard.renew();
    this.state.set(IDLE);
    this.poller.start();
  }

  hide(): void {
    this.guard.renew();
    this.poller.stop();
    this.state.set(IDLE);
  }

  /** Starts a room for one device; its id, or null when the back end refused (the refusal is kept). */
  async invite(device: NearbyDevice): Promise<Uuid | null> {
    if (this.state.get().inviting !== null) return null;
    this.state.update((s) => ({ ...s, inviting: device.id, refusal: null }));
    const answer = await this.guard.run(() => this.commands.inviteNearby(device.id, device.matched_account?.id));
    if (!answer) return null;
    const refusal = answer.ok ? null : { device: device.id, message: answer.failure.message };
    this.state.update((s) => ({ ...s, inviting: null, refusal }));
    return answer.ok ? answer.value : null;
  }

  private async poll(): Promise<void> {
    const answer = await this.guard.run(() => this.commands.nearby());
    if (!answer) return;
    const s = this.state.get();
    if (!answer.ok) {
      this.state.set({ ...s, error: answer.failure.message });
      return;
    }
    const { status, devices } = answer.value;
    if (s.status === status && s.error === null && JSON.stringify(s.devices) === JSON.stringify(devices)) return;
    this.state.set({ ...s, status, devices, error: null });
  }
}
