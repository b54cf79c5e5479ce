import type { RelayActivityView } from "../bridge/appService";
import { workspaceTexts as t } from "../texts";
import "./traffic-line.css";

// "转发 N 次", and "失败 M 次" beside it when some failed.
export function TrafficLine({ activity, className }: { activity: RelayActivityView; className?: string }) {
  return (
    <span className={className ? `traffic-line ${className}` : "traffic-line"}>
      <span className="traffic-line__count">{t.forwarded(activity.requests)}</span>
      {activity.failures > 0 ? (
        <span className="traffic-line__count traffic-line__count--failed">
          {t.failures(activity.failures)}
        </span>
      ) : null}
    </span>
  );
}
