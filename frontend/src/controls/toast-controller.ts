import { useCallback, useEffect, useMemo, useRef, useState } from "react";

export type ToastPhase = "hidden" | "enter" | "visible" | "leave";

export const toastEnterMs = 380;
export const toastHoldMs = 2600;
export const toastLeaveMs = 320;

export interface ToastOptions {
  // The original text behind a rewritten message, shown only on request under "详情".
  detail?: string;
  // Stays until dismissed or replaced: for a failure the user has to act on.
  sticky?: boolean;
}

interface ToastState {
  message: string;
  detail: string;
  phase: ToastPhase;
  // Counts shows, so a show during "enter" (same text or not) still plays the entrance again.
  serial: number;
}

const HIDDEN: ToastState = { message: "", detail: "", phase: "hidden", serial: 0 };

export interface ToastController {
  message: string;
  detail: string;
  phase: ToastPhase;
  serial: number;
  show(text: string, options?: ToastOptions): void;
  dismiss(): void;
}

// Times one notice: enter, hold, leave (a sticky one holds until dismissed). Every show/dismiss cancels
// the earlier timers, so a late timer of an older notice can never hide a newer one. There is no queue:
// a new show replaces the notice.
export function useToastController(): ToastController {
  const [state, setState] = useState<ToastState>(HIDDEN);
  const current = useRef<ToastState>(HIDDEN);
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
    (shown: ToastState) => {
      set({ ...shown, phase: "leave" });
      timers.current.push(setTimeout(() => set({ ...HIDDEN, serial: shown.serial }), toastLeaveMs));
    },
    [set],
  );

  const show = useCallback(
    (text: string, options: ToastOptions = {}) => {
      cancel();
      const shown = { message: text, detail: options.detail ?? "", serial: current.current.serial + 1 };
      set({ ...shown, phase: "enter" });
      timers.current.push(setTimeout(() => set({ ...shown, phase: "visible" }), toastEnterMs));
      if (!options.sticky)
        timers.current.push(
          setTimeout(() => leave({ ...shown, phase: "visible" }), toastEnterMs + toastHoldMs),
        );
    },
    [cancel, set, leave],
  );

  const dismiss = useCallback(() => {
    cancel();
    if (current.current.phase !== "hidden") leave(current.current);
  }, [cancel, leave]);

  useEffect(() => cancel, [cancel]);

  return useMemo(
    () => ({
      message: state.message,
      detail: state.detail,
      phase: state.phase,
      serial: state.serial,
      show,
      dismiss,
    }),
    [state.message, state.detail, state.phase, state.serial, show, dismiss],
  );
}
