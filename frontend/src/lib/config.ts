// The page's compiled-in endpoints. Their values live in endpoints.json, which the native build reads
// too: the HTTP plugin's allow-list is made from the hosts of API_BASE_URL and UPDATE_BUCKET_URL, so
// the two can never disagree. Each value is an https origin without a trailing slash. A build for the
// development back end on this machine (CMake's -DQUORVEL_BACKEND=local) reads endpoints.local.json in
// its place (see vite.config.ts): http://localhost origins, the back end's on the port the allow-list
// admits on the loopback host.
import endpoints from "./endpoints.json";

// Base URL of the store back end; every back-end path is appended to it.
export const API_BASE_URL: string = endpoints.API_BASE_URL;
// The sync service; handed to the native side, never requested by the page.
export const SYNC_SERVICE_URL: string = endpoints.SYNC_SERVICE_URL;
// Public location of the update files ("/latest/version.json" and the installers).
export const UPDATE_BUCKET_URL: string = endpoints.UPDATE_BUCKET_URL;

export const PRODUCT_NAME = "Quorvel Till";

// The e-mail and password the password form starts with; none in a release build (its build refuses
// one).
export const DEMO_ACCOUNT: { email: string; password: string } | null = __QUORVEL_DEMO_ACCOUNT__;
