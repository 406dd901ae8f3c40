/* The view runtime of this build: it renders no generated views and says so. */
(function () {
  "use strict";
  function notice() {
    var root = document.getElementById("root");
    if (root) root.textContent = "no view runtime in this build";
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", notice);
  } else {
    notice();
  }
})();
