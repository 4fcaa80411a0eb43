import { nodeSuite } from "../node-suite";

// Hostile-client suite: each server under test is started on a free port with a temporary data
// folder and a fake language-model tool that never answers.
export default nodeSuite(import.meta.dirname);
