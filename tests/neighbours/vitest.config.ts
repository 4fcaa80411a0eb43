import { nodeSuite } from "../node-suite";

// Several users of one machine: the servers under test run as this user, the other user is nobody.
export default nodeSuite(import.meta.dirname, { hookTimeout: 60_000 });
