// What the title bar's relay chip and its panel show, as pure functions of the relay's record.
import type { RelayState, RelayView } from "../bridge/appService";
import { elapsed, hhmmss, parseTime } from "../controls/time-text";
import { relayTexts as t } from "../texts";

export function chipText(state: RelayState): string {
  return t.state[state];
}

// Time since the connection started, while there is one.
export function connectedFor(view: RelayView, now: Date): string {
  const since = view.relayStatus === "offline" ? null : parseTime(view.connectedAt);
  if (!since) return t.none;
  const { h, m, s } = elapsed(since, now);
  return t.duration(h, m, s);
}

export function heartbeatText(view: RelayView): string {
  const at = parseTime(view.lastHeartbeatAt);
  return at ? hhmmss(at) : t.none;
}

export interface RelayProblem {
  text: string;
  // The agent's own words, under "详情"; empty when `text` is already them.
  detail: string;
}

const refused = /SERVICE_UNAVAILABLE|握手失败|暂停服务|暂不可用/;
const unreachable = /connection refused|failed to connect|unavailable|连接 relay 失败|DNS resolution failed/i;
const cut = /reset|closed|关闭|EOF|broken pipe|socket closed|GOAWAY/i;

// The relay's last error in one line a person can act on, with the original kept for "详情".
export function relayProblem(raw: string): RelayProblem | null {
  if (raw === "") return null;
  if (refused.test(raw)) return { text: t.refusedByRelay, detail: raw };
  if (unreachable.test(raw)) return { text: t.relayUnreachable, detail: raw };
  if (cut.test(raw)) return { text: t.relayCut, detail: raw };
  return { text: raw, detail: "" };
}

// Which of the two buttons make sense: connecting a relay that is not up, cutting one that is.
export function relayButtons(view: RelayView | null): { connect: boolean; disconnect: boolean } {
  const state = view?.relayStatus ?? "offline";
  return { connect: state !== "online", disconnect: state !== "offline" };
}
