import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createBridge, FALLBACK_FAILURE_TEXT, secretBody, toFailure } from "../src/bridge";
import type { Channel } from "../src/channel";

function recording(answer: unknown = null) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const raw: { command: string; body: Uint8Array; headers: Record<string, string> }[] = [];
  const channel: Channel = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return answer;
    },
    invokeRaw: async (command, body, headers) => {
      raw.push({ command, body, headers });
      return null;
    },
    listen: () => () => {},
  };
  return { bridge: createBridge(channel), calls, raw };
}

describe("failures from the channel", () => {
  const cases: [string, unknown, string, boolean][] = [
    ["an expired CommandError", { expired: true, message: "Your session has expired. Sign in again." }, "Your session has expired. Sign in again.", true],
    ["a CommandError", { expired: false, message: "Sign in to continue" }, "Sign in to continue", false],
    ["the shell's argument text", "invalid args `seq` for command `hide_message`: bad", "invalid args `seq` for command `hide_message`: bad", false],
    ["a script error", new TypeError("x is undefined"), FALLBACK_FAILURE_TEXT, false],
    ["an object without expired", { message: "half a shape" }, FALLBACK_FAILURE_TEXT, false],
    ["an empty text", "", FALLBACK_FAILURE_TEXT, false],
    ["nothing", undefined, FALLBACK_FAILURE_TEXT, false],
    ["a number", 42, FALLBACK_FAILURE_TEXT, false],
  ];
  for (const [name, reason, message, expired] of cases) {
    it(name, () => {
      const f = toFailure(reason);
      assert.equal(f.message, message);
      assert.equal(f.expired, expired);
    });
  }

  it("a rejected command rejects with the Failure", async () => {
    const channel: Channel = {
      invoke: () => Promise.reject({ expired: true, message: "gone" }),
      invokeRaw: () => Promise.reject("no"),
      listen: () => () => {},
    };
    const bridge = createBridge(channel);
    await assert.rejects(bridge.sync(), { name: "Failure", message: "gone", expired: true });
    await assert.rejects(bridge.setProfileImage("avatar", new Uint8Array()), { message: "no", expired: false });
  });
});

describe("command arguments", () => {
  it("leaves out what the page has no value for", async () => {
    const { bridge, calls } = recording();
    await bridge.messages("c1");
    await bridge.messages("c1", 40, "lunch");
    await bridge.respondContact("u1", true, null);
    await bridge.respondContact("u1", false, "r1");
    await bridge.files({}, undefined);
    assert.deepEqual(calls.map((c) => c.args), [
      { conversation: "c1" },
      { conversation: "c1", before: 40, search: "lunch" },
      { userId: "u1", accept: true },
      { userId: "u1", accept: false, requestId: "r1" },
      { filter: {} },
    ]);
    for (const c of calls) assert.ok(Object.values(c.args).every((v) => v !== undefined));
  });

  it("uses camelCase top-level keys and keeps records as they are", async () => {
    const { bridge, calls } = recording();
    await bridge.restoreSession("a1", "https://s");
    await bridge.addContact("u2", "hi");
    await bridge.setContactNotes("u2", { remark: "B", contact_info: "desk" });
    await bridge.readUpdate("c1", { sent: [7] });
    await bridge.sendMessage("c1", { nonce: "n", text: "t" });
    await bridge.createConversation({ kind: "group", title: "G", contact_ids: ["u2"] });
    await bridge.setCloseAction("tray");
    assert.deepEqual(
      calls.map((c) => [c.command, c.args]),
      [
        ["restore_session", { accountId: "a1", server: "https://s" }],
        ["add_contact", { userId: "u2", greeting: "hi" }],
        ["set_contact_notes", { id: "u2", notes: { remark: "B", contact_info: "desk" } }],
        ["read_update", { conversation: "c1", update: { sent: [7] } }],
        ["send_message", { conversation: "c1", message: { nonce: "n", text: "t" } }],
        ["create_conversation", { request: { kind: "group", title: "G", contact_ids: ["u2"] } }],
        ["set_close_action", { action: "tray" }],
      ],
    );
  });

  it("sends a profile image as a raw body with its kind in the header", async () => {
    const { bridge, raw } = recording();
    await bridge.setProfileImage("cover", new Uint8Array([1, 2, 3]));
    assert.equal(raw[0]!.command, "set_profile_image");
    assert.deepEqual(raw[0]!.headers, { "pelnix-profile-image": "cover" });
    assert.deepEqual([...raw[0]!.body], [1, 2, 3]);
  });

  it("sends passwords and keys only as secret calls, whose body it empties once answered", async () => {
    const { bridge, calls, raw } = recording();
    await bridge.login("https://s", "alice", "pw \"é\"", true);
    await bridge.ai.saveAssistant("grok", "g", "m", "", "xai-key");
    await bridge.ai.testConnection("grok", "https://b", "xai-key");
    // Without a key the call is a plain one.
    await bridge.ai.saveAssistant("grok", "g", "m", "");
    await bridge.ai.testConnection("grok", "");
    assert.deepEqual(calls.map((c) => [c.command, c.args]), [
      ["ai_save_assistant", { provider: "grok", name: "g", model: "m", baseUrl: "" }],
      ["ai_test_connection", { provider: "grok", baseUrl: "" }],
    ]);
    const sent: [string, Record<string, string>, string][] = [
      ["login", { "pelnix-secret": "password" }, '{"server":"https://s","handle":"alice","register":true}\0pw "é"'],
      ["ai_save_assistant", { "pelnix-secret": "key" }, '{"provider":"grok","name":"g","model":"m","baseUrl":""}\0xai-key'],
      ["ai_test_connection", { "pelnix-secret": "key" }, '{"provider":"grok","baseUrl":"https://b"}\0xai-key'],
    ];
    assert.deepEqual(raw.map((r) => [r.command, r.headers]), sent.map(([command, headers]) => [command, headers]));
    for (const [i, [, , body]] of sent.entries()) {
      assert.equal(raw[i]!.body.length, new TextEncoder().encode(body).length);
      assert.ok(raw[i]!.body.every((byte) => byte === 0), "the body is emptied once the call is answered");
    }
  });

  it("writes a secret call's body as the back end reads it", () => {
    const body = secretBody({ server: "https://s", absent: undefined }, "pw é");
    assert.equal(new TextDecoder().decode(body), '{"server":"https://s"}\0pw é');
  });
});
