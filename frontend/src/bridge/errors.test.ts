import { expect, it } from "vitest";
import { failureText } from "./errors";

it.each([
  ["plain text", "用户名或密码错误", "用户名或密码错误"],
  ["empty text", "", "回退"],
  ["an error's message", new Error("页面错误"), "页面错误"],
  ["an error without message", new Error(""), "回退"],
  ["no value", undefined, "回退"],
  ["an object", { message: "x" }, "回退"],
])("failureText of %s", (_name, err, want) => {
  expect(failureText(err, "回退")).toBe(want);
});
