import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { PageDissolve } from "./page-dissolve";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

let mounts = 0;
function Counter({ name }: { name: string }) {
  const [n, setN] = useState(() => {
    mounts++;
    return 0;
  });
  return (
    <button type="button" onClick={() => setN(n + 1)}>
      {name} {n}
    </button>
  );
}

function page(key: string) {
  return <Counter name={key} />;
}

function layers(container: HTMLElement) {
  return [...container.querySelectorAll(".page-dissolve__layer")] as HTMLElement[];
}

it("shows the first page at once, then cross-fades to a new key for the duration", () => {
  mounts = 0;
  const { container, rerender } = render(<PageDissolve pageKey="login">{page("login")}</PageDissolve>);
  expect(layers(container)).toHaveLength(1);
  expect(layers(container)[0]?.className).not.toContain("entering");

  rerender(<PageDissolve pageKey="publish">{page("publish")}</PageDissolve>);
  const [leaving, entering] = layers(container);
  expect(leaving).toHaveAttribute("data-page", "login");
  expect(leaving).toHaveAttribute("aria-hidden", "true");
  expect(leaving?.hasAttribute("inert")).toBe(true);
  expect(leaving?.className).toContain("leaving");
  expect(entering).toHaveAttribute("data-page", "publish");
  expect(entering?.className).toContain("entering");

  // The new page answers at once, and keeps its state after the fade.
  fireEvent.click(screen.getByRole("button", { name: "publish 0" }));
  act(() => {
    vi.advanceTimersByTime(699);
  });
  expect(layers(container)).toHaveLength(2);
  act(() => {
    vi.advanceTimersByTime(1);
  });
  expect(layers(container)).toHaveLength(1);
  expect(screen.getByRole("button", { name: "publish 1" })).toBeInTheDocument();
  expect(mounts).toBe(2);
});

it("a change during the fade rebuilds the pair from the current page and restarts the time", () => {
  const { container, rerender } = render(
    <PageDissolve pageKey="a" duration={500}>
      {page("a")}
    </PageDissolve>,
  );
  rerender(
    <PageDissolve pageKey="b" duration={500}>
      {page("b")}
    </PageDissolve>,
  );
  act(() => {
    vi.advanceTimersByTime(300);
  });
  mounts = 0;
  rerender(
    <PageDissolve pageKey="a" duration={500}>
      {page("a")}
    </PageDissolve>,
  );
  expect(layers(container).map((l) => l.dataset.page)).toEqual(["b", "a"]);
  // The page that returns is a new one, not the old frozen layer.
  expect(mounts).toBe(1);
  act(() => {
    vi.advanceTimersByTime(300);
  });
  expect(layers(container)).toHaveLength(2);
  act(() => {
    vi.advanceTimersByTime(200);
  });
  expect(layers(container).map((l) => l.dataset.page)).toEqual(["a"]);
});
