/*
 * Connection-neuter prelude.
 *
 * The first script of every MCP app document, before any markup of the app. It takes away
 * real-time channels, link activations that leave the document, nested browsing contexts,
 * resource-hint links and pasted or dropped markup. Every replacement it installs can be
 * neither overwritten nor reconfigured, and it relies only on built-ins captured before any
 * page code runs: calls go through a captured Reflect.apply, argument lists and tables are
 * objects without a prototype, strings are scanned by index and each untrusted value is
 * converted to a string once.
 */
(function () {
  "use strict";
  var W = window;
  var D = document;
  var ObjectCtor = Object;
  var defineProperty = ObjectCtor.defineProperty;
  var getOwnDescriptor = ObjectCtor.getOwnPropertyDescriptor;
  var createObject = ObjectCtor.create;
  var apply = Reflect.apply;
  var StringCtor = String;
  var FP = Function.prototype;
  var XHTML = "http://www.w3.org/1999/xhtml";
  var MATHML = "http://www.w3.org/1998/Math/MathML";

  // Page code may replace Object.create or add accessors to Object.prototype: tables, argument
  // lists and property descriptors are made from the captured create and have no prototype.
  function dict() {
    return createObject(null);
  }
  // A locked value (writable false: neither writable nor configurable) or, writable true, what
  // a plain assignment would have made.
  function descriptor(value, writable) {
    var d = dict();
    d.value = value;
    d.writable = writable;
    d.configurable = writable;
    if (writable) d.enumerable = true;
    return d;
  }
  function accessor(get, set, enumerable) {
    var d = dict();
    d.get = get;
    d.set = set;
    d.enumerable = enumerable;
    d.configurable = false;
    return d;
  }
  function list() {
    var out = dict();
    out.length = 0;
    return out;
  }
  function push(l, v) {
    l[l.length] = v;
    l.length = l.length + 1;
  }
  function args(a, b, c) {
    var l = list();
    var n = arguments.length;
    if (n > 0) push(l, a);
    if (n > 1) push(l, b);
    if (n > 2) push(l, c);
    return l;
  }
  function copyArgs(a) {
    var l = list();
    for (var i = 0; i < a.length; i++) push(l, a[i]);
    return l;
  }
  function method(proto, name) {
    var d = proto ? getOwnDescriptor(proto, name) : undefined;
    return d && typeof d.value === "function" ? d.value : undefined;
  }
  function getter(proto, name) {
    var d = proto ? getOwnDescriptor(proto, name) : undefined;
    return d ? d.get : undefined;
  }
  function setter(proto, name) {
    var d = proto ? getOwnDescriptor(proto, name) : undefined;
    return d ? d.set : undefined;
  }
  function lock(target, name, value) {
    try {
      defineProperty(target, name, descriptor(value, false));
    } catch (e) {}
  }
  // Replaces an accessor's setter, keeping its getter; neither can be changed afterwards.
  function lockSetter(proto, name, set) {
    var d = proto ? getOwnDescriptor(proto, name) : undefined;
    if (!d || !d.set) return;
    try {
      defineProperty(proto, name, accessor(d.get, set, d.enumerable));
    } catch (e) {}
  }
  function lockGetter(proto, name, get) {
    var d = proto ? getOwnDescriptor(proto, name) : undefined;
    if (!d || !d.get) return;
    try {
      defineProperty(proto, name, accessor(get, d.set, d.enumerable));
    } catch (e) {}
  }

  var NodeP = W.Node && W.Node.prototype;
  var ElementP = W.Element && W.Element.prototype;
  var HTMLElementP = W.HTMLElement && W.HTMLElement.prototype;
  var DocumentP = W.Document && W.Document.prototype;
  var FragmentP = W.DocumentFragment && W.DocumentFragment.prototype;
  var ShadowP = W.ShadowRoot && W.ShadowRoot.prototype;
  var CharacterDataP = W.CharacterData && W.CharacterData.prototype;
  var DocumentTypeP = W.DocumentType && W.DocumentType.prototype;
  var RangeP = W.Range && W.Range.prototype;
  var LinkP = W.HTMLLinkElement && W.HTMLLinkElement.prototype;
  var TokenListP = W.DOMTokenList && W.DOMTokenList.prototype;
  var AttrP = W.Attr && W.Attr.prototype;
  var NamedMapP = W.NamedNodeMap && W.NamedNodeMap.prototype;
  var TemplateP = W.HTMLTemplateElement && W.HTMLTemplateElement.prototype;
  var LabelP = W.HTMLLabelElement && W.HTMLLabelElement.prototype;
  var EventTargetP = W.EventTarget && W.EventTarget.prototype;
  var EventP = W.Event && W.Event.prototype;

  var nodeTypeGet = getter(NodeP, "nodeType");
  var parentNodeGet = getter(NodeP, "parentNode");
  var nodeValueSet = setter(NodeP, "nodeValue");
  var textContentSet = setter(NodeP, "textContent");
  var appendChild = method(NodeP, "appendChild");
  var insertBefore = method(NodeP, "insertBefore");
  var replaceChild = method(NodeP, "replaceChild");
  var removeChild = method(NodeP, "removeChild");
  var localNameGet = getter(ElementP, "localName");
  var namespaceGet = getter(ElementP, "namespaceURI");
  var getAttribute = method(ElementP, "getAttribute");
  var setAttribute = method(ElementP, "setAttribute");
  var setAttributeNS = method(ElementP, "setAttributeNS");
  var removeAttribute = method(ElementP, "removeAttribute");
  var hasAttribute = method(ElementP, "hasAttribute");
  var setAttributeNode = method(ElementP, "setAttributeNode");
  var setAttributeNodeNS = method(ElementP, "setAttributeNodeNS");
  var toggleAttribute = method(ElementP, "toggleAttribute");
  var attributesGet = getter(ElementP, "attributes");
  var elementQueryAll = method(ElementP, "querySelectorAll");
  var fragmentQueryAll = method(FragmentP, "querySelectorAll");
  var innerHTMLGet = getter(ElementP, "innerHTML");
  var innerHTMLSet = setter(ElementP, "innerHTML");
  var outerHTMLSet = setter(ElementP, "outerHTML");
  var insertAdjacentHTML = method(ElementP, "insertAdjacentHTML");
  var insertAdjacentElement = method(ElementP, "insertAdjacentElement");
  var attachShadow = method(ElementP, "attachShadow");
  var elementSetHTMLUnsafe = method(ElementP, "setHTMLUnsafe");
  var elementSetHTML = method(ElementP, "setHTML");
  var shadowInnerHTMLSet = setter(ShadowP, "innerHTML");
  var shadowSetHTMLUnsafe = method(ShadowP, "setHTMLUnsafe");
  var shadowSetHTML = method(ShadowP, "setHTML");
  var shadowHostGet = getter(ShadowP, "host");
  var templateContentGet = getter(TemplateP, "content");
  var labelControlGet = getter(LabelP, "control");
  var createElement = method(DocumentP, "createElement");
  var documentWrite = method(DocumentP, "write");
  var documentWriteln = method(DocumentP, "writeln");
  var execCommand = method(DocumentP, "execCommand");
  var parseHTMLUnsafe = W.Document ? W.Document.parseHTMLUnsafe : undefined;
  var rangeInsertNode = method(RangeP, "insertNode");
  var rangeSurround = method(RangeP, "surroundContents");
  var relSet = setter(LinkP, "rel");
  var relListGet = getter(LinkP, "relList");
  var tokenAdd = method(TokenListP, "add");
  var tokenRemove = method(TokenListP, "remove");
  var tokenToggle = method(TokenListP, "toggle");
  var tokenReplace = method(TokenListP, "replace");
  var tokenContains = method(TokenListP, "contains");
  var tokenValueSet = setter(TokenListP, "value");
  var attrValueGet = getter(AttrP, "value");
  var attrValueSet = setter(AttrP, "value");
  var attrLocalNameGet = getter(AttrP, "localName");
  var attrOwnerGet = getter(AttrP, "ownerElement");
  var setNamedItem = method(NamedMapP, "setNamedItem");
  var setNamedItemNS = method(NamedMapP, "setNamedItemNS");
  var addEventListener = method(EventTargetP, "addEventListener");
  var dispatchEvent = method(EventTargetP, "dispatchEvent");
  var preventDefault = method(EventP, "preventDefault");
  var composedPath = method(EventP, "composedPath");
  var eventTypeGet = getter(EventP, "type");
  var cancelableGet = getter(EventP, "cancelable");
  var click = method(HTMLElementP, "click");
  var MouseEventCtor = W.MouseEvent;
  var MutationObserverCtor = W.MutationObserver;
  var RecordP = W.MutationRecord && W.MutationRecord.prototype;
  var recordTypeGet = getter(RecordP, "type");
  var recordTargetGet = getter(RecordP, "target");
  var recordAddedGet = getter(RecordP, "addedNodes");
  var nodeListLengthGet = getter(W.NodeList && W.NodeList.prototype, "length");
  var observe = W.MutationObserver ? method(W.MutationObserver.prototype, "observe") : undefined;
  var WeakSetCtor = W.WeakSet;
  var weakSetAdd = method(WeakSetCtor.prototype, "add");
  var weakSetHas = method(WeakSetCtor.prototype, "has");
  var WeakMapCtor = W.WeakMap;
  var weakMapGet = method(WeakMapCtor.prototype, "get");
  var weakMapSet = method(WeakMapCtor.prototype, "set");
  var queueMicrotask = W.queueMicrotask;
  var location = W.location;
  var hashSet = setter(location, "hash");

  // --- Function.prototype: call, apply and bind stay; a single function may still own its own.
  var lockedNames = ["call", "apply", "bind"];
  for (var li = 0; li < 3; li++) {
    (function (name) {
      var original = FP[name];
      try {
        var get = function () {
          return original;
        };
        var set = function (value) {
          if (this === FP) return;
          defineProperty(this, name, descriptor(value, true));
        };
        defineProperty(FP, name, accessor(get, set, false));
      } catch (e) {}
    })(lockedNames[li]);
  }

  // --- 1. Real-time channels.
  var channels = [
    "RTCPeerConnection",
    "webkitRTCPeerConnection",
    "mozRTCPeerConnection",
    "RTCDataChannel",
    "WebTransport"
  ];
  for (var ci = 0; ci < channels.length; ci++) lock(W, channels[ci], undefined);

  // --- Strings, scanned by index.
  function lowerCode(c) {
    return c >= 65 && c <= 90 ? c + 32 : c;
  }
  function isSpace(ch) {
    return ch === " " || ch === "\t" || ch === "\n" || ch === "\f" || ch === "\r";
  }
  var lowerTable = dict();
  var upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  var lowerLetters = "abcdefghijklmnopqrstuvwxyz";
  for (var ui = 0; ui < 26; ui++) lowerTable[upper[ui]] = lowerLetters[ui];
  function lowerAscii(s) {
    var out = "";
    for (var i = 0; i < s.length; i++) {
      var ch = s[i];
      var l = lowerTable[ch];
      out += l === undefined ? ch : l;
    }
    return out;
  }
  var hintTokens = dict();
  hintTokens.preload = true;
  hintTokens.prefetch = true;
  hintTokens.prerender = true;
  hintTokens.preconnect = true;
  hintTokens["dns-prefetch"] = true;
  hintTokens.modulepreload = true;
  function isHint(token) {
    var t = lowerAscii(token);
    var start = 0;
    var end = t.length;
    while (start < end && isSpace(t[start])) start++;
    while (end > start && isSpace(t[end - 1])) end--;
    var trimmed = "";
    for (var i = start; i < end; i++) trimmed += t[i];
    return hintTokens[trimmed] === true;
  }
  // `value` without its hint tokens; the same string when it holds none.
  function filterRel(value) {
    var out = "";
    var word = "";
    var dropped = false;
    for (var i = 0; i <= value.length; i++) {
      var ch = i < value.length ? value[i] : " ";
      if (isSpace(ch)) {
        if (word !== "") {
          if (isHint(word)) {
            dropped = true;
          } else {
            out = out === "" ? word : out + " " + word;
          }
        }
        word = "";
      } else {
        word += ch;
      }
    }
    return dropped ? out : value;
  }
  function frameTagNameAt(s, i) {
    var names = ["iframe", "frame", "frameset", "object", "embed"];
    for (var n = 0; n < names.length; n++) {
      var name = names[n];
      var ok = true;
      for (var k = 0; k < name.length; k++) {
        if (i + k >= s.length || lowerAscii(s[i + k]) !== name[k]) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      var after = i + name.length;
      if (after >= s.length || isSpace(s[after]) || s[after] === "/" || s[after] === ">") {
        return true;
      }
    }
    return false;
  }
  // "<", optional white space, a frame element's name and then white space, "/", ">" or the end.
  function hasFrameStartTag(s) {
    for (var i = 0; i < s.length; i++) {
      if (s[i] !== "<") continue;
      var j = i + 1;
      while (j < s.length && isSpace(s[j])) j++;
      if (frameTagNameAt(s, j)) return true;
    }
    return false;
  }
  var contextTags = [
    "title",
    "textarea",
    "style",
    "xmp",
    "noscript",
    "noembed",
    "noframes",
    "script",
    "plaintext",
    "template",
    "svg",
    "math"
  ];
  function hasContextTag(s) {
    for (var i = 0; i < s.length; i++) {
      if (s[i] !== "<") continue;
      var j = i + 1;
      if (j < s.length && s[j] === "/") j++;
      for (var n = 0; n < contextTags.length; n++) {
        var name = contextTags[n];
        var ok = true;
        for (var k = 0; k < name.length; k++) {
          if (j + k >= s.length || lowerAscii(s[j + k]) !== name[k]) {
            ok = false;
            break;
          }
        }
        if (!ok) continue;
        var after = j + name.length;
        if (after >= s.length || isSpace(s[after]) || s[after] === "/" || s[after] === ">") {
          return true;
        }
      }
    }
    return false;
  }

  // --- Nodes.
  function nodeType(node) {
    try {
      return apply(nodeTypeGet, node, args());
    } catch (e) {
      return 0;
    }
  }
  function isElement(node) {
    return node !== null && typeof node === "object" && nodeType(node) === 1;
  }
  function nameOf(el) {
    return apply(localNameGet, el, args());
  }
  function nsOf(el) {
    return apply(namespaceGet, el, args());
  }
  function isHtml(el, name) {
    return isElement(el) && nsOf(el) === XHTML && nameOf(el) === name;
  }
  var frameNames = dict();
  frameNames.iframe = true;
  frameNames.frame = true;
  frameNames.object = true;
  frameNames.embed = true;
  function isFrame(node) {
    return isElement(node) && nsOf(node) === XHTML && frameNames[nameOf(node)] === true;
  }
  function isLink(node) {
    return isHtml(node, "link");
  }
  // A node list's length read through the captured accessor.
  function count(nodes) {
    return nodeListLengthGet ? apply(nodeListLengthGet, nodes, args()) : 0;
  }
  // The matches as a prototype-less list.
  function queryAll(root, selector) {
    var t = nodeType(root);
    var found;
    if (t === 1) found = apply(elementQueryAll, root, args(selector));
    if (t === 11) found = apply(fragmentQueryAll, root, args(selector));
    var l = list();
    if (found === undefined) return l;
    var n = count(found);
    for (var i = 0; i < n; i++) push(l, found[i]);
    return l;
  }
  function detach(node) {
    var parent = apply(parentNodeGet, node, args());
    if (parent) apply(removeChild, parent, args(node));
  }
  function cleanLink(link) {
    if (!apply(hasAttribute, link, args("rel"))) return false;
    var rel = apply(getAttribute, link, args("rel"));
    if (rel === null) return false;
    var filtered = filterRel(rel);
    if (filtered === rel) return false;
    apply(setAttribute, link, args("rel", filtered));
    return true;
  }
  // Removes every frame element inside `root` (template contents too) and cleans hint links;
  // true when anything changed.
  function cleanTree(root) {
    var changed = false;
    var t = nodeType(root);
    if (t !== 1 && t !== 11) return false;
    if (t === 1 && isHtml(root, "template")) {
      if (cleanTree(apply(templateContentGet, root, args()))) changed = true;
    }
    if (t === 1 && isLink(root) && cleanLink(root)) changed = true;
    var frames = queryAll(root, "iframe,frame,object,embed");
    for (var i = 0; i < frames.length; i++) {
      if (isFrame(frames[i])) {
        detach(frames[i]);
        changed = true;
      }
    }
    var links = queryAll(root, "link");
    for (var j = 0; j < links.length; j++) {
      if (isLink(links[j]) && cleanLink(links[j])) changed = true;
    }
    var templates = queryAll(root, "template");
    for (var k = 0; k < templates.length; k++) {
      if (isHtml(templates[k], "template")) {
        if (cleanTree(apply(templateContentGet, templates[k], args()))) changed = true;
      }
    }
    return changed;
  }
  function moveShadowRootModes(root) {
    var changed = false;
    var templates = queryAll(root, "template");
    for (var k = 0; k < templates.length; k++) {
      var tpl = templates[k];
      if (!isHtml(tpl, "template")) continue;
      if (apply(hasAttribute, tpl, args("shadowrootmode"))) {
        var mode = apply(getAttribute, tpl, args("shadowrootmode"));
        apply(removeAttribute, tpl, args("shadowrootmode"));
        apply(setAttribute, tpl, args("data-tessary-shadowrootmode", mode));
        changed = true;
      }
      if (moveShadowRootModes(apply(templateContentGet, tpl, args()))) changed = true;
    }
    return changed;
  }

  // An HTML string as it may reach a parser: parsed inert in a template, cleaned and written
  // out again; passed on as given when nothing in it can parse differently elsewhere.
  function safeMarkup(value, alwaysSerialize) {
    var s = StringCtor(value);
    try {
      var tpl = apply(createElement, D, args("template"));
      apply(innerHTMLSet, tpl, args(s));
      var content = apply(templateContentGet, tpl, args());
      var changed = cleanTree(content);
      if (moveShadowRootModes(content)) changed = true;
      if (!alwaysSerialize && !changed && !hasFrameStartTag(s) && !hasContextTag(s)) return s;
      var out = apply(innerHTMLGet, tpl, args());
      return hasFrameStartTag(out) ? "" : out;
    } catch (e) {
      return "";
    }
  }

  // --- 3. Nested browsing contexts through DOM methods.
  function guardInsert(original, index, refuse) {
    return function () {
      var a = copyArgs(arguments);
      var node = a[index];
      if (isFrame(node)) return refuse(node);
      cleanTree(node);
      return apply(original, this, a);
    };
  }
  function returnNode(node) {
    return node;
  }
  function returnNull() {
    return null;
  }
  function returnNothing() {
    return undefined;
  }
  if (NodeP) {
    if (appendChild) lock(NodeP, "appendChild", guardInsert(appendChild, 0, returnNode));
    if (insertBefore) lock(NodeP, "insertBefore", guardInsert(insertBefore, 0, returnNode));
    if (replaceChild) lock(NodeP, "replaceChild", guardInsert(replaceChild, 0, returnNode));
  }
  if (insertAdjacentElement) {
    lock(ElementP, "insertAdjacentElement", guardInsert(insertAdjacentElement, 1, returnNull));
  }
  if (rangeInsertNode) lock(RangeP, "insertNode", guardInsert(rangeInsertNode, 0, returnNothing));
  if (rangeSurround) lock(RangeP, "surroundContents", guardInsert(rangeSurround, 0, returnNothing));

  function guardNodes(original) {
    return function () {
      var a = list();
      for (var i = 0; i < arguments.length; i++) {
        var node = arguments[i];
        if (isFrame(node)) continue;
        cleanTree(node);
        push(a, node);
      }
      return apply(original, this, a);
    };
  }
  var nodeMethods = ["append", "prepend", "before", "after", "replaceWith", "replaceChildren"];
  var nodeProtos = [ElementP, FragmentP, DocumentP, ShadowP, CharacterDataP, DocumentTypeP];
  for (var pi = 0; pi < nodeProtos.length; pi++) {
    for (var mi = 0; mi < nodeMethods.length; mi++) {
      var original = method(nodeProtos[pi], nodeMethods[mi]);
      if (original) lock(nodeProtos[pi], nodeMethods[mi], guardNodes(original));
    }
  }

  // --- 4. HTML-string sinks.
  if (innerHTMLSet) {
    lockSetter(ElementP, "innerHTML", function (value) {
      apply(innerHTMLSet, this, args(safeMarkup(value, false)));
    });
  }
  if (outerHTMLSet) {
    lockSetter(ElementP, "outerHTML", function (value) {
      apply(outerHTMLSet, this, args(safeMarkup(value, false)));
    });
  }
  if (shadowInnerHTMLSet) {
    lockSetter(ShadowP, "innerHTML", function (value) {
      apply(shadowInnerHTMLSet, this, args(safeMarkup(value, false)));
    });
  }
  function markupFirst(original) {
    return function (markup) {
      var a = copyArgs(arguments);
      a[0] = safeMarkup(markup, false);
      if (a.length === 0) a.length = 1;
      return apply(original, this, a);
    };
  }
  if (elementSetHTMLUnsafe) lock(ElementP, "setHTMLUnsafe", markupFirst(elementSetHTMLUnsafe));
  if (elementSetHTML) lock(ElementP, "setHTML", markupFirst(elementSetHTML));
  if (shadowSetHTMLUnsafe) lock(ShadowP, "setHTMLUnsafe", markupFirst(shadowSetHTMLUnsafe));
  if (shadowSetHTML) lock(ShadowP, "setHTML", markupFirst(shadowSetHTML));
  if (parseHTMLUnsafe) lock(W.Document, "parseHTMLUnsafe", markupFirst(parseHTMLUnsafe));
  if (insertAdjacentHTML) {
    lock(ElementP, "insertAdjacentHTML", function (position, markup) {
      var where = StringCtor(position);
      return apply(insertAdjacentHTML, this, args(where, safeMarkup(markup, false)));
    });
  }
  if (execCommand) {
    lock(DocumentP, "execCommand", function (command, showUi, value) {
      var name = StringCtor(command);
      var a = copyArgs(arguments);
      a[0] = name;
      if (a.length === 0) a.length = 1;
      if (lowerAscii(name) === "inserthtml") {
        a[2] = safeMarkup(value, false);
        if (a.length < 3) {
          a[1] = a.length > 1 ? a[1] : false;
          a.length = 3;
        }
      }
      return apply(execCommand, this, a);
    });
  }
  function guardWrite(original) {
    return function () {
      var a = list();
      for (var i = 0; i < arguments.length; i++) push(a, safeMarkup(arguments[i], true));
      return apply(original, this, a);
    };
  }
  if (documentWrite) lock(DocumentP, "write", guardWrite(documentWrite));
  if (documentWriteln) lock(DocumentP, "writeln", guardWrite(documentWriteln));

  // --- 4. Hint links through attributes.
  function isRelName(name) {
    return lowerAscii(name) === "rel";
  }
  function localPart(qualified) {
    var out = "";
    for (var i = 0; i < qualified.length; i++) {
      out = qualified[i] === ":" ? "" : out + qualified[i];
    }
    return out;
  }
  if (setAttribute) {
    lock(ElementP, "setAttribute", function (name, value) {
      var n = StringCtor(name);
      var v = StringCtor(value);
      if (isRelName(n) && isLink(this)) v = filterRel(v);
      return apply(setAttribute, this, args(n, v));
    });
  }
  if (setAttributeNS) {
    lock(ElementP, "setAttributeNS", function (ns, name, value) {
      var n = StringCtor(name);
      var v = StringCtor(value);
      if (isRelName(localPart(n)) && isLink(this)) v = filterRel(v);
      return apply(setAttributeNS, this, args(ns, n, v));
    });
  }
  if (relSet) {
    lockSetter(LinkP, "rel", function (value) {
      apply(relSet, this, args(filterRel(StringCtor(value))));
    });
  }
  function isRelAttr(attr) {
    try {
      if (nodeType(attr) !== 2) return false;
      if (!isRelName(apply(attrLocalNameGet, attr, args()))) return false;
      return true;
    } catch (e) {
      return false;
    }
  }
  function cleanAttrNode(attr) {
    var v = apply(attrValueGet, attr, args());
    var f = filterRel(v);
    if (f !== v) apply(attrValueSet, attr, args(f));
  }
  function guardAttrNode(original) {
    return function (attr) {
      if (isLink(this) && isRelAttr(attr)) cleanAttrNode(attr);
      return apply(original, this, copyArgs(arguments));
    };
  }
  if (setAttributeNode) lock(ElementP, "setAttributeNode", guardAttrNode(setAttributeNode));
  if (setAttributeNodeNS) lock(ElementP, "setAttributeNodeNS", guardAttrNode(setAttributeNodeNS));
  if (toggleAttribute) {
    lock(ElementP, "toggleAttribute", function () {
      var result = apply(toggleAttribute, this, copyArgs(arguments));
      if (isLink(this)) cleanLink(this);
      return result;
    });
  }
  var mapOwners = new WeakMapCtor();
  if (attributesGet) {
    lockGetter(ElementP, "attributes", function () {
      var map = apply(attributesGet, this, args());
      if (map) apply(weakMapSet, mapOwners, args(map, this));
      return map;
    });
  }
  function guardNamedItem(original) {
    return function (attr) {
      var owner = apply(weakMapGet, mapOwners, args(this));
      if (isLink(owner) && isRelAttr(attr)) cleanAttrNode(attr);
      return apply(original, this, copyArgs(arguments));
    };
  }
  if (setNamedItem) lock(NamedMapP, "setNamedItem", guardNamedItem(setNamedItem));
  if (setNamedItemNS) lock(NamedMapP, "setNamedItemNS", guardNamedItem(setNamedItemNS));
  function relAttrOfLink(node) {
    if (!isRelAttr(node)) return false;
    return isLink(apply(attrOwnerGet, node, args()));
  }
  if (attrValueSet) {
    lockSetter(AttrP, "value", function (value) {
      var v = StringCtor(value);
      if (relAttrOfLink(this)) v = filterRel(v);
      apply(attrValueSet, this, args(v));
    });
  }
  if (nodeValueSet) {
    lockSetter(NodeP, "nodeValue", function (value) {
      if (relAttrOfLink(this)) {
        apply(attrValueSet, this, args(filterRel(StringCtor(value))));
        return;
      }
      apply(nodeValueSet, this, args(value));
    });
  }
  if (textContentSet) {
    lockSetter(NodeP, "textContent", function (value) {
      if (relAttrOfLink(this)) {
        apply(attrValueSet, this, args(filterRel(StringCtor(value))));
        return;
      }
      apply(textContentSet, this, args(value));
    });
  }
  var relLists = new WeakSetCtor();
  if (relListGet) {
    lockGetter(LinkP, "relList", function () {
      var l = apply(relListGet, this, args());
      if (l) apply(weakSetAdd, relLists, args(l));
      return l;
    });
  }
  function isRelList(l) {
    return apply(weakSetHas, relLists, args(l));
  }
  if (tokenAdd) {
    lock(TokenListP, "add", function () {
      var a = list();
      var rel = isRelList(this);
      for (var i = 0; i < arguments.length; i++) {
        var token = StringCtor(arguments[i]);
        if (rel && isHint(token)) continue;
        push(a, token);
      }
      return apply(tokenAdd, this, a);
    });
  }
  if (tokenToggle) {
    lock(TokenListP, "toggle", function (token) {
      var t = StringCtor(token);
      if (isRelList(this) && isHint(t)) return false;
      var a = copyArgs(arguments);
      a[0] = t;
      if (a.length === 0) a.length = 1;
      return apply(tokenToggle, this, a);
    });
  }
  if (tokenReplace) {
    lock(TokenListP, "replace", function (oldToken, newToken) {
      var o = StringCtor(oldToken);
      var n = StringCtor(newToken);
      if (isRelList(this) && isHint(n)) {
        if (!apply(tokenContains, this, args(o))) return false;
        apply(tokenRemove, this, args(o));
        return true;
      }
      return apply(tokenReplace, this, args(o, n));
    });
  }
  if (tokenValueSet) {
    lockSetter(TokenListP, "value", function (value) {
      var v = StringCtor(value);
      if (isRelList(this)) v = filterRel(v);
      apply(tokenValueSet, this, args(v));
    });
  }

  // --- 4. The backstop: whatever still arrives is cleaned after the fact.
  if (MutationObserverCtor && observe) {
    try {
      var observer = new MutationObserverCtor(function (records) {
        for (var i = 0; i < records.length; i++) {
          var record = records[i];
          var added = apply(recordAddedGet, record, args());
          var n = count(added);
          for (var j = 0; j < n; j++) {
            var node = added[j];
            if (isFrame(node)) {
              detach(node);
            } else {
              cleanTree(node);
            }
          }
          var target = apply(recordTargetGet, record, args());
          if (apply(recordTypeGet, record, args()) === "attributes" && isLink(target)) {
            cleanLink(target);
          }
        }
      });
      var options = dict();
      options.childList = true;
      options.subtree = true;
      options.attributes = true;
      options.attributeFilter = ["rel"];
      apply(observe, observer, args(D, options));
    } catch (e) {}
  }

  // --- 2. Link activation.
  function isOutbound(node) {
    if (!isElement(node)) return false;
    var ns = nsOf(node);
    if (ns === MATHML) return true;
    if (ns !== XHTML) return false;
    var name = nameOf(node);
    return name === "a" || name === "area";
  }
  function parentOf(node) {
    var parent = apply(parentNodeGet, node, args());
    if (parent) return parent;
    if (nodeType(node) === 11 && shadowHostGet) {
      try {
        return apply(shadowHostGet, node, args());
      } catch (e) {
        return null;
      }
    }
    return null;
  }
  function labelLeadsOut(node, depth) {
    if (!isHtml(node, "label") || depth > 4) return false;
    var control = apply(labelControlGet, node, args());
    return control !== null && control !== node && insideOutbound(control, depth + 1);
  }
  function insideOutbound(node, depth) {
    var n = node;
    for (var steps = 0; n && steps < 10000; steps++) {
      if (isOutbound(n) || labelLeadsOut(n, depth)) return true;
      n = parentOf(n);
    }
    return false;
  }
  var activationTypes = dict();
  activationTypes.click = true;
  activationTypes.auxclick = true;
  activationTypes.DOMActivate = true;
  // The fragment of a same-document link ("#..." after leading characters up to the space),
  // or undefined.
  function sameDocumentFragment(el) {
    if (!isElement(el)) return undefined;
    var name = nameOf(el);
    if (nsOf(el) !== XHTML || (name !== "a" && name !== "area")) return undefined;
    var href = apply(getAttribute, el, args("href"));
    if (href === null) return undefined;
    var target = apply(getAttribute, el, args("target"));
    if (target !== null && target !== "" && target !== "_self") return undefined;
    if (apply(hasAttribute, el, args("download")) || apply(hasAttribute, el, args("ping"))) {
      return undefined;
    }
    var i = 0;
    while (i < href.length && href[i] <= " ") i++;
    if (i >= href.length || href[i] !== "#") return undefined;
    var fragment = "";
    for (var k = i + 1; k < href.length; k++) fragment += href[k];
    return fragment;
  }
  function onActivation(event) {
    var path = apply(composedPath, event, args());
    var leaves = false;
    var fragment;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (isOutbound(node) || labelLeadsOut(node, 0)) {
        leaves = true;
        if (fragment === undefined) fragment = sameDocumentFragment(node);
        break;
      }
    }
    if (!leaves) return;
    apply(preventDefault, event, args());
    if (fragment !== undefined && queueMicrotask && hashSet) {
      var hash = fragment;
      apply(queueMicrotask, W, args(function () {
        apply(hashSet, location, args(hash));
      }));
    }
  }
  if (addEventListener) {
    var capture = dict();
    capture.capture = true;
    apply(addEventListener, W, args("click", onActivation, capture));
    apply(addEventListener, W, args("auxclick", onActivation, capture));
  }
  if (dispatchEvent) {
    lock(EventTargetP, "dispatchEvent", function (event) {
      var type = apply(eventTypeGet, event, args());
      if (activationTypes[type] === true && insideOutbound(this, 0)) {
        if (!apply(cancelableGet, event, args())) return false;
        apply(preventDefault, event, args());
      }
      return apply(dispatchEvent, this, args(event));
    });
  }
  if (click) {
    lock(HTMLElementP, "click", function () {
      if (!insideOutbound(this, 0)) return apply(click, this, args());
      var init = dict();
      init.bubbles = true;
      init.cancelable = true;
      init.composed = true;
      var event = new MouseEventCtor("click", init);
      apply(preventDefault, event, args());
      apply(dispatchEvent, this, args(event));
      return undefined;
    });
  }
  if (attachShadow) {
    lock(ElementP, "attachShadow", function (init) {
      var options = dict();
      if (init !== null && typeof init === "object") {
        var delegates = init.delegatesFocus;
        var slots = init.slotAssignment;
        var clonable = init.clonable;
        var serializable = init.serializable;
        if (delegates !== undefined) options.delegatesFocus = delegates;
        if (slots !== undefined) options.slotAssignment = slots;
        if (clonable !== undefined) options.clonable = clonable;
        if (serializable !== undefined) options.serializable = serializable;
      }
      options.mode = "open";
      return apply(attachShadow, this, args(options));
    });
  }

  // --- 5. Pasted and dropped content only into inputs and text areas.
  function onPasteOrDrop(event) {
    var path = apply(composedPath, event, args());
    var target = path.length > 0 ? path[0] : null;
    if (isHtml(target, "input") || isHtml(target, "textarea")) return;
    apply(preventDefault, event, args());
  }
  if (addEventListener) {
    var captureAlso = dict();
    captureAlso.capture = true;
    apply(addEventListener, W, args("paste", onPasteOrDrop, captureAlso));
    apply(addEventListener, W, args("drop", onPasteOrDrop, captureAlso));
  }
})();
