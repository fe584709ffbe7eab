// Typed calls of the AI assistant commands, part of the bridge (bridge.ts hands them its `call`).
import type { Secret } from "../channel";
import type { Uuid } from "../records";
import type { AiProvider, AiReply, Assistant, ConnectionTest, PickedFile, PreparedRequest, PublishAiReply, Selection } from "./records";

type Call = <T>(command: string, values?: Record<string, unknown>) => Promise<T>;
/** A call whose argument `name` is a key, sent as the body of a secret call (bridge.ts). */
type CallSecret = <T>(command: string, values: Record<string, unknown>, name: string, secret: Secret) => Promise<T>;

export function aiCommands(call: Call, callSecret: CallSecret) {
  // A typed key goes only as a secret call's body; without one the call is a plain one.
  const withKey = <T>(command: string, values: Record<string, unknown>, key?: Secret) =>
    key === undefined ? call<T>(command, values) : callSecret<T>(command, values, "key", key);
  return {
    // Settings
    assistants: () => call<Assistant[]>("ai_assistants"),
    /** `key` is left out when the field is empty, so the stored key is kept. */
    saveAssistant: (provider: AiProvider, name: string, model: string, baseUrl: string, key?: Secret) =>
      withKey<Assistant[]>("ai_save_assistant", { provider, name, model, baseUrl }, key),
    removeAssistant: (provider: AiProvider) => call<Assistant[]>("ai_remove_assistant", { provider }),
    testConnection: (provider: AiProvider, baseUrl: string, key?: Secret) =>
      withKey<ConnectionTest>("ai_test_connection", { provider, baseUrl }, key),

    // The AI view of a conversation and its draft
    openView: (view: Uuid, conversation: Uuid) => call<null>("ai_open_view", { view, conversation }),
    closeView: (view: Uuid) => call<null>("ai_close_view", { view }),
    begin: (view: Uuid, draft: Uuid) => call<null>("ai_begin", { view, draft }),
    cancel: (view: Uuid, draft: Uuid) => call<null>("ai_cancel", { view, draft }),
    pickFile: (view: Uuid, draft: Uuid) => call<PickedFile | null>("ai_pick_file", { view, draft }),
    removeFile: (view: Uuid, draft: Uuid, id: Uuid) => call<null>("ai_remove_file", { view, draft, id }),
    prepare: (view: Uuid, draft: Uuid, selection: Selection) => call<PreparedRequest>("ai_prepare", { view, draft, selection }),
    send: (view: Uuid, draft: Uuid, approval: Uuid) => call<AiReply>("ai_send", { view, draft, approval }),
    /** Only from the view the answer was asked in, while it is open in the signed-in session. */
    publishReply: (view: Uuid, conversation: Uuid, reply: PublishAiReply) =>
      call<null>("publish_ai_reply", { view, conversation, reply }),
  };
}

export type AiCommands = ReturnType<typeof aiCommands>;
