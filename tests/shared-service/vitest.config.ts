import { nodeSuite } from "../node-suite";

// Several instances of the pet service on one PostgreSQL database, behind HAProxy.
export default nodeSuite(import.meta.dirname, { hookTimeout: 60_000 });
