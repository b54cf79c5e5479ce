import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, expect, it } from "vitest";
import { themeStorageKey } from "../theme/theme";
import { ThemeToggle } from "./theme-toggle";

beforeEach(() => {
  localStorage.clear();
  document.documentElement.setAttribute("data-theme", "light");
});

it("shows the other theme as its action and switches every toggle at once", async () => {
  render(
    <>
      <ThemeToggle />
      <ThemeToggle />
    </>,
  );
  const toggles = screen.getAllByRole("button", { name: "切换到暗色模式" });
  expect(toggles).toHaveLength(2);
  expect(toggles[0]).toHaveTextContent("◐");
  expect(toggles[0]).toHaveAttribute("title", "暗色模式");

  fireEvent.click(toggles[0] as HTMLElement);
  // The attribute watch answers in the same task, before the next paint.
  const dark = await screen.findAllByRole("button", { name: "切换到浅色模式" });
  expect(dark).toHaveLength(2);
  expect(dark[1]).toHaveTextContent("◑");
  expect(dark[1]).toHaveAttribute("title", "浅色模式");
  expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  expect(localStorage.getItem(themeStorageKey)).toBe("dark");
});

it("follows a change of data-theme made elsewhere", async () => {
  render(<ThemeToggle />);
  await act(async () => {
    document.documentElement.setAttribute("data-theme", "dark");
    await Promise.resolve();
  });
  expect(await screen.findByRole("button", { name: "切换到浅色模式" })).toBeInTheDocument();
});
