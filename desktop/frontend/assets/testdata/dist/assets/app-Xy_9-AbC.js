import { greet } from "/assets/chunk-Qq11Ww22.js";
document.getElementById("app").textContent = greet("Korvel");
