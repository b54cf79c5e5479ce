// Times arrive as RFC 3339 texts, with up to nine fractional digits.
const RFC3339 = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

// The system locale's default date-and-time form; a text that is not a point in time shows as it came.
export function rowTime(updatedAt: string): string {
  if (updatedAt === "") return "";
  const parts = RFC3339.exec(updatedAt);
  if (!parts) return updatedAt;
  // Date reads at most milliseconds; the rest would make some engines refuse the text.
  const fraction = (parts[3] ?? "").slice(0, 4);
  const zone = parts[4]?.toUpperCase() ?? "Z";
  const when = new Date(`${parts[1]}T${parts[2]}${fraction}${zone}`);
  if (Number.isNaN(when.getTime())) return updatedAt;
  return when.toLocaleString();
}
