// The last user name that signed in successfully. Only the name: the password is never stored.
export const rememberedUserKey = "veldrin.login";

export function readRememberedUser(): string {
  try {
    const stored = window.localStorage.getItem(rememberedUserKey);
    if (stored === null) return "";
    const parsed: unknown = JSON.parse(stored);
    if (parsed !== null && typeof parsed === "object" && "username" in parsed) {
      const name = (parsed as { username: unknown }).username;
      return typeof name === "string" ? name : "";
    }
    return "";
  } catch {
    return "";
  }
}

export function rememberUser(username: string) {
  try {
    window.localStorage.setItem(rememberedUserKey, JSON.stringify({ username }));
  } catch {
    // Unusable storage only loses the remembered name.
  }
}
