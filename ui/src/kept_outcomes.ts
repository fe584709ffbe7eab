// What the back end kept for this page of the window while the page that asked was gone: sends
// that failed and AI answers that arrived (the `kept_outcomes` answer). Beside records.ts rather
// than in it: an AI answer is an AI record (ai/records.ts), and those build on records.ts.
import type { AiReply, Assistant } from "./ai/records";
import type { Uuid } from "./records";

/** A send that failed while the page that made it was gone; `reply_to` is null when nothing is quoted. */
export interface KeptSend {
  conversation: Uuid;
  message: { nonce: Uuid; text: string; reply_to: number | null };
  error: string;
  /** When the send began, on the service's clock. */
  started_at: number;
}

/** An AI answer that arrived while the page that asked for it was gone. */
export interface KeptAiAnswer {
  conversation: Uuid;
  /** The reviewed request's id, the nonce its reply is published with. */
  disclosure: Uuid;
  assistant: Assistant;
  reply: AiReply;
}

/** What the back end kept for this page of the window since one last asked. */
export interface KeptOutcomes {
  sends: KeptSend[];
  ai_answers: KeptAiAnswer[];
}
