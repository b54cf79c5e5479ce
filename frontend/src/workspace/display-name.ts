// A readable display name suggested from a model identifier, e.g. "library/qwen2.5:7b" → "Qwen2.5 7B".
export function deriveDisplayName(modelId: string): string {
  let rest = modelId.trim();
  rest = rest.slice(rest.lastIndexOf("/") + 1);
  if (rest.endsWith(":latest")) rest = rest.slice(0, -":latest".length);
  return rest
    .split(/[:_-]+/)
    .filter((piece) => piece !== "")
    .map(namePiece)
    .join(" ");
}

function namePiece(piece: string): string {
  const size = /^(\d+)[bB]$/.exec(piece);
  if (size) return `${size[1]}B`;
  // By code point, so a leading character outside the BMP is not split.
  const [first = "", ...others] = Array.from(piece);
  return first.toUpperCase() + others.join("");
}
