import { nodeSuite } from "../node-suite";

// The embeddable pet page in real Chromium: one browser and one service per file.
export default nodeSuite(import.meta.dirname, { hookTimeout: 60_000 });
