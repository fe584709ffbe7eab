// The transfers panel with uploads under way, for the tests that work it.
import { TRANSFERS_POLL_MS } from "../src/state/transfers";
import type { Page } from "./dom";

/**
 * Shares a file of each name from the open conversation, opens the transfers panel and lets it
 * poll twice: the first two run, the others wait paused. Hands back the row of a name.
 */
export async function uploadsInThePanel(page: Page, names: string[]): Promise<(name: string) => HTMLElement> {
  page.fake.transfers.step = 1_000_000;
  for (const name of names) {
    page.fake.transfers.picks.push({ name, size: 20_000_000 });
    await page.click(page.find("[data-test=share-file]")!);
  }
  await page.click(page.find("[data-test=transfers]")!);
  await page.timer.advance(TRANSFERS_POLL_MS * 2);
  return (name: string) => page.find("[data-test=transfer]", name)!;
}
