import { deriveDisplayName } from "./display-name";

describe("deriveDisplayName", () => {
  test.each([
    ["llama3.1:8b", "Llama3.1 8B"],
    ["library/qwen2.5:latest", "Qwen2.5"],
    ["deepseek-r1:14b", "Deepseek R1 14B"],
    ["mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama 3.2 3B Instruct 4bit"],
    ["qwen2.5:7b", "Qwen2.5 7B"],
    // Blanks around it, runs of separators, separators at the ends.
    ["  phi3:mini  ", "Phi3 Mini"],
    ["a__b--:c", "A B C"],
    ["-gemma_", "Gemma"],
    // Only whole "digits + b" pieces are sizes; the rest keep their case after the first letter.
    ["70B", "70B"],
    ["x-7bit-b-1.5b", "X 7bit B 1.5b"],
    ["mistral-nemo:12B", "Mistral Nemo 12B"],
    ["GLM-4", "GLM 4"],
    // Only the last slash counts, and only a trailing ":latest" (case-sensitive) is dropped.
    ["hf.co/org/model:latest", "Model"],
    ["model:latest:q4", "Model Latest Q4"],
    ["model:LATEST", "Model LATEST"],
    ["ünïcode-名前", "Ünïcode 名前"],
    // Nothing left.
    ["", ""],
    ["   ", ""],
    ["org/", ""],
    [":latest", ""],
    ["--::__", ""],
  ])("%j gives %j", (id, name) => {
    expect(deriveDisplayName(id)).toBe(name);
  });
});
