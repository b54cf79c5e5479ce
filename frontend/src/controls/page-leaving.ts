import { createContext, useContext } from "react";

// True inside a page that is fading out: it is gone for the user, so it applies no more answers and
// starts nothing new, although it stays drawn until the fade ends. The shell's cross-fade provides it;
// controls and pages only read it.
export const PageLeavingContext = createContext(false);

export function usePageLeaving(): boolean {
  return useContext(PageLeavingContext);
}
