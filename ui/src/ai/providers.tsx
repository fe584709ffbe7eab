// The three providers as the page names and marks them (the marks are our own, under /providers/).
import type { AiProvider } from "./records";

export interface ProviderInfo {
  id: AiProvider;
  label: string;
  mark: string;
  /** Where requests go when no base address is set. */
  defaultBase: string;
}

export const PROVIDERS: Record<AiProvider, ProviderInfo> = {
  open_ai: { id: "open_ai", label: "OpenAI", mark: "providers/openai.svg", defaultBase: "https://api.openai.com/v1/" },
  deep_seek: { id: "deep_seek", label: "DeepSeek", mark: "providers/deepseek.svg", defaultBase: "https://api.deepseek.com/" },
  grok: { id: "grok", label: "Grok", mark: "providers/grok.svg", defaultBase: "https://api.x.ai/v1/" },
};

export const PROVIDER_ORDER: AiProvider[] = ["open_ai", "deep_seek", "grok"];

export function ProviderMark({ provider, size = 20 }: { provider: AiProvider; size?: number }) {
  return <img class="provider-mark" src={PROVIDERS[provider].mark} alt="" width={size} height={size} />;
}
