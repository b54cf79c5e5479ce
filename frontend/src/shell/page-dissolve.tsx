import { type CSSProperties, type ReactNode, useEffect, useRef, useState } from "react";
import { PageLeavingContext } from "../controls/page-leaving";
import "./page-dissolve.css";

interface Layers {
  key: string;
  // Bumped on every change, so a page that comes back is a new page, never a revived old one.
  gen: number;
  leaving: { key: string; gen: number; node: ReactNode } | null;
}

// Cross-fades between pages. The new page is mounted once when the change begins and stays the same
// live page afterwards; the page being left is frozen in its last content and takes no input.
export function PageDissolve({
  pageKey,
  children,
  duration = 700,
}: {
  pageKey: string;
  children: ReactNode;
  duration?: number;
}) {
  const [layers, setLayers] = useState<Layers>({ key: pageKey, gen: 0, leaving: null });
  const lastShown = useRef<ReactNode>(children);

  let current = layers;
  if (pageKey !== layers.key) {
    current = {
      key: pageKey,
      gen: layers.gen + 1,
      leaving: { key: layers.key, gen: layers.gen, node: lastShown.current },
    };
    setLayers(current);
  }

  useEffect(() => {
    lastShown.current = children;
  });

  useEffect(() => {
    if (!current.leaving) return;
    const t = setTimeout(() => setLayers((l) => ({ ...l, leaving: null })), duration);
    return () => clearTimeout(t);
  }, [current.leaving, duration]);

  const style = { "--page-dissolve-duration": `${duration}ms` } as CSSProperties;
  return (
    <div className="page-dissolve" style={style}>
      {current.leaving ? (
        <div
          key={`${current.leaving.key}:${current.leaving.gen}`}
          className="page-dissolve__layer page-dissolve__layer--leaving"
          data-page={current.leaving.key}
          aria-hidden="true"
          inert
        >
          <PageLeavingContext value={true}>{current.leaving.node}</PageLeavingContext>
        </div>
      ) : null}
      <div
        key={`${current.key}:${current.gen}`}
        className={`page-dissolve__layer${current.leaving ? " page-dissolve__layer--entering" : ""}`}
        data-page={current.key}
      >
        <PageLeavingContext value={false}>{children}</PageLeavingContext>
      </div>
    </div>
  );
}
