import { type RefObject, useEffect } from "react";
import "./scroll-cue.css";

// Scroll bars are hidden everywhere, so an area that scrolls says so itself: while there is more
// content above or below, it carries data-more-above / data-more-below, and scroll-cue.css fades that
// edge out. Give the element the class "scroll-cue".
export function useScrollCue(ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => {
      // A pixel of slack: fractional layouts leave a sub-pixel rest at the end.
      const above = el.scrollTop > 1;
      const below = el.scrollTop + el.clientHeight < el.scrollHeight - 1;
      el.toggleAttribute("data-more-above", above);
      el.toggleAttribute("data-more-below", below);
    };
    update();
    el.addEventListener("scroll", update, { passive: true });
    // Content that grows or shrinks (a row added, a line wrapped) changes what is out of sight.
    const sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    const watchChildren = () => {
      if (!sizes) return;
      sizes.disconnect();
      sizes.observe(el);
      for (const child of el.children) sizes.observe(child);
    };
    watchChildren();
    const children = new MutationObserver(() => {
      watchChildren();
      update();
    });
    children.observe(el, { childList: true });
    return () => {
      el.removeEventListener("scroll", update);
      sizes?.disconnect();
      children.disconnect();
    };
  }, [ref]);
}
