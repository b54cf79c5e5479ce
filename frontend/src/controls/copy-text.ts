// Puts text on the clipboard where the page may. Where it may not (no clipboard, permission refused,
// an insecure origin), the shown copy of the text is selected so Ctrl+C takes it.
export async function copyOrSelect(text: string, shown: HTMLElement | null): Promise<"copied" | "selected"> {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return "copied";
  } catch {
    if (shown) {
      const selection = window.getSelection();
      selection?.removeAllRanges();
      const range = document.createRange();
      range.selectNodeContents(shown);
      selection?.addRange(range);
    }
    return "selected";
  }
}
