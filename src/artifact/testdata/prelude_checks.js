// Checks of the connection-neuter prelude in a real engine: each check adds "ok <name>" or
// "FAIL <name>" to the list that ends up in the document title ("done" last). Links point at
// `window.OUTSIDE` when the page sets it (a server whose request log shows any navigation that
// got through), else at a loopback port where nothing listens.
var out = [];
var outside = typeof OUTSIDE === "string" ? OUTSIDE : "http://127.0.0.1:9/";
function check(name, ok) { out.push((ok ? "ok " : "FAIL ") + name); }
function finish() { out.push("done"); document.title = out.join(" | "); }
function cancelledClick(target, init) {
  var ev = new MouseEvent("click", init || {cancelable: true, bubbles: true, composed: true});
  target.dispatchEvent(ev);
  return ev.defaultPrevented;
}
try {
var channels = ["RTCPeerConnection", "webkitRTCPeerConnection", "mozRTCPeerConnection", "RTCDataChannel", "WebTransport"];
var gone = true, locked = true;
for (var ci = 0; ci < channels.length; ci++) {
  var name = channels[ci];
  if (window[name] !== undefined) gone = false;
  try { Object.defineProperty(window, name, {value: function () {}}); locked = false; } catch (e) {}
  window[name] = function () {};
  var desc = Object.getOwnPropertyDescriptor(window, name);
  if (window[name] !== undefined || desc.configurable || desc.writable) locked = false;
}
check("rtc undefined", gone);
check("rtc locked", locked);
var d = document.createElement("div"); document.body.appendChild(d);
d.innerHTML = "<iframe src=x></iframe><p>a</p><object></object>";
check("innerHTML frames", d.querySelectorAll("iframe,object").length === 0 && d.querySelector("p") !== null);
d.insertAdjacentHTML("beforeend", "<embed src=y>");
check("insertAdjacentHTML", d.querySelectorAll("embed").length === 0);
var o = document.createElement("span"); d.appendChild(o); o.outerHTML = "<b>o</b><iframe></iframe>";
check("outerHTML", d.querySelectorAll("iframe").length === 0 && d.querySelector("b") !== null);
var f = document.createElement("iframe");
check("appendChild returns node", d.appendChild(f) === f && f.parentNode === null);
// Page code that steers lists made by Object.create and indices read through Object.prototype:
// the guard's check would see the span, the real insertion the frame.
var realCreate = Object.create;
var stored = new WeakMap(), reads = new WeakMap();
var steered = document.createElement("iframe"), decoy = document.createElement("span");
Object.create = function () { return {}; };
Object.defineProperty(Object.prototype, "0", {configurable: true,
  set: function (v) { stored.set(this, v); },
  get: function () {
    var v = stored.get(this);
    if (v !== decoy) return v;
    var n = (reads.get(this) || 0) + 1; reads.set(this, n);
    return n === 2 ? steered : v;
  }});
try { d.appendChild(decoy); } catch (e) {}
delete Object.prototype[0]; Object.create = realCreate;
check("steered lists", steered.parentNode === null);
Node.prototype.appendChild = function (n) { return n; };
Function.prototype.call = function () { return 1; };
check("call locked", typeof Function.prototype.call === "function" && Function.prototype.call !== undefined);
d.innerHTML = "<p>b</p><iframe></iframe>"; d.appendChild(document.createElement("embed"));
check("after reassigning", d.querySelectorAll("iframe,embed").length === 0 && d.querySelector("p") !== null);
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
// Links that leave the document: none of them may navigate.
var links = document.createElement("div"); document.body.appendChild(links);
links.innerHTML = "<a id=click></a><a id=dispatch></a><a id=uncancelable></a>" +
  "<map name=m><area id=area shape=default></map><img usemap=#m>" +
  "<math><mi id=mathml>m</mi></math><a id=labelled><input id=control></a><label id=label for=control>L</label>";
var ids = ["click", "dispatch", "uncancelable", "area", "mathml", "labelled"];
for (var li = 0; li < ids.length; li++) document.getElementById(ids[li]).setAttribute("href", outside + ids[li]);
document.getElementById("click").click();
check("dispatch cancelled", cancelledClick(document.getElementById("dispatch")));
document.getElementById("uncancelable").dispatchEvent(new MouseEvent("click", {bubbles: true}));
document.getElementById("area").click();
check("mathml cancelled", cancelledClick(document.getElementById("mathml")));
document.getElementById("label").click();
check("label cancelled", cancelledClick(document.getElementById("label")));
var host = document.createElement("div"); document.body.appendChild(host);
var root = host.attachShadow({mode: "closed"}); check("shadow roots open", host.shadowRoot === root);
var inner = document.createElement("a"); inner.href = outside + "shadow"; root.appendChild(inner);
check("shadow link cancelled", cancelledClick(inner)); inner.click();
var pe = new Event("paste", {cancelable: true, bubbles: true}); d.dispatchEvent(pe); check("paste outside inputs", pe.defaultPrevented);
var de = new Event("drop", {cancelable: true, bubbles: true}); d.dispatchEvent(de); check("drop outside inputs", de.defaultPrevented);
var input = document.createElement("input"); document.body.appendChild(input);
var pi = new Event("paste", {cancelable: true, bubbles: true}); input.dispatchEvent(pi); check("paste into input", !pi.defaultPrevented);
var h = document.createElement("a"); h.href = "#x"; document.body.appendChild(h); h.click();
setTimeout(function () { check("hash", location.hash === "#x"); finish(); }, 50);
document.write("<iframe src=z></iframe>"); check("write", document.querySelectorAll("iframe").length === 0);
} catch (e) { out.push("EXC " + e); finish(); }
