// File drops: the window itself never takes a dropped file (it would navigate away from the
// page). A drag carrying files is refused everywhere except over the shelf's tree and a file
// drop area, which take it themselves; drags without files (text, moving rows) pass.

export const DROP_TARGETS = "[data-shelf-root], [data-file-drop]";

export function carriesFiles(event: DragEvent): boolean {
  const types = event.dataTransfer?.types;
  return types ? Array.from(types).includes("Files") : false;
}

export function dropAllowedAt(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(DROP_TARGETS) !== null;
}

export function policeFileDrops(target: EventTarget): () => void {
  const police = (event: Event) => {
    const drag = event as DragEvent;
    if (!carriesFiles(drag) || dropAllowedAt(drag.target)) return;
    drag.preventDefault();
    if (drag.dataTransfer) drag.dataTransfer.dropEffect = "none";
  };
  for (const type of ["dragenter", "dragover", "drop"]) target.addEventListener(type, police);
  return () => {
    for (const type of ["dragenter", "dragover", "drop"]) target.removeEventListener(type, police);
  };
}
