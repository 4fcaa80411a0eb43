import { nodeSuite } from "../node-suite";

// Interop suite: the official MCP TypeScript SDK client against the C++ servers, each test file
// starting its own `nubo-server` on a free port with a temporary data folder.
export default nodeSuite(import.meta.dirname);
