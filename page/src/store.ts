// The one project the page edits, and who redraws when it changes.
import { emptyProject, type Project } from "./edit";

let project: Project = emptyProject();
const listeners: (() => void)[] = [];

export function current(): Project {
  return project;
}

export function replace(next: Project): void {
  project = next;
  changed();
}

export function changed(): void {
  for (const listener of listeners) listener();
}

export function onChange(listener: () => void): void {
  listeners.push(listener);
}
