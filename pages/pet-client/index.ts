// The pages' client of the pet service: the page's session with the pet server, the service's
// operations and records, the binding and the device identity.
export type * from "./types";
export {
  SERVICE_ENDPOINT,
  PET_STATE_URI,
  withSession,
  closeSession,
  setEndpoint,
  setPetStateListener,
  serviceFetch,
  ServiceUnreachableError,
} from "./session";
export type { ServiceSession, ToolResult } from "./session";
export {
  textItems,
  jsonToolResult,
  replyPieces,
  createQrLogin,
  pollQrLogin,
  startGoogleLogin,
  pollGoogleLogin,
  selectPet,
  adoptPet,
  subscribePet,
  readPetState,
  chatWithPet,
  interactWithPet,
} from "./tools";
export {
  BINDING_KEY,
  TOKEN_SECRET_KEY,
  CHAT_HISTORY_PREFIX,
  CHAT_HISTORY_LIMIT,
  BINDING_UPDATED,
  readBinding,
  loadBinding,
  saveBinding,
  clearBinding,
  loadChatHistory,
  saveChatHistory,
  getDeviceId,
  broadcastBindingUpdated,
  onBindingUpdated,
} from "./binding";
export type { BindingRead } from "./binding";
