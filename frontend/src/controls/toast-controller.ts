import { useCallback, useEffect, useMemo, useRef, useState } from "react";

export type ToastPhase = "hidden" | "enter" | "visible" | "leave";

export const toastEnterMs = 380;
export const toastHoldMs = 2600;
export const toastLeaveMs = 320;

interface ToastState {
  message: string;
  phase: ToastPhase;
  // Counts shows, so a show during "enter" (same text or not) still plays the entrance again.
  serial: number;
}

// Times one notice: enter, hold, leave. Every show/dismiss cancels the earlier timers, so a late timer
// of an older notice can never hide a newer one. There is no queue: a new show replaces the notice.
export function useToastController(): {
  message: string;
  phase: ToastPhase;
  serial: number;
  show(text: string): void;
  dismiss(): void;
} {
  const [state, setState] = useState<ToastState>({ message: "", phase: "hidden", serial: 0 });
  const current = useRef<ToastState>({ message: "", phase: "hidden", serial: 0 });
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  const set = useCallback((next: ToastState) => {
    current.current = next;
    setState(next);
  }, []);

  const cancel = useCallback(() => {
    for (const t of timers.current) clearTimeout(t);
    timers.current = [];
  }, []);

  const leave = useCallback(
    (message: string, serial: number) => {
      set({ message, phase: "leave", serial });
      timers.current.push(setTimeout(() => set({ message: "", phase: "hidden", serial }), toastLeaveMs));
    },
    [set],
  );

  const show = useCallback(
    (text: string) => {
      cancel();
      const serial = current.current.serial + 1;
      set({ message: text, phase: "enter", serial });
      timers.current.push(setTimeout(() => set({ message: text, phase: "visible", serial }), toastEnterMs));
      timers.current.push(setTimeout(() => leave(text, serial), toastEnterMs + toastHoldMs));
    },
    [cancel, set, leave],
  );

  const dismiss = useCallback(() => {
    cancel();
    if (current.current.phase !== "hidden") leave(current.current.message, current.current.serial);
  }, [cancel, leave]);

  useEffect(() => cancel, [cancel]);

  return useMemo(
    () => ({ message: state.message, phase: state.phase, serial: state.serial, show, dismiss }),
    [state.message, state.phase, state.serial, show, dismiss],
  );
}
