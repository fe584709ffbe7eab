// What the page tells a person before and after they act (happy-dom on the in-memory back end):
// the sign-in form's rule and names, and the answer to Copy text.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { act } from "preact/test-utils";
import { mountPage, submit, typeInto } from "./dom";

describe("the sign-in form", () => {
  it("names the address as its errors do", async () => {
    const page = await mountPage();
    const label = page.find("[data-test=sign-in-server]")!.closest("label")!.querySelector("span")!;
    assert.equal(label.textContent, "Server address");
    await typeInto(page, page.find("[data-test=sign-in-server]") as HTMLInputElement, "chat.example.com");
    await typeInto(page, page.find("[data-test=sign-in-handle]") as HTMLInputElement, "alice");
    await typeInto(page, page.find("[data-test=sign-in-password]") as HTMLInputElement, "pelnix-alice");
    await submit(page, page.find("form") as HTMLFormElement);
    assert.match(page.find("[data-test=sign-in-error]")!.textContent!, /server address/);
    page.unmount();
  });

  it("tells the password rule when creating an account, before the service refuses one", async () => {
    const page = await mountPage();
    assert.equal(page.find("[data-test=password-rule]"), null, "signing in to an account that exists");

    await page.click(page.find("[data-test=sign-in-register]")!);
    const rule = page.find("[data-test=password-rule]");
    assert.equal(rule?.textContent, "Choose a password of at least 8 characters.");
    assert.equal(page.find("[data-test=sign-in-password]")!.getAttribute("aria-describedby"), rule!.id);

    // The service's own refusal says the same.
    await typeInto(page, page.find("[data-test=sign-in-handle]") as HTMLInputElement, "dora");
    await typeInto(page, page.find("[data-test=sign-in-password]") as HTMLInputElement, "short");
    await submit(page, page.find("form") as HTMLFormElement);
    assert.match(page.find("[data-test=sign-in-error]")!.textContent!, /^Choose a password of at least 8 characters/);
    page.unmount();
  });
});

describe("Copy text", () => {
  const cases: { name: string; clipboard: boolean; older: boolean; toast: string }[] = [
    { name: "the clipboard takes it", clipboard: true, older: false, toast: "Copied" },
    { name: "the older way takes it", clipboard: false, older: true, toast: "Copied" },
    { name: "neither takes it", clipboard: false, older: false, toast: "The text could not be copied." },
  ];
  for (const c of cases) {
    it(`says what became of the copy (${c.name})`, async () => {
      const page = await mountPage({ saved: "alice" });
      const copied: string[] = [];
      const clipboard = navigator.clipboard as { writeText(text: string): Promise<void> };
      const writeBefore = clipboard.writeText;
      const execBefore = document.execCommand;
      clipboard.writeText = async (text) => {
        if (!c.clipboard) throw new DOMException("not allowed", "NotAllowedError");
        copied.push(text);
      };
      document.execCommand = () => c.older;
      try {
        const direct = page.fake.roomWithTitle(null, "alice", "bob");
        await act(() => page.app.openConversation(direct));
        await page.settle();
        const message = page.find("[data-test=message]", "Lunch at noon tomorrow?")!;
        message.focus();
        await page.key(message, "Enter");
        await page.click(page.find("[data-test=menu-copy]")!);
        assert.equal(page.find("[data-test=toast]")?.textContent, c.toast);
        assert.deepEqual(copied, c.clipboard ? ["Lunch at noon tomorrow?"] : []);
      } finally {
        clipboard.writeText = writeBefore;
        document.execCommand = execBefore;
        page.unmount();
      }
    });
  }
});
