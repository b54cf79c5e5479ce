// The ready call a consumer can paste: one curl line against the published model's public endpoint.

// A word for a POSIX shell: single quotes, with a single quote inside written as '\''.
function shellWord(text: string): string {
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

// The chat-completions address under an OpenAI-compatible base ("…/v1", with or without a slash).
export function chatCompletionsURL(endpoint: string): string {
  return `${endpoint.trim().replace(/\/+$/, "")}/chat/completions`;
}

export function curlExample(
  endpoint: string,
  modelId: string,
  keyPlaceholder: string,
  prompt: string,
): string {
  const body = JSON.stringify({ model: modelId, messages: [{ role: "user", content: prompt }] });
  return [
    "curl",
    shellWord(chatCompletionsURL(endpoint)),
    "-H",
    shellWord(`Authorization: Bearer ${keyPlaceholder}`),
    "-H",
    shellWord("Content-Type: application/json"),
    "-d",
    shellWord(body),
  ].join(" ");
}
