// Failures reach the screens as text: the backend rejects with a plain string, the page's own
// failures are Error objects. Anything without text gets the action's fallback.
export function failureText(err: unknown, fallback: string): string {
  if (typeof err === "string") return err !== "" ? err : fallback;
  if (err instanceof Error) return err.message !== "" ? err.message : fallback;
  return fallback;
}
