/*
 * IPC guard.
 *
 * Runs at document start in every frame of every web view, after the shell's own page
 * scripts and before any script of the document. Frames whose origin is not one of the
 * application's own (agent-authored views, e-mails, MCP apps, the payment provider's pages)
 * lose the IPC transport and the shell's page-side globals, so they can never call a command.
 *
 * It fails closed: a frame is trusted only after a positive match against the origin list;
 * any error, a missing location or a malformed list leaves it neutered.
 */
(function () {
  var origins = __TESSARY_APP_ORIGINS__;
  var trusted = false;
  try {
    if (typeof location !== "undefined" && location &&
        typeof location.protocol === "string" && typeof location.host === "string" &&
        Object.prototype.toString.call(origins) === "[object Array]") {
      // Protocol plus host, never location.origin: a non-special scheme's origin reads "null".
      var here = location.protocol + "//" + location.host;
      for (var i = 0; i < origins.length; i++) {
        if (origins[i] === here) {
          trusted = true;
          break;
        }
      }
    }
  } catch (e) {
    trusted = false;
  }
  if (trusted) return;

  function strip(obj, key) {
    if (!obj || typeof obj !== "object") return;
    try {
      delete obj[key];
    } catch (e) {}
    try {
      if (obj[key] !== undefined && obj[key] !== null) {
        Object.defineProperty(obj, key, {
          value: undefined,
          writable: false,
          configurable: false,
          enumerable: false
        });
      }
    } catch (e) {}
  }

  // The transports themselves: the shell's page shim reads them at call time, so removing
  // them disables it even where the globals below cannot be removed.
  try {
    strip(window.webkit, "messageHandlers");
  } catch (e) {}
  try {
    strip(window.chrome, "webview");
  } catch (e) {}

  var globals = [
    "ipc",
    "__TESSARY_SHELL_INTERNALS__",
    "__TESSARY_SHELL__",
    "__TESSARY_INVOKE_KEY__",
    "__TESSARY_EVENT_PLUGIN_INTERNALS__",
    "__TESSARY_IPC_PATTERN__",
    "isTessaryShell"
  ];
  for (var j = 0; j < globals.length; j++) {
    try {
      strip(window, globals[j]);
    } catch (e) {}
  }
})();
