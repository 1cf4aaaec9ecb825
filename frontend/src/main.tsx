import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { RootErrorBoundary } from "./components/ErrorBoundary";
import { ToastProvider } from "./components/Toasts";
import { appVersion } from "./lib/native";
import "./styles.css";

// A test build's page lends the benchmarks its native client, so that they time the page's own road
// to the native side (vite.config.ts); a product build has no such property.
if (__QUORVEL_TEST_PROBES__) {
  Object.defineProperty(window, "__QUORVEL_NATIVE__", { value: Object.freeze({ appVersion }) });
}

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

createRoot(root).render(
  <StrictMode>
    <RootErrorBoundary>
      <ToastProvider>
        <App />
      </ToastProvider>
    </RootErrorBoundary>
  </StrictMode>,
);
