// Which field a back-end text is about, so the page can show it beside that field.

export type SettingsField = "name" | "model" | "baseUrl" | "key" | "card";
export type RequestField = "prompt" | "provider" | "scope" | "files" | "request";

const SETTINGS: Record<string, SettingsField> = {
  "Use 1–32 letters, numbers, underscores or hyphens for the mention name": "name",
  "That mention name is already in use": "name",
  "Enter the provider's model ID": "model",
  "Enter a valid HTTPS API base URL": "baseUrl",
  "Enter an HTTPS API base URL without credentials, query parameters or a fragment": "baseUrl",
  "Enter an API key": "key",
  "Enter the API key for the new base URL": "key",
  "Enter a valid API key": "key",
  "Replace the stored API key in Settings": "key",
};

export function settingsField(message: string): SettingsField {
  // The key could not be sealed or unsealed by the system's data protection.
  if (message.startsWith("Windows could not ")) return "key";
  return SETTINGS[message] ?? "card";
}

const REQUEST: Record<string, RequestField> = {
  "Enter a prompt of up to 8 KiB": "prompt",
  "Configure this AI assistant in Settings": "provider",
  "Choose up to 60 recent messages": "scope",
  "Select between 1 and 60 messages": "scope",
  "Some selected messages are unavailable in this chat": "scope",
  "Could not read a selected message": "scope",
  "The selected message contains no text": "scope",
  "Some files are unavailable for this request. Select them again.": "files",
};

export function requestField(message: string): RequestField {
  return REQUEST[message] ?? "request";
}

/** Send failures after which the draft is still there, only its review is out of date. */
export const STALE_REVIEW_TEXTS = new Set(["Review a fresh disclosure before sending", "The selected context has changed"]);
