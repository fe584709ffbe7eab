// AI assistants on the in-memory back end: the settings cards, and a request from a conversation
// through its review to the published answer, as a person works them.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { mountPage, type Page } from "./dom";

async function typeInto(page: Page, input: Element, value: string) {
  await act(() => {
    const field = input as HTMLInputElement;
    field.value = value;
    field.dispatchEvent(new window.Event("input", { bubbles: true }) as unknown as Event);
  });
  await page.settle();
}

async function openSettings(page: Page) {
  await act(() => page.app.openDialog({ kind: "settings" }));
  await page.settle();
  return page.find("[data-test=ai-assistants]")!;
}

const card = (page: Page, provider: string) => page.find(`[data-test=ai-card-${provider}]`)!;
const inCard = (page: Page, provider: string, test: string) => page.find(`[data-test=${test}]`, undefined, card(page, provider));

async function fill(page: Page, provider: string, fields: Partial<Record<"ai-name" | "ai-model" | "ai-base" | "ai-key", string>>) {
  for (const [test, value] of Object.entries(fields)) await typeInto(page, inCard(page, provider, test)!, value);
}

describe("AI assistants in settings", () => {
  it("one card per provider; a saved key is never shown back, only said to be saved", async () => {
    const page = await mountPage({ saved: "alice" });
    await openSettings(page);
    assert.deepEqual(
      [...page.root.querySelectorAll("[data-test^=ai-card-]")].map((c) => c.getAttribute("data-test")).filter((t) => t !== "ai-card-status" && t !== "ai-card-notice"),
      ["ai-card-open_ai", "ai-card-deep_seek", "ai-card-grok"],
    );
    assert.ok(card(page, "grok").querySelector("img.provider-mark[src='providers/grok.svg']"));

    await fill(page, "grok", { "ai-name": " grokky ", "ai-model": "grok-3", "ai-key": "xai-secret-key" });
    await page.click(inCard(page, "grok", "ai-save")!);
    assert.equal(inCard(page, "grok", "ai-card-status")?.textContent, "Set up as @grokky");
    assert.ok(inCard(page, "grok", "ai-key-saved"));
    assert.equal((inCard(page, "grok", "ai-key") as HTMLInputElement).value, "");
    assert.equal(page.root.innerHTML.includes("xai-secret-key"), false);
    assert.deepEqual(page.fake.callsOf("ai_save_assistant").at(-1), {
      provider: "grok", name: " grokky ", model: "grok-3", baseUrl: "", key: "xai-secret-key",
    });
    // The key came as a secret call, never as argument text.
    assert.deepEqual(page.fake.secretCalls, ["ai_save_assistant"]);

    // Testing with the stored key leaves the key out; a listed model can be taken over.
    await page.click(inCard(page, "grok", "ai-test")!);
    assert.deepEqual(page.fake.callsOf("ai_test_connection").at(-1), { provider: "grok", baseUrl: "" });
    assert.match(inCard(page, "grok", "ai-test-outcome")!.textContent!, /Connected\. The provider lists 3 models/);
    await page.click(page.find("[data-test=ai-model-choice]", "deepseek-chat", card(page, "grok"))!);
    assert.equal((inCard(page, "grok", "ai-model") as HTMLInputElement).value, "deepseek-chat");

    await page.click(inCard(page, "grok", "ai-remove")!);
    assert.equal(inCard(page, "grok", "ai-card-status")?.textContent, "Not set up");
    assert.equal(inCard(page, "grok", "ai-key-saved"), null);
    page.unmount();
  });

  it("sends a key field of spaces, which the back end refuses, instead of keeping the stored key", async () => {
    const page = await mountPage({ saved: "alice" });
    await openSettings(page);
    await fill(page, "grok", { "ai-name": "grokky", "ai-model": "grok-3", "ai-key": "xai-secret-key" });
    await page.click(inCard(page, "grok", "ai-save")!);
    await fill(page, "grok", { "ai-key": "   " });
    for (const [button, command] of [["ai-test", "ai_test_connection"], ["ai-save", "ai_save_assistant"]]) {
      await page.click(inCard(page, "grok", button)!);
      assert.equal(page.fake.callsOf(command).at(-1)?.key, "   ", command);
      assert.equal(inCard(page, "grok", "ai-error-key")?.textContent, "Enter a valid API key", command);
    }
    assert.equal(inCard(page, "grok", "ai-test-outcome"), null);
    assert.equal(inCard(page, "grok", "ai-card-notice"), null);
    page.unmount();
  });

  const refusals: { what: string; fields: Record<string, string>; field: string; text: string }[] = [
    { what: "a name with a space", fields: { "ai-name": "my helper", "ai-model": "m", "ai-key": "k" }, field: "name",
      text: "Use 1–32 letters, numbers, underscores or hyphens for the mention name" },
    { what: "a model with a space", fields: { "ai-name": "h", "ai-model": "gpt 4", "ai-key": "k" }, field: "model", text: "Enter the provider's model ID" },
    { what: "an http base", fields: { "ai-name": "h", "ai-model": "m", "ai-base": "http://example.com/v1", "ai-key": "k" }, field: "baseUrl",
      text: "Enter an HTTPS API base URL without credentials, query parameters or a fragment" },
    { what: "no key yet", fields: { "ai-name": "h", "ai-model": "m" }, field: "key", text: "Enter an API key" },
    { what: "a key with a space", fields: { "ai-name": "h", "ai-model": "m", "ai-key": "sk 1" }, field: "key", text: "Enter a valid API key" },
  ];
  for (const c of refusals) {
    it(`shows the back end's text beside the field it is about (${c.what})`, async () => {
      const page = await mountPage({ saved: "alice" });
      await openSettings(page);
      await fill(page, "open_ai", c.fields);
      await page.click(inCard(page, "open_ai", "ai-save")!);
      const shown = inCard(page, "open_ai", `ai-error-${c.field}`);
      assert.equal(shown?.textContent, c.text);
      // Beside its own field: the message follows that input in the same cell.
      assert.ok(shown!.parentElement!.querySelector("input"));
      assert.equal(inCard(page, "open_ai", "ai-card-status")?.textContent, "Not set up");
      page.unmount();
    });
  }
});

async function withAssistant(page: Page) {
  await page.fake.invoke("ai_save_assistant", { provider: "deep_seek", name: "seeker", model: "deepseek-chat", baseUrl: "", key: "sk-1" });
}

async function openRequest(page: Page) {
  const direct = page.fake.roomWithTitle(null, "alice", "bob");
  await act(() => page.app.openConversation(direct));
  await page.settle();
  await page.click(page.find("[data-test=ai-toggle]")!);
  return direct;
}

const message = (page: Page, text: string) => page.find("[data-test=message]", text)!;

describe("an AI request from a conversation", () => {
  it("chooses messages and a file, reviews exactly what is sent, sends once and publishes the answer", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const direct = await openRequest(page);
    const [opened] = page.fake.callsOf("ai_open_view");
    assert.equal(opened!.conversation, direct);
    assert.equal(page.find("[data-test=composer]"), null, "the request takes the composer's place");
    assert.ok(page.find("[data-test=ai-provider-deep_seek]"));

    // Messages chosen in the timeline, by click and by Space.
    await page.click(page.find("[data-test=ai-scope-selected]")!);
    await page.click(message(page, "Lunch at noon tomorrow?"));
    await page.key(message(page, "Yes, see you there"), " ");
    assert.equal(page.root.querySelectorAll(".msg.chosen").length, 2);
    assert.equal(page.find("[data-test=message-choice]", undefined, page.find("[data-test=recalled]")!.closest(".msg")!), null,
      "a recalled message cannot be chosen");

    // A cancelled dialog changes nothing; a picked file is listed.
    page.fake.ai.picks.push(null, { name: "plan.txt", text: "Café at 12\n<b>not markup</b>" });
    await page.click(page.find("[data-test=ai-add-file]")!);
    assert.equal(page.root.querySelectorAll("[data-test=ai-file]").length, 0);
    await page.click(page.find("[data-test=ai-add-file]")!);
    assert.match(page.find("[data-test=ai-file]")!.textContent!, /plan\.txt/);

    await typeInto(page, page.find("[data-test=ai-prompt]")!, "  Where do we meet? ");
    await page.click(page.find("[data-test=ai-prepare]")!);
    const review = page.find("[data-test=ai-review]")!;
    assert.equal(page.find("[data-test=ai-endpoint]")!.textContent, "https://api.deepseek.com/responses");
    assert.equal(page.find("[data-test=ai-review-model]")!.textContent, "deepseek-chat");
    assert.equal(review.querySelectorAll("[data-test=ai-review-message]").length, 2);
    assert.equal(review.querySelector("b"), null, "file text is never markup");
    const exact = page.find("[data-test=ai-exact]")!.textContent!;

    // A change after the review makes it stale until it is prepared again.
    await page.key(message(page, "Lunch at noon tomorrow?"), " ");
    assert.ok(page.find("[data-test=ai-stale]"));
    assert.equal((page.find("[data-test=ai-send]") as HTMLButtonElement).disabled, true);
    await page.key(message(page, "Lunch at noon tomorrow?"), " ");
    await page.click(page.find("[data-test=ai-prepare-again]")!);
    assert.equal(page.find("[data-test=ai-stale]"), null);
    assert.equal(page.find("[data-test=ai-exact]")!.textContent, exact);

    page.fake.ai.answer = () => "Meet at <b>Café</b>\n  by the door";
    await page.click(page.find("[data-test=ai-send]")!);
    assert.deepEqual(page.fake.ai.sent.map((s) => [s.endpoint, s.context]), [["https://api.deepseek.com/responses", exact]]);
    const answer = page.find("[data-test=ai-answer-text]")!;
    assert.equal(answer.textContent, "Meet at <b>Café</b>\n  by the door");
    assert.equal(answer.querySelector("b"), null, "the answer is never markup");
    assert.ok(page.find("[data-test=ai-answer] img.provider-mark[src='providers/deepseek.svg']"));
    assert.equal(page.root.querySelectorAll(".msg.choosing").length, 0, "no choosing while the answer is shown");

    await page.click(page.find("[data-test=ai-publish]")!);
    const [published] = page.fake.callsOf("publish_ai_reply");
    assert.equal(published!.view, opened!.view, "published from the view the answer was asked in");
    const bob = page.fake.byHandle("bob")!.user.id;
    assert.deepEqual(published!.reply, {
      nonce: (published!.reply as { nonce: string }).nonce, provider: "deep_seek", text: "Meet at <b>Café</b>\n  by the door",
      created_at: page.timer.now(), readers: [bob],
    });
    await page.timer.advance(1700);
    const reply = message(page, "Meet at <b>Café</b>");
    assert.ok(reply.querySelector(".ai-badge img[src='providers/deepseek.svg']"), "the AI reply keeps its badge");
    assert.equal(reply.querySelector("b"), null);
    // The next request starts fresh in the same view.
    assert.equal((page.find("[data-test=ai-prompt]") as HTMLTextAreaElement).value, "");
    assert.equal(page.fake.callsOf("ai_begin").length, 2);
    page.unmount();
  });

  it("a review the back end no longer accepts says so; a failed send starts a new request without its files", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    await openRequest(page);
    await page.click(page.find("[data-test=ai-add-file]")!);
    await typeInto(page, page.find("[data-test=ai-prompt]")!, "Sum up");
    await page.click(page.find("[data-test=ai-prepare]")!);

    page.fake.failNext("ai_send", { expired: false, message: "Review a fresh disclosure before sending" });
    await page.click(page.find("[data-test=ai-send]")!);
    assert.ok(page.find("[data-test=ai-stale]"));

    await page.click(page.find("[data-test=ai-prepare-again]")!);
    page.fake.failNext("ai_send", { expired: false, message: "Could not reach the AI provider" });
    await page.click(page.find("[data-test=ai-send]")!);
    assert.match(page.find("[data-test=ai-send-error]")!.textContent!, /^Could not reach the AI provider/);
    assert.equal(page.root.querySelectorAll("[data-test=ai-file]").length, 0);
    assert.equal((page.find("[data-test=ai-prompt]") as HTMLTextAreaElement).value, "Sum up");
    const drafts = page.fake.callsOf("ai_begin").map((a) => a.draft);
    assert.equal(drafts.length, 2);
    assert.notEqual(drafts[0], drafts[1]);
    page.unmount();
  });

  const refusals: { what: string; setup: (page: Page) => Promise<void>; test: string; text: string }[] = [
    { what: "an empty prompt", setup: async () => {}, test: "ai-prompt-error", text: "Enter a prompt of up to 8 KiB" },
    {
      what: "no messages chosen",
      setup: async (page) => {
        await page.click(page.find("[data-test=ai-scope-selected]")!);
        await typeInto(page, page.find("[data-test=ai-prompt]")!, "x");
      },
      test: "ai-scope-error",
      text: "Select between 1 and 60 messages",
    },
    {
      what: "61 recent messages",
      setup: async (page) => {
        await typeInto(page, page.find("[data-test=ai-recent]")!, "61");
        await typeInto(page, page.find("[data-test=ai-prompt]")!, "x");
      },
      test: "ai-scope-error",
      text: "Choose up to 60 recent messages",
    },
  ];
  for (const c of refusals) {
    it(`shows a refused preparation beside its field (${c.what})`, async () => {
      const page = await mountPage({ saved: "alice" });
      await withAssistant(page);
      await openRequest(page);
      await c.setup(page);
      await page.click(page.find("[data-test=ai-prepare]")!);
      assert.equal(page.find(`[data-test=${c.test}]`)?.textContent, c.text);
      assert.equal(page.find("[data-test=ai-review]"), null);
      page.unmount();
    });
  }

  it("in a group the answer goes to the members chosen for it; Escape leaves a review unsent", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    await act(() => page.app.openConversation(page.fake.roomWithTitle("Weekend plans", "alice")));
    await page.settle();
    await page.click(page.find("[data-test=ai-toggle]")!);
    await typeInto(page, page.find("[data-test=ai-prompt]")!, "Who brings snacks?");
    await page.click(page.find("[data-test=ai-prepare]")!);
    await page.key(page.find("[data-test=ai-review] h3")!, "Escape");
    assert.equal(page.find("[data-test=ai-review]"), null);
    assert.equal((page.find("[data-test=ai-prompt]") as HTMLTextAreaElement).value, "Who brings snacks?");
    await page.click(page.find("[data-test=ai-prepare]")!);
    await page.click(page.find("[data-test=ai-send]")!);
    const readers = [...page.root.querySelectorAll<HTMLInputElement>("[data-test=ai-reader]")];
    assert.deepEqual(readers.map((r) => r.checked), [true, true]);
    await page.click(page.find("[data-test=ai-reader]", undefined, page.find("label", "carol", page.find("[data-test=ai-answer]")!)!)!);
    await page.click(page.find("[data-test=ai-publish]")!);
    const [published] = page.fake.callsOf("publish_ai_reply");
    assert.deepEqual((published!.reply as { readers: string[] }).readers, [page.fake.byHandle("bob")!.user.id]);
    page.unmount();
  });

  it("without an assistant it leads to the settings; another conversation closes the view", async () => {
    const page = await mountPage({ saved: "alice" });
    await openRequest(page);
    await page.click(page.find("[data-test=ai-open-settings]")!);
    assert.ok(page.find("[data-test=ai-card-open_ai]"));
    await act(() => page.app.closeTopDialog());
    await page.settle();
    const [opened] = page.fake.callsOf("ai_open_view");
    await act(() => page.app.openConversation(page.fake.roomWithTitle("Weekend plans", "alice")));
    await page.settle();
    assert.deepEqual(page.fake.callsOf("ai_close_view"), [{ view: opened!.view }]);
    assert.ok(page.find("[data-test=composer]"));
    page.unmount();
  });
});

describe("fields that keep every key", () => {
  // Keys the store has not taken in yet (the input events of a quick typist still queued behind
  // a slow render): the field already holds them, and the button acts on what the field holds.
  const holdsWithoutInput = (field: Element, value: string) => ((field as HTMLInputElement).value = value);

  it("the review is of the prompt as the field holds it when Review is pressed", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    await openRequest(page);
    await page.click(page.find("[data-test=ai-scope-prompt]")!);
    await typeInto(page, page.find("[data-test=ai-prompt]")!, "Summarise th");
    holdsWithoutInput(page.find("[data-test=ai-prompt]")!, "Summarise this conversation for me");
    await page.click(page.find("[data-test=ai-prepare]")!);
    const prepared = page.fake.callsOf("ai_prepare").at(-1)!.selection as { prompt: string };
    assert.equal(prepared.prompt, "Summarise this conversation for me");
    page.unmount();
  });

  it("an assistant is saved with its fields as they hold it when Save is pressed", async () => {
    const page = await mountPage({ saved: "alice" });
    await openSettings(page);
    await fill(page, "grok", { "ai-name": "g", "ai-model": "grok-3", "ai-base": "https://llm.example.net/", "ai-key": "xai-1" });
    holdsWithoutInput(inCard(page, "grok", "ai-base")!, "https://llm.example.net/v1");
    await page.click(inCard(page, "grok", "ai-save")!);
    assert.equal(page.fake.callsOf("ai_save_assistant").at(-1)!.baseUrl, "https://llm.example.net/v1");
    page.unmount();
  });
});

describe("an AI request that outlives its panel", () => {
  const prepared = async (page: Page, prompt: string) => {
    await typeInto(page, page.find("[data-test=ai-prompt]")!, prompt);
    await page.click(page.find("[data-test=ai-prepare]")!);
  };
  const open = async (page: Page, id: string) => {
    await act(() => page.app.openConversation(id));
    await page.settle();
  };
  const replies = (page: Page, id: string, text: string) => page.fake.messagesIn(id).filter((m) => m.text === text).length;

  it("an answer that comes while the person is elsewhere waits in its conversation; published twice it is one reply", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const direct = await openRequest(page);
    const group = page.fake.roomWithTitle("Weekend plans", "alice");
    await prepared(page, "Where?");
    page.fake.ai.hold = true;
    await page.click(page.find("[data-test=ai-send]")!);
    assert.match(page.find("[data-test=ai-waiting]")!.textContent!, /the answer is kept here for you/);
    assert.ok(page.find("[data-test=ai-cancel-send]"));

    // Another conversation, then the panel's close button after coming back: the wait goes on.
    await open(page, group);
    assert.ok(page.find("[data-test=composer]"));
    await open(page, direct);
    assert.ok(page.find("[data-test=ai-cancel-send]"), "the wait is shown again");
    await page.click(page.find("[data-test=ai-close]")!);
    await open(page, group);
    page.fake.ai.release();
    await page.settle();
    assert.equal(page.find("[data-test=ai-answer]"), null, "not shown in another conversation");

    await open(page, direct);
    assert.equal(page.find("[data-test=ai-answer-text]")!.textContent, "Answer from deepseek-chat: Where?");
    assert.equal(page.fake.ai.sent.length, 1);
    // A publish whose answer was lost is tried again under the same nonce: one reply.
    page.fake.loseNextAnswer("publish_ai_reply", { expired: false, message: "Could not reach the Pelnix server." });
    await page.click(page.find("[data-test=ai-publish]")!);
    assert.ok(page.find("[data-test=ai-publish-error]"));
    await page.click(page.find("[data-test=ai-publish]")!);
    const nonces = page.fake.callsOf("publish_ai_reply").map((c) => (c.reply as { nonce: string }).nonce);
    assert.deepEqual(nonces, [page.fake.callsOf("ai_send")[0]!.approval, page.fake.callsOf("ai_send")[0]!.approval], "the disclosure id is the nonce");
    assert.equal(replies(page, direct, "Answer from deepseek-chat: Where?"), 1);
    assert.equal(page.find("[data-test=ai-answer]"), null);

    // Published or discarded, it is not offered again.
    await open(page, group);
    await open(page, direct);
    assert.ok(page.find("[data-test=composer]"));
    page.unmount();
  });

  it("Cancel stops the request, from the panel that sent it or one shown again; nothing comes of it", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const direct = await openRequest(page);
    const group = page.fake.roomWithTitle("Weekend plans", "alice");
    page.fake.ai.hold = true;
    for (const away of [false, true]) {
      await prepared(page, "Where?");
      await page.click(page.find("[data-test=ai-send]")!);
      if (away) {
        await open(page, group);
        await open(page, direct);
      }
      const sent = page.fake.callsOf("ai_send").at(-1)!;
      await page.click(page.find("[data-test=ai-cancel-send]")!);
      assert.deepEqual(page.fake.callsOf("ai_cancel").at(-1)!.draft, sent.draft, `away: ${away}`);
      assert.equal(page.fake.ai.holding, 0);
      assert.equal(page.find("[data-test=ai-send-error]")!.textContent, "The AI request was cancelled");
      assert.ok(page.find("[data-test=ai-prompt]"), "back to the request");
      await open(page, group);
      await open(page, direct);
      assert.ok(page.find("[data-test=composer]"), "nothing kept");
      await page.click(page.find("[data-test=ai-toggle]")!);
    }
    assert.equal(page.fake.callsOf("publish_ai_reply").length, 0);
    page.unmount();
  });

  it("the readers follow the directory: one who left is no reader, the reply goes out", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const group = page.fake.roomWithTitle("Weekend plans", "alice");
    await open(page, group);
    await page.click(page.find("[data-test=ai-toggle]")!);
    await prepared(page, "Who brings snacks?");
    await page.click(page.find("[data-test=ai-send]")!);
    assert.equal(page.root.querySelectorAll("[data-test=ai-reader]").length, 2);
    page.fake.leave(group, "carol");
    await page.timer.advance(1700);
    assert.equal(page.root.querySelectorAll("[data-test=ai-reader]").length, 1);
    await page.click(page.find("[data-test=ai-publish]")!);
    assert.equal(page.find("[data-test=ai-publish-error]"), null);
    assert.deepEqual((page.fake.callsOf("publish_ai_reply")[0]!.reply as { readers: string[] }).readers, [page.fake.byHandle("bob")!.user.id]);
    page.unmount();
  });

  it("a recall of a reviewed message makes the review out of date; its controls show instead of turning the text", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const direct = await openRequest(page);
    const chosen = page.fake.post("bob", direct, "meet at \u202eniarT\u202c 5");
    await page.timer.advance(1700);
    await page.click(page.find("[data-test=ai-scope-selected]")!);
    await page.click(message(page, "meet at"));
    await prepared(page, "Where?");
    const exact = page.find("[data-test=ai-exact]")!;
    assert.equal(/[\u202a-\u202e]/.test(exact.textContent!), false, "no control is obeyed");
    assert.deepEqual([...exact.querySelectorAll("[data-test=ai-control]")].map((c) => c.textContent), ["\\u202e", "\\u202c"]);
    assert.deepEqual(JSON.parse(exact.textContent!).messages, [{ sender: "bob", text: "meet at \u202eniarT\u202c 5" }], "the same JSON as sent");
    assert.equal(page.find("[data-test=ai-stale]"), null);

    chosen.recalled = true;
    await page.timer.advance(1700);
    assert.match(page.find("[data-test=ai-stale]")!.textContent!, /recalled or hidden/);
    assert.equal((page.find("[data-test=ai-send]") as HTMLButtonElement).disabled, true);
    page.unmount();
  });

  it("a reviewed message the timeline let go of (far back, read from a jump) is not taken for hidden", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const direct = await openRequest(page);
    const chosen = page.fake.post("bob", direct, "the old plan");
    for (let i = 0; i < 200; i++) page.fake.post("bob", direct, `later ${i}`);
    await page.timer.advance(1700);
    await act(async () => void (await page.app.showMessage(direct, chosen.seq)));
    await page.settle();
    await page.click(page.find("[data-test=ai-scope-selected]")!);
    await page.click(message(page, "the old plan"));
    await prepared(page, "What was the plan?");
    await act(async () => void (await page.app.timeline.latest()));
    await page.settle();
    assert.equal(page.app.timeline.state.get().messages.some((m) => m.seq === chosen.seq), false, "let go of");
    await page.timer.advance(1700);
    assert.equal(page.find("[data-test=ai-stale]"), null);
    page.unmount();
  });

  it("hiding a reviewed message makes the review out of date; another message changes nothing", async () => {
    const page = await mountPage({ saved: "alice" });
    await withAssistant(page);
    const direct = await openRequest(page);
    const [kept, hidden] = [page.fake.post("bob", direct, "kept in view"), page.fake.post("bob", direct, "hidden later")];
    const other = page.fake.post("bob", direct, "not chosen");
    await page.timer.advance(1700);
    await page.click(page.find("[data-test=ai-scope-selected]")!);
    await page.click(message(page, "kept in view"));
    await page.click(message(page, "hidden later"));
    await prepared(page, "Sum up");
    await act(async () => void (await page.app.timeline.hide(other.seq)));
    await page.settle();
    assert.equal(page.find("[data-test=ai-stale]"), null);
    await act(async () => void (await page.app.timeline.hide(hidden.seq)));
    await page.settle();
    assert.match(page.find("[data-test=ai-stale]")!.textContent!, /recalled or hidden/);
    // Prepared again, the review holds what is still there.
    await page.click(page.find("[data-test=ai-prepare-again]")!);
    assert.equal(page.find("[data-test=ai-stale]"), null);
    assert.deepEqual(page.fake.callsOf("ai_prepare").at(-1)!.selection, { provider: "deep_seek", prompt: "Sum up", scope: { kind: "selected", sequences: [kept.seq] }, files: [] });
    page.unmount();
  });
});
