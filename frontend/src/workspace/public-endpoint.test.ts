import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { chatCompletionsURL, curlExample } from "./public-endpoint";

describe("the ready call for a published model", () => {
  it.each([
    ["https://relay.example.com/v1", "https://relay.example.com/v1/chat/completions"],
    ["https://relay.example.com/v1/", "https://relay.example.com/v1/chat/completions"],
    [" http://127.0.0.1:8081/v1// ", "http://127.0.0.1:8081/v1/chat/completions"],
  ])("%j posts to %s", (endpoint, url) => {
    expect(chatCompletionsURL(endpoint)).toBe(url);
  });

  it("is one curl line with the key left for the consumer", () => {
    expect(curlExample("https://r.example/v1", "qwen2.5:7b", "<KEY>", "你好")).toBe(
      `curl 'https://r.example/v1/chat/completions' -H 'Authorization: Bearer <KEY>' -H 'Content-Type: application/json' -d '{"model":"qwen2.5:7b","messages":[{"role":"user","content":"你好"}]}'`,
    );
  });

  it("survives a shell: an identifier with quotes and dollars reaches curl unchanged", () => {
    const modelId = `it's "$HOME" \`x\``;
    const line = curlExample("https://r.example/v1", modelId, "<KEY>", "hi");
    // Let the shell split the line as it would, and print the words back.
    const words = execFileSync("sh", ["-c", `printf '%s\\n' ${line.slice("curl ".length)}`], {
      encoding: "utf8",
    }).split("\n");
    expect(JSON.parse(words[6] ?? "").model).toBe(modelId);
    expect(words[2]).toBe("Authorization: Bearer <KEY>");
  });
});
