/*
 * The shell's page side, run first in every frame of every document of a window.
 *
 * Two carriages reach the shell: JSON calls through the "ipc" binding, sent only while
 * window.chrome.webview is the object defined here, and calls with raw bytes or request headers
 * as a POST to http://ipc.localhost/<command>. Both carry this document's invoke key. The page's
 * own web messages (window.chrome.webview.postMessage and postMessageWithAdditionalObjects) go
 * through the same binding; the objects posted along stay here until the shell takes them.
 * Every global defined here is configurable, so a script that runs after this one can remove
 * it; the transports are read at call time, so removing them disables the calls.
 */
(function () {
  "use strict";
  var key = "@TESSARY_INVOKE_KEY@";
  var rawOrigin = "http://ipc.localhost/";
  var nextId = 1;
  var pending = new Map();
  var callbacks = new Map();
  var listeners = new Map();

  function define(target, name, value) {
    try {
      Object.defineProperty(target, name, {
        value: value,
        writable: true,
        configurable: true,
        enumerable: false
      });
    } catch (e) {}
  }

  function decodeBase64(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function unavailable() {
    return new Error("the IPC transport is not available in this frame");
  }

  function send(text) {
    var binding = window.ipc;
    if (typeof binding !== "function") throw unavailable();
    binding(text);
  }

  var objects = new Map();

  function postWebMessage(message, posted) {
    var envelope = { webMessage: message === undefined ? null : message };
    if (posted !== undefined && posted !== null) {
      var id = nextId++;
      objects.set(id, Array.prototype.slice.call(posted));
      envelope.objects = id;
    }
    try {
      send(JSON.stringify(envelope));
    } catch (e) {
      if (envelope.objects !== undefined) objects.delete(envelope.objects);
      throw e;
    }
  }

  // The objects posted along with web message `id`, once.
  function takeObjects(id) {
    var list = objects.get(id) || [];
    objects.delete(id);
    return list;
  }

  var webview = {
    postMessage: function (message) {
      postWebMessage(message, null);
    },
    postMessageWithAdditionalObjects: function (message, posted) {
      postWebMessage(message, posted === undefined ? [] : posted);
    }
  };

  function post(message) {
    var chrome = window.chrome;
    if (!chrome || chrome.webview !== webview) throw unavailable();
    send(message);
  }

  // The browser hands large request bodies to the shell only in parts of this size at most.
  var partSize = 2 * 1024 * 1024;
  var nextUpload = 1;

  function sendRaw(cmd, body, headers) {
    return fetch(rawOrigin + encodeURIComponent(cmd), {
      method: "POST",
      body: body,
      headers: headers,
      credentials: "omit"
    });
  }

  // Base64 text of `bytes`: the browser hands a text body to the shell in about a third of the
  // room raw bytes take.
  function encodeBase64(bytes) {
    if (typeof bytes.toBase64 === "function") return Promise.resolve(bytes.toBase64());
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = String(reader.result);
        resolve(url.slice(url.indexOf(",") + 1));
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsDataURL(new Blob([bytes]));
    });
  }

  // Sends `bytes` as numbered parts of one call, each as base64 text; the shell answers each
  // part but the last with 204 and the last with the call's answer. A part refused ends the call
  // with that answer.
  function sendParts(cmd, bytes, headers) {
    var count = Math.ceil(bytes.byteLength / partSize);
    var upload = nextUpload++;
    var index = 0;
    function next() {
      var partHeaders = {};
      for (var name in headers) partHeaders[name] = headers[name];
      partHeaders["Tessary-Body-Part"] = upload + "/" + index + "/" + count;
      var part = bytes.subarray(index * partSize, (index + 1) * partSize);
      return encodeBase64(part).then(function (text) {
        return sendRaw(cmd, text, partHeaders);
      }).then(function (response) {
        index++;
        if (index === count || response.status !== 204) return response;
        return next();
      });
    }
    return next();
  }

  function invokeRaw(cmd, args, headers) {
    var sendHeaders = {};
    for (var name in headers) {
      if (Object.prototype.hasOwnProperty.call(headers, name)) sendHeaders[name] = headers[name];
    }
    var body;
    if (isBytes(args)) {
      sendHeaders["Content-Type"] = "application/octet-stream";
      body = args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    } else {
      sendHeaders["Content-Type"] = "application/json";
      body = JSON.stringify(args === undefined ? {} : args);
      if (body.length > partSize / 3) body = new TextEncoder().encode(body);
    }
    sendHeaders["Tessary-Invoke-Key"] = key;
    var sent = typeof body !== "string" && body.byteLength > partSize
      ? sendParts(cmd, body, sendHeaders)
      : sendRaw(cmd, body, sendHeaders);
    return sent.then(function (response) {
      var kind = response.headers.get("Tessary-Response");
      if (kind === "bytes") return response.arrayBuffer();
      if (kind === "json") return response.json();
      return response.text().then(function (text) {
        var error = text;
        try {
          error = JSON.parse(text);
        } catch (e) {}
        throw error;
      });
    });
  }

  function invoke(cmd, args, options) {
    var headers = options && options.headers;
    if (isBytes(args) || (headers && Object.keys(headers).length > 0)) {
      return invokeRaw(cmd, args, headers || {});
    }
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(JSON.stringify({ key: key, id: id, cmd: cmd, payload: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  function answer(id, kind, data) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === "json") call.resolve(data);
    else if (kind === "bytes") call.resolve(decodeBase64(data));
    else call.reject(data);
  }

  function transformCallback(callback, once) {
    var id = nextId++;
    callbacks.set(id, function (message) {
      if (once) callbacks.delete(id);
      if (typeof callback === "function") callback(message);
    });
    return id;
  }

  function channel(id, kind, data) {
    var callback = callbacks.get(id);
    if (callback) callback(kind === "bytes" ? decodeBase64(data) : data);
  }

  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(handler);
    return function () {
      var list = listeners.get(name) || [];
      var at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function emit(name, payload) {
    var list = (listeners.get(name) || []).slice();
    for (var i = 0; i < list.length; i++) {
      try {
        list[i]({ event: name, payload: payload });
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    }
  }

  if (!window.chrome) define(window, "chrome", {});
  define(window.chrome, "webview", webview);

  var internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    answer: answer,
    channel: channel,
    event: emit,
    objects: takeObjects
  };
  define(window, "__TESSARY_SHELL_INTERNALS__", internals);
  define(window, "__TESSARY_INVOKE_KEY__", key);
  define(window, "__TESSARY_SHELL__", {
    invoke: invoke,
    transformCallback: transformCallback,
    event: { listen: listen }
  });
  define(window, "__TESSARY_EVENT_PLUGIN_INTERNALS__", { listeners: listeners });
  define(window, "__TESSARY_IPC_PATTERN__", "direct");
  define(window, "isTessaryShell", true);
})();
