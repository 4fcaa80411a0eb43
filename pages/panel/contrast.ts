// The panel's high-contrast look follows the desktop: this mirrors `prefers-contrast: more`, where
// the web view reports it, into the root element's data-contrast, which the style sheet reads (the
// shell sets data-desktop-contrast from the desktop's own setting beside it). Page thread only.

type MediaQueries = (
  query: string,
) => Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener">;

/** Keeps `root`'s data-contrast in step with the media query until the returned function runs. */
export function followContrast(root: HTMLElement, media: MediaQueries): () => void {
  const query = media("(prefers-contrast: more)");
  const sync = () => {
    if (query.matches) root.dataset.contrast = "more";
    else delete root.dataset.contrast;
  };
  sync();
  query.addEventListener("change", sync);
  return () => query.removeEventListener("change", sync);
}
