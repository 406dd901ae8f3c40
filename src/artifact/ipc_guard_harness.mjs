// Runs the finished IPC guard script in fake browser globals and checks what it removes.
// Usage: node ipc_guard_harness.mjs <script for ["http://tessary.localhost"]> <script for []>
//        <script with a malformed origin list>
import { readFileSync } from "node:fs";
import vm from "node:vm";

const [appScript, emptyScript, malformedScript] = process.argv.slice(2).map((p) =>
  readFileSync(p, "utf8"));

const GLOBALS = ["ipc", "__TESSARY_SHELL_INTERNALS__", "__TESSARY_SHELL__",
  "__TESSARY_INVOKE_KEY__", "__TESSARY_EVENT_PLUGIN_INTERNALS__", "__TESSARY_IPC_PATTERN__",
  "isTessaryShell"];

function page({ location, chrome = { webview: { postMessage() {} } }, lockIpc = false } = {}) {
  const g = {};
  g.window = g;
  if (location !== undefined) g.location = location;
  if (chrome !== null) g.chrome = chrome;
  g.webkit = { messageHandlers: { ipc: { postMessage() {} } } };
  for (const name of GLOBALS) g[name] = { present: true };
  if (lockIpc) {
    delete g.ipc;
    Object.defineProperty(g, "ipc", { value: { locked: true }, writable: false,
      configurable: false, enumerable: true });
  }
  return g;
}

function run(script, g) {
  const before = Object.keys(g).sort().join(",");
  vm.runInContext(script, vm.createContext(g));
  return { g, before, after: Object.keys(g).sort().join(",") };
}

const loc = (protocol, host) => ({ protocol, host });
let passed = 0;
let failed = 0;
function check(name, ok) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log(`FAILED: ${name}`);
  }
}
const armed = (g) => g.chrome?.webview !== undefined && g.webkit.messageHandlers !== undefined &&
  GLOBALS.every((k) => g[k] !== undefined);
const neutered = (g) => (g.chrome === undefined || g.chrome.webview === undefined) &&
  g.webkit.messageHandlers === undefined && GLOBALS.every((k) => g[k] === undefined);

{
  const r = run(appScript, page({ location: loc("http:", "tessary.localhost") }));
  check("application document keeps everything", armed(r.g));
  check("application document gains no global name", r.before === r.after);
}
for (const [name, l] of [
  ["artifact scheme frame", loc("tessary-artifact:", "localhost")],
  ["artifact http frame", loc("http:", "tessary-artifact.localhost")],
  ["about:srcdoc frame", loc("about:", "")],
  ["application host on another port", loc("http:", "tessary.localhost:8080")],
  ["https form of the application origin", loc("https:", "tessary.localhost")],
  ["payment provider frame", loc("https:", "js.stripe.com")],
]) {
  const g = page({ location: l });
  run(appScript, g);
  check(`${name} is neutered`, neutered(g));
  check(`${name} keeps window.chrome`, g.chrome !== undefined && "webkit" in g);
}
{
  const g = page({});
  run(appScript, g);
  check("a frame without location is neutered", neutered(g));
}
{
  const l = {};
  Object.defineProperty(l, "protocol", { get() { throw new Error("cross-origin"); } });
  l.host = "tessary.localhost";
  const g = page({ location: l });
  run(appScript, g);
  check("a throwing location is neutered", neutered(g));
}
{
  const g = page({ location: loc("http:", "tessary.localhost") });
  run(emptyScript, g);
  check("an empty origin list neuters the application itself", neutered(g));
}
{
  const g = page({ location: loc("http:", "tessary.localhost") });
  run(malformedScript, g);
  check("a malformed origin list neuters the application itself", neutered(g));
}
{
  const g = page({ location: loc("tessary-artifact:", "localhost"), chrome: {} });
  run(appScript, g);
  check("chrome without webview stays as it was",
    g.chrome !== undefined && !("webview" in g.chrome));
}
{
  const g = page({ location: loc("tessary-artifact:", "localhost"), lockIpc: true });
  run(appScript, g);
  check("a locked ipc global stays", g.ipc !== undefined && g.ipc.locked === true);
  check("the transport is cut even so", g.chrome.webview === undefined &&
    g.webkit.messageHandlers === undefined);
  check("the other globals are still removed",
    GLOBALS.slice(1).every((k) => g[k] === undefined));
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
