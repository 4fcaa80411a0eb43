import { nodeSuite } from "../node-suite";

// The renderer's fidelity in Debian's Chromium; the real web view's run is an end-to-end file.
export default nodeSuite(import.meta.dirname, { hookTimeout: 60_000 });
