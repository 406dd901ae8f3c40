// Checks of the connection-neuter prelude in a real engine: each check adds "ok <name>" or
// "FAIL <name>" to the list that ends up in the document title.
var out = [];
function check(name, ok) { out.push((ok ? "ok " : "FAIL ") + name); }
try {
check("rtc undefined", typeof RTCPeerConnection === "undefined" && window.WebTransport === undefined);
try { Object.defineProperty(window, "RTCPeerConnection", {value: 1}); check("rtc locked", false); } catch (e) { check("rtc locked", true); }
var d = document.createElement("div"); document.body.appendChild(d);
d.innerHTML = "<iframe src=x></iframe><p>a</p><object></object>";
check("innerHTML frames", d.querySelectorAll("iframe,object").length === 0 && d.querySelector("p") !== null);
d.insertAdjacentHTML("beforeend", "<embed src=y>");
check("insertAdjacentHTML", d.querySelectorAll("embed").length === 0);
var f = document.createElement("iframe");
check("appendChild returns node", d.appendChild(f) === f && f.parentNode === null);
Node.prototype.appendChild = function (n) { return n; };
Function.prototype.call = function () { return 1; };
check("call locked", typeof Function.prototype.call === "function" && Function.prototype.call !== undefined);
var f2 = document.createElement("iframe"); d.append(f2, "t"); check("append skips", f2.parentNode === null && d.textContent.indexOf("t") >= 0);
d.replaceChildren(document.createElement("embed")); check("replaceChildren", d.childNodes.length === 0);
var r = document.createRange(); r.selectNodeContents(d); r.insertNode(document.createElement("iframe")); check("range", d.querySelectorAll("iframe").length === 0);
var t = document.createElement("template"); t.innerHTML = "<div><iframe></iframe></div>"; var c = t.content.cloneNode(true);
var holder = document.createElement("div"); holder.appendChild(c); check("template clone", holder.querySelectorAll("iframe").length === 0);
var l = document.createElement("link"); l.setAttribute("REL", "preload stylesheet"); check("setAttribute rel", l.getAttribute("rel") === "stylesheet");
l.rel = "prefetch"; check("rel setter", l.rel === "");
check("toggle", l.relList.toggle("preconnect") === false && l.rel === "");
l.relList.add("dns-prefetch", "icon"); check("add", l.rel === "icon");
d.innerHTML = "<template shadowrootmode=closed><p>x</p></template>"; check("dsd moved", d.querySelector("template").getAttribute("data-tessary-shadowrootmode") === "closed");
var a = document.createElement("a"); a.href = "https://example.com/"; document.body.appendChild(a);
var ev = new MouseEvent("click", {cancelable: true, bubbles: true}); a.dispatchEvent(ev); check("dispatch cancelled", ev.defaultPrevented);
var host = document.createElement("div"); document.body.appendChild(host);
var root = host.attachShadow({mode: "closed"}); check("shadow roots open", host.shadowRoot === root);
var inner = document.createElement("a"); inner.href = "https://example.com/"; root.appendChild(inner);
var ev2 = new MouseEvent("click", {cancelable: true, bubbles: true, composed: true}); inner.dispatchEvent(ev2); check("shadow link cancelled", ev2.defaultPrevented);
var m = document.createElementNS("http://www.w3.org/1998/Math/MathML", "mi"); document.body.appendChild(m);
var ev3 = new MouseEvent("click", {cancelable: true, bubbles: true}); m.dispatchEvent(ev3); check("mathml cancelled", ev3.defaultPrevented);
var pe = new Event("paste", {cancelable: true, bubbles: true}); d.dispatchEvent(pe); check("paste outside inputs", pe.defaultPrevented);
var input = document.createElement("input"); document.body.appendChild(input);
var pi = new Event("paste", {cancelable: true, bubbles: true}); input.dispatchEvent(pi); check("paste into input", !pi.defaultPrevented);
check("webtransport locked", Object.getOwnPropertyDescriptor(window, "WebTransport").configurable === false);
var h = document.createElement("a"); h.href = "#x"; document.body.appendChild(h); h.click();
setTimeout(function () { check("hash", location.hash === "#x"); document.title = out.join(" | "); }, 50);
document.write("<iframe src=z></iframe>"); check("write", document.querySelectorAll("iframe").length === 0);
} catch (e) { out.push("EXC " + e); document.title = out.join(" | "); }
