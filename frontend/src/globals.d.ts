// Values the build puts in place (vite.config.ts).
declare const __QUORVEL_DEMO_ACCOUNT__: { email: string; password: string } | null;
declare const __QUORVEL_TEST_PROBES__: boolean;
