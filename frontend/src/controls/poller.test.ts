import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Poller } from "./poller";

// A fetch whose calls the test answers by hand.
function manualFetch() {
  const pending: (() => void)[] = [];
  const fetch = vi.fn(
    () =>
      new Promise<void>((resolve) => {
        pending.push(resolve);
      }),
  );
  const answer = async () => {
    pending.shift()?.();
    // Let the poller's finally run.
    await vi.advanceTimersByTimeAsync(0);
  };
  return { fetch, answer };
}

describe("poller", () => {
  let visible = true;
  beforeEach(() => {
    vi.useFakeTimers();
    visible = true;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("asks at once, then every interval after the answer, never two at a time", async () => {
    const { fetch, answer } = manualFetch();
    const p = new Poller(fetch, 2000, () => visible);
    p.start();
    expect(fetch).toHaveBeenCalledTimes(1);
    // A slow answer: ticks and `now` while it runs start nothing more.
    await vi.advanceTimersByTimeAsync(10_000);
    p.now();
    p.now();
    expect(fetch).toHaveBeenCalledTimes(1);
    // The `now` asked meanwhile runs right after the answer, once.
    await answer();
    expect(fetch).toHaveBeenCalledTimes(2);
    await answer();
    await vi.advanceTimersByTimeAsync(1999);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(3);
    p.stop();
  });

  it("a failed call keeps the rhythm", async () => {
    const fetch = vi.fn(() => Promise.reject(new Error("down")));
    const p = new Poller(fetch, 2000, () => visible);
    p.start();
    await vi.advanceTimersByTimeAsync(4000);
    expect(fetch).toHaveBeenCalledTimes(3);
    p.stop();
  });

  it("asks nothing while hidden and at once when shown again", async () => {
    const fetch = vi.fn(() => Promise.resolve());
    const p = new Poller(fetch, 2000, () => visible);
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    visible = false;
    p.visibilityChanged();
    await vi.advanceTimersByTimeAsync(60_000);
    p.now();
    expect(fetch).toHaveBeenCalledTimes(1);
    visible = true;
    p.visibilityChanged();
    expect(fetch).toHaveBeenCalledTimes(2);
    p.stop();
  });

  it("stops for good: no tick, no `now`, and an answer in flight schedules nothing", async () => {
    const { fetch, answer } = manualFetch();
    const p = new Poller(fetch, 2000, () => visible);
    p.start();
    p.stop();
    await answer();
    p.now();
    p.visibilityChanged();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
