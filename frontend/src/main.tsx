import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initBridge } from "./bridge/call";
import { AppFrame } from "./shell/app-frame";
import { applyRendering, applyTheme, readTheme } from "./theme/theme";
import "./theme/palette.css";
import "./theme/base.css";

// Take the access token out of the address before anything else can see or log it.
initBridge();
// Once at start: store the theme back and bring the desktop window in line with it.
applyTheme(readTheme());
// Before the first paint: the look for a window drawn without a GPU.
applyRendering();

// StrictMode checks only in development (doubled effects, deprecated calls); the bundle runs as is.
const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <StrictMode>
      <AppFrame />
    </StrictMode>,
  );
