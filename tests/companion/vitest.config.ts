import { nodeSuite } from "../node-suite";

// Companion suite: each test file starts its own pet service and companion servers on free ports,
// with temporary data folders and fake language-model tools on a temporary search path.
export default nodeSuite(import.meta.dirname);
