// The timeline: the clips in order, each with its in and out points and a transition
// into the next, and one text over the edit.
import { editDuration, place, TRANSITIONS, type Clip, type Transition } from "./edit";
import { byId, make, seconds } from "./shell";
import { changed, current } from "./store";

function numberInput(className: string, value: number, onChange: (value: number) => void): HTMLInputElement {
  const input = make("input", { type: "number", className, min: "0", step: "0.01", value: value.toFixed(2) });
  input.addEventListener("change", () => {
    const parsed = Number(input.value);
    if (Number.isFinite(parsed) && parsed >= 0) onChange(parsed);
    changed();
  });
  return input;
}

function row(clip: Clip, index: number, atSec: number, last: boolean): HTMLLIElement {
  const li = make("li", {}, make("strong", { textContent: clip.name }), ` at ${seconds(atSec)} `);
  li.append(
    make("label", {}, "in ", numberInput("in", clip.inSec, (v) => (clip.inSec = Math.min(v, clip.outSec)))),
    make("label", {}, " out ", numberInput("out", clip.outSec, (v) => (clip.outSec = Math.max(v, clip.inSec)))),
  );
  if (!last) {
    const transition = make("select", { className: "transition" });
    for (const name of TRANSITIONS) {
      transition.append(make("option", { value: name, textContent: name === "" ? "cut" : name, selected: name === clip.transition }));
    }
    transition.addEventListener("change", () => {
      clip.transition = transition.value as Transition;
      changed();
    });
    li.append(
      make("label", {}, " then ", transition),
      make("label", {}, " ", numberInput("transition-sec", clip.transitionSec, (v) => (clip.transitionSec = v)), " s"),
    );
  }
  const remove = make("button", { type: "button", className: "remove", textContent: "Remove" });
  remove.addEventListener("click", () => {
    current().clips.splice(index, 1);
    changed();
  });
  li.append(" ", remove);
  return li;
}

export function renderTimeline(): void {
  const project = current();
  const placed = place(project.clips);
  byId("timeline").replaceChildren(...placed.map((p, i) => row(p.clip, i, p.atSec, i === placed.length - 1)));
  byId("duration").textContent = seconds(editDuration(project.clips));
  byId<HTMLInputElement>("text").value = project.text.text;
  byId<HTMLInputElement>("text-at").value = String(project.text.atSec);
  byId<HTMLInputElement>("text-dur").value = String(project.text.durSec);
}

export function setUpTimeline(): void {
  const text = byId<HTMLInputElement>("text");
  const at = byId<HTMLInputElement>("text-at");
  const dur = byId<HTMLInputElement>("text-dur");
  const update = () => {
    const item = current().text;
    item.text = text.value;
    item.atSec = Math.max(0, Number(at.value) || 0);
    item.durSec = Math.max(0, Number(dur.value) || 0);
    changed();
  };
  for (const input of [text, at, dur]) input.addEventListener("change", update);
}
