// The JSON shapes of the AI assistant commands, as the back end writes and reads them.
import type { AiProvider, Uuid } from "../records";

export type { AiProvider };

/** One configured assistant; its key never leaves the back end. */
export interface Assistant {
  provider: AiProvider;
  name: string;
  model: string;
  /** null: the provider's default address. */
  base_url: string | null;
}

export interface ConnectionTest {
  authenticated: boolean;
  models: string[];
}

export type AiScope = { kind: "prompt" } | { kind: "recent"; limit: number } | { kind: "selected"; sequences: number[] };

export interface Selection {
  provider: AiProvider;
  prompt: string;
  scope: AiScope;
  files: Uuid[];
}

export interface PickedFile {
  id: Uuid;
  name: string;
  bytes: number;
}

export interface ContextMessage {
  sender: string;
  text: string;
}

export interface ContextFile {
  name: string;
  text: string;
}

export interface AiContext {
  prompt: string;
  messages: ContextMessage[];
  files: ContextFile[];
}

/** The disclosure the person reviews before anything is sent. */
export interface PreparedRequest {
  id: Uuid;
  endpoint: string;
  assistant: Assistant;
  snapshot: AiContext;
}

export interface AiReply {
  text: string;
  created_at: number;
}

export interface PublishAiReply {
  nonce: Uuid;
  provider: AiProvider;
  text: string;
  created_at: number;
  readers: Uuid[];
}
