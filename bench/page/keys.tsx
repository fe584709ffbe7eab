// What one key costs in the page: the input event of a key typed into a field and everything
// the page draws for it, in the message box and in the AI prompt, each beside a conversation of
// many messages. Run by run.mjs; the figures and what they leave out are in README.md.
import { act } from "preact/test-utils";
import { mountPage, type Page } from "../../ui/tests/dom";

const MESSAGES = Number(process.env.PELNIX_BENCH_MESSAGES ?? 300);
const KEYS = Number(process.env.PELNIX_BENCH_KEYS ?? 200);
const TEXT = "Summarise this conversation for me please. ";

/** Milliseconds per key: the value grows by one character, its input event runs, and the renders
 *  and effects it caused are flushed, as the engine does before the next frame. */
async function perKey(page: Page, field: HTMLTextAreaElement): Promise<number> {
  const samples: number[] = [];
  for (let i = 0; i < KEYS; i++) {
    const started = performance.now();
    await act(() => {
      field.value += TEXT[i % TEXT.length];
      field.dispatchEvent(new window.Event("input", { bubbles: true }) as unknown as Event);
    });
    samples.push(performance.now() - started);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)]!;
}

async function main(): Promise<void> {
  const page = await mountPage({ saved: "alice" });
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  for (let i = 0; i < MESSAGES; i++) page.fake.post(i % 2 ? "bob" : "alice", direct, `message ${i}: ${TEXT.repeat(2)}`);
  await page.fake.invoke("ai_save_assistant", { provider: "deep_seek", name: "seeker", model: "deepseek-chat", baseUrl: "", key: "sk-1" });
  await act(() => page.app.openConversation(direct));
  await page.timer.advance(1700);
  await page.settle();
  const shown = page.root.querySelectorAll("[data-test=message]").length;

  const box = await perKey(page, page.find("[data-test=composer-input]") as HTMLTextAreaElement);
  await page.click(page.find("[data-test=ai-toggle]")!);
  await page.settle();
  const prompt = await perKey(page, page.find("[data-test=ai-prompt]") as HTMLTextAreaElement);
  console.log(JSON.stringify({ messages_shown: shown, keys: KEYS, message_box_ms_per_key: +box.toFixed(3), ai_prompt_ms_per_key: +prompt.toFixed(3) }));
  page.unmount();
}

await main();
