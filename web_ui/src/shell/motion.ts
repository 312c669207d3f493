// While the window is not shown (minimised, covered by the system, hidden
// in a tray) nothing on the page moves: the root carries `data-hidden` and
// the style sheet pauses every animation under it.
export function pauseMotionWhileHidden(doc: Document = document): () => void {
  const apply = () => {
    if (doc.visibilityState === 'hidden') doc.documentElement.dataset.hidden = '';
    else delete doc.documentElement.dataset.hidden;
  };
  apply();
  doc.addEventListener('visibilitychange', apply);
  return () => doc.removeEventListener('visibilitychange', apply);
}
