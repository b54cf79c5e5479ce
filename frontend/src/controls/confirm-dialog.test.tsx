import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ConfirmDialog } from "./confirm-dialog";

function setup(open = true, labels: { confirmLabel?: string; cancelLabel?: string } = {}) {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  const view = render(
    <div className="clipping-panel">
      <ConfirmDialog
        open={open}
        title="删除模型"
        message="删除后不可恢复。"
        onConfirm={onConfirm}
        onCancel={onCancel}
        {...labels}
      />
    </div>,
  );
  return { onConfirm, onCancel, view };
}

// An owner that opens the dialog from a button, as the list panel does.
function Owner() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        删除 A
      </button>
      <button type="button">behind</button>
      <ConfirmDialog
        open={open}
        title="删除模型"
        message="删除后不可恢复。"
        onConfirm={() => setOpen(false)}
        onCancel={() => setOpen(false)}
      />
    </>
  );
}

describe("confirmation dialog", () => {
  it("draws nothing while closed and ignores Escape", () => {
    const { onCancel } = setup(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onCancel).not.toHaveBeenCalled();
  });

  it("is a modal alert dialog named by its title and described by its message, outside its owner", () => {
    const { view } = setup();
    const dialog = screen.getByRole("alertdialog", { name: "删除模型" });
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(dialog).toHaveAccessibleDescription("删除后不可恢复。");
    expect(view.container.querySelector(".clipping-panel")?.contains(dialog)).toBe(false);
    expect(screen.getByRole("button", { name: "确认删除" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "取消" })).toBeInTheDocument();
  });

  it("Escape, the backdrop and the cancel button cancel; only the confirm button confirms", () => {
    const { onConfirm, onCancel } = setup(true, { confirmLabel: "删除", cancelLabel: "再想想" });
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    fireEvent.click(screen.getByRole("button", { name: "再想想" }));
    expect(onCancel).toHaveBeenCalledTimes(3);
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(onCancel).toHaveBeenCalledTimes(3);
  });

  it("holds the keyboard while open and gives the focus back to its opener", () => {
    render(<Owner />);
    const opener = screen.getByRole("button", { name: "删除 A" });
    opener.focus();
    fireEvent.click(opener);
    const cancel = screen.getByRole("button", { name: "取消" });
    const confirm = screen.getByRole("button", { name: "确认删除" });
    expect(document.activeElement).toBe(cancel);
    // Tab and Shift+Tab go round the two buttons and never reach the page behind.
    const tab = (shiftKey = false) =>
      fireEvent.keyDown(document.activeElement as Element, { key: "Tab", shiftKey });
    tab();
    expect(document.activeElement).toBe(confirm);
    tab();
    expect(document.activeElement).toBe(cancel);
    tab(true);
    expect(document.activeElement).toBe(confirm);
    // Focus that escapes some other way is handed back.
    screen.getByRole("button", { name: "behind" }).focus();
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(document.activeElement as Element, { key: "Escape" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(opener);

    // Closing by the confirm button returns the focus as well.
    fireEvent.click(opener);
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    expect(document.activeElement).toBe(opener);
  });
});
