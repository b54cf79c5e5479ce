import { render, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import type { Connectivity, ListingStatus } from "../bridge/appService";
import { ModelStatusIcons } from "./model-status-icons";

it.each([
  ["published", "online", ["已发布", "在线"]],
  ["delisted", "offline", ["已下架", "离线"]],
  ["draft", "online", ["在线"]],
  ["draft", "offline", ["离线"]],
] as [ListingStatus, Connectivity, string[]][])("%s + %s shows %j", (listingStatus, connectivity, marks) => {
  render(<ModelStatusIcons connectivity={connectivity} listingStatus={listingStatus} />);
  const shown = screen.getAllByRole("img").map((el) => el.getAttribute("aria-label"));
  expect(shown).toEqual(marks);
  for (const el of screen.getAllByRole("img"))
    expect(el).toHaveAttribute("title", el.getAttribute("aria-label"));
});
