// Short local times for figures that change while one looks at them.

const RFC3339 = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

// An RFC 3339 text as a point in time, or null when it is not one. Date reads at most milliseconds.
export function parseTime(text: string | undefined): Date | null {
  if (text === undefined || text === "") return null;
  const parts = RFC3339.exec(text);
  if (!parts) return null;
  const fraction = (parts[3] ?? "").slice(0, 4);
  const zone = parts[4]?.toUpperCase() ?? "Z";
  const when = new Date(`${parts[1]}T${parts[2]}${fraction}${zone}`);
  return Number.isNaN(when.getTime()) ? null : when;
}

const two = (n: number) => String(n).padStart(2, "0");

export function hhmm(when: Date): string {
  return `${two(when.getHours())}:${two(when.getMinutes())}`;
}

export function hhmmss(when: Date): string {
  return `${hhmm(when)}:${two(when.getSeconds())}`;
}

// Whole hours, minutes and seconds from `from` to `to`; a start in the future counts as now.
export function elapsed(from: Date, to: Date): { h: number; m: number; s: number } {
  const total = Math.max(0, Math.floor((to.getTime() - from.getTime()) / 1000));
  return { h: Math.floor(total / 3600), m: Math.floor((total % 3600) / 60), s: total % 60 };
}
