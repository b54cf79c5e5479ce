// The signed-in user's workspace; created afresh each time the shell shows it.
export function Workspace() {
  return <main className="workspace" aria-label="模型工作区" />;
}
