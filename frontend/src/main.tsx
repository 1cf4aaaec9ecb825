import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { StartScreen } from "./features/start/StartScreen";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("index.html has no #root element");

createRoot(root).render(
  <StrictMode>
    <StartScreen />
  </StrictMode>,
);
