// A bridge token from `openssl rand -base64 32` holds "+", "/" and "=": opened from the printed
// address, the page must send it back exactly as set, or every call is refused.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { cspViolations, type Session, startSession } from "./browser";

// 32 bytes in base64, with each of the characters form decoding or a URL would change.
const TOKEN = "q+7mZ/Yk3Jx+Ma9c0Lw2vR8t+Ue5HbN1sPdQfG6iKo4=";

describe("a base64 bridge token", () => {
  let s: Session;

  beforeAll(async () => {
    s = await startSession({ agentEnv: { VELDRIN_BRIDGE_TOKEN: TOKEN } });
  }, 120_000);

  afterAll(async () => {
    await s?.stop();
  });

  test("opened from the printed address, the page signs in with it", async () => {
    const { page } = s;
    expect(s.token).toBe(TOKEN);
    const sent: string[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/bridge/")) sent.push(r.headers().authorization ?? "");
    });
    await s.signIn();
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(new Set(sent)).toEqual(new Set([`Bearer ${TOKEN}`]));
    expect(await page.evaluate(() => sessionStorage.getItem("veldrin:bridge-token"))).toBe(TOKEN);
    expect(await cspViolations(page)).toEqual([]);
  });
});
