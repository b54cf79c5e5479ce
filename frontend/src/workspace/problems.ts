// Turns the backend's failure texts for the common cases into one line that names the address and
// says what to do. The backend's texts stay as they are (callers and checks rely on them); the page
// only rewrites what it shows, and keeps the original for "详情".
import { problemTexts as t } from "../texts";
import { providerCard } from "./catalogue";

export interface Problem {
  text: string;
  // The backend's own words, offered under "详情".
  detail: string;
}

export interface ProblemContext {
  // The service address the action used, for texts that do not carry it (an HTTP status).
  address?: string;
  // The provider the form names, for its start example.
  providerId?: string;
  // How long the failed call took: a control-plane time-out lasts the backend's full 15 s.
  elapsedMs?: number;
}

// The control plane's text for a failure with no answer it could read (time-out, reset, a proxy's
// HTML error page): one of the backend's fixed texts, matched exactly.
const CONTROL_PLANE_FAILED = "网络或服务异常，请稍后重试";
// The backend gives up on a control-plane request after 15 s; a failure that late is its time limit.
const CONTROL_PLANE_LIMIT_MS = 14_500;

// host:port of an address ("http://127.0.0.1:8000/v1" gives "127.0.0.1:8000"); the text itself when it
// does not read as an address.
function hostOf(address: string): { host: string; hostPort: string } {
  try {
    const u = new URL(address.trim());
    if (u.host !== "") return { host: u.hostname, hostPort: u.host };
  } catch {
    // not an address
  }
  const text = address.trim() || t.localServer;
  return { host: text, hostPort: text };
}

// The address named in a transport failure ("Get \"http://…/v1/models\": …"), else the context's.
function addressIn(raw: string, ctx: ProblemContext) {
  const quoted = /"(https?:\/\/[^"\s]+)"/.exec(raw)?.[1];
  return hostOf(quoted ?? ctx.address ?? "");
}

const unresolved =
  /could not resolve host|couldn't resolve host|could not resolve proxy|name or service not known|temporary failure in name resolution/i;
const tls = /\bssl\b|\btls\b|certificate|wrong version number|handshake/i;
const timedOut = /timed out|timeout was reached|deadline exceeded/i;
const refused = /couldn't connect to server|connection refused|failed to connect/i;
const cut =
  /reset by peer|empty reply from server|transfer closed|recv failure|send failure|connection (was )?reset|connection closed/i;
const status = /返回 HTTP (\d{3})\b/;

// The problem behind `raw`, or null when the text is already one a person can act on.
export function explainProblem(raw: string, ctx: ProblemContext = {}): Problem | null {
  if (raw === CONTROL_PLANE_FAILED) {
    const late = (ctx.elapsedMs ?? 0) >= CONTROL_PLANE_LIMIT_MS;
    return { text: late ? t.controlPlaneTimedOut : t.controlPlaneBroken, detail: raw };
  }
  const { host, hostPort } = addressIn(raw, ctx);
  const problem = (text: string): Problem => ({ text, detail: raw });
  // Local-server failures start with the backend's "连接失败: " and quote curl's English after it.
  if (raw.startsWith("连接失败") || /"https?:\/\//.test(raw)) {
    if (unresolved.test(raw)) return problem(t.unresolved(host));
    if (tls.test(raw)) return problem(t.tls(hostPort));
    if (timedOut.test(raw)) return problem(t.timedOut(hostPort));
    if (refused.test(raw)) {
      const card = providerCard(ctx.providerId ?? "");
      return problem(t.refused(hostPort, card.name, card.docsHint));
    }
    if (cut.test(raw)) return problem(t.cut(hostPort));
    return problem(t.unreachable(hostPort));
  }
  const code = Number(status.exec(raw)?.[1] ?? 0);
  if (code === 401 || code === 403) return problem(t.unauthorized(hostPort, code));
  if (code === 404) return problem(t.noModelsPath(hostPort));
  if (code >= 500 && code <= 599) return problem(t.serverError(hostPort, code));
  return null;
}
