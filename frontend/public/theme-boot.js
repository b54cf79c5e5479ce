// Runs in <head> before the stylesheet and the page code, so the first paint already has the stored
// theme. A classic external script: the hosts' content policy allows no inline script.
(() => {
  var theme = "light";
  try {
    var stored = window.localStorage.getItem("veldrin:theme");
    if (stored === "dark" || stored === "light") theme = stored;
  } catch (_e) {
    // No storage: light.
  }
  document.documentElement.setAttribute("data-theme", theme);
  document.documentElement.style.colorScheme = theme;
})();
