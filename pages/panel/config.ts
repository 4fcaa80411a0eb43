// Addresses and intervals the panel works with. The service origin is compiled in.

/** The pet service's adoption page, opened in the user's browser. */
export const ADOPT_PAGE_URL = `${__NUBO_SERVICE_ORIGIN__.replace(/\/+$/, "")}/adopt`;

/** How often the panel reads the pet's state again. */
export const REFRESH_INTERVAL_MS = 5000;
/** How often a sign-in attempt asks the service whether the user has finished. */
export const POLL_INTERVAL_MS = 2000;
/** Step of the QR code's countdown. */
export const COUNTDOWN_STEP_MS = 1000;
/** Lifetime of a QR code when the service names none. */
export const DEFAULT_QR_LIFETIME_S = 120;
/** Delay before the chat scrolls to its newest message, so the new bubble is laid out first. */
export const CHAT_SCROLL_DELAY_MS = 30;
