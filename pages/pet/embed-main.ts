// The embeddable pet page at "/embed/nubo/".
import { startEmbedPage } from "./embed";

const page = startEmbedPage(window);
window.addEventListener("pagehide", () => page.stop());
