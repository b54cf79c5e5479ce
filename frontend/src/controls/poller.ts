import { useEffect, useRef } from "react";

// Asks `fetch` every `intervalMs` while the page is visible, one call at a time: a tick that finds a call
// still in flight waits for it, and a hidden page asks nothing until it is shown again (then at once).
// `now` asks at once, or right after the call in flight when there is one.
export class Poller {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  private again = false;
  private running = false;

  constructor(
    private readonly fetch: () => Promise<void>,
    private readonly intervalMs: number,
    private readonly visible: () => boolean = () => document.visibilityState === "visible",
  ) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.now();
  }

  stop(): void {
    this.running = false;
    this.again = false;
    this.clear();
  }

  // The page was shown or hidden.
  visibilityChanged(): void {
    if (!this.running) return;
    if (this.visible()) this.now();
    else this.clear();
  }

  now(): void {
    if (!this.running) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.clear();
    if (!this.visible()) return;
    this.inFlight = true;
    this.fetch()
      .catch(() => {
        // The owner reports its own failures; the rhythm goes on.
      })
      .finally(() => {
        this.inFlight = false;
        if (!this.running) return;
        if (this.again) {
          this.again = false;
          this.now();
        } else this.schedule();
      });
  }

  private schedule(): void {
    this.clear();
    if (this.visible()) this.timer = setTimeout(() => this.now(), this.intervalMs);
  }

  private clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// A Poller that runs while `enabled` and the component is mounted; the returned function asks at once.
export function usePoller(fetch: () => Promise<void>, intervalMs: number, enabled: boolean): () => void {
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const poller = useRef<Poller | null>(null);
  useEffect(() => {
    if (!enabled) return;
    const p = new Poller(() => fetchRef.current(), intervalMs);
    poller.current = p;
    const onVisibility = () => p.visibilityChanged();
    document.addEventListener("visibilitychange", onVisibility);
    p.start();
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      p.stop();
      if (poller.current === p) poller.current = null;
    };
  }, [intervalMs, enabled]);
  return useRef(() => poller.current?.now()).current;
}
