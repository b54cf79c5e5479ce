// 16 px outline icons on a 24-unit grid, drawn in the current text colour.
function OutlineIcon({ paths, className }: { paths: string[]; className?: string }) {
  return (
    <svg
      className={className}
      width="16"
      height="16"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {paths.map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

export function PlusIcon() {
  return <OutlineIcon paths={["M12 5v14M5 12h14"]} />;
}

export function RefreshIcon({ className }: { className?: string }) {
  return <OutlineIcon className={className} paths={["M20.49 15a9 9 0 1 1-2.12-9.36L23 10", "M23 4v6h-6"]} />;
}

export function TrashIcon() {
  return (
    <OutlineIcon paths={["M9 3h6m-8 4h10m-1 0-.9 12.1a1 1 0 0 1-1 .9H9.9a1 1 0 0 1-1-.9L8 7m3 4v5m4-5v5"]} />
  );
}
