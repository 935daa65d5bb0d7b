// The few helpers every part of the page shares: its elements, the log, and the shell's
// error texts (invoke rejects with a string).
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function log(text: string, kind: "info" | "error" = "info"): void {
  const line = document.createElement("li");
  line.className = kind;
  line.textContent = text;
  byId("log").prepend(line);
}

export function seconds(value: number | null): string {
  return value === null ? "no duration" : `${value.toFixed(2)} s`;
}

export function make<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<HTMLElementTagNameMap[K]> = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}
