#include <velmora/web/page.hpp>

#include <velmora/platform/crypto.hpp>

namespace velmora::web {
namespace {

// Drawing is a patch of the live document, element by element, so that a field keeps the focus and
// the caret while the person types and the countdowns tick. Every field's value is the library's:
// keystrokes are sent as actions and never land in the field by themselves.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>پرداخت</title>
<style>
  body { margin: 0; background: #eceff1; font-family: "Vazirmatn", "Noto Sans Arabic", "DejaVu Sans", sans-serif; }
  #device { position: relative; max-width: 420px; min-height: 100vh; margin: 0 auto; background: #fff; box-shadow: 0 0 12px #0002; }
  .screen { position: absolute; inset: 0; background: #fff; padding: 16px; overflow: auto; }
  .screen.under { pointer-events: none; }
  .v { margin: 4px 0; }
  .v-StackView, .v-View { display: block; }
  .v-Label { font-size: 15px; color: #263238; }
  .v-Label.strike { text-decoration: line-through; color: #90a4ae; }
  .v-TextField { width: 100%; box-sizing: border-box; padding: 10px; font-size: 17px; border: 1px solid #b0bec5; border-radius: 8px; }
  .v-TextField.focused { border-color: #1e88e5; outline: 2px solid #bbdefb; }
  .v-TextField:disabled { background: #f5f5f5; }
  .field-wrap { position: relative; }
  .accessory { display: flex; justify-content: flex-end; background: #eceff1; padding: 4px; border-radius: 0 0 8px 8px; }
  .v-Button { display: block; width: 100%; padding: 12px; margin: 8px 0; font-size: 16px; border: 0; border-radius: 8px; background: #1e88e5; color: #fff; cursor: pointer; }
  .v-Button.bare { background: transparent; color: #546e7a; border: 1px dashed #90a4ae; padding: 4px; margin: 2px 0; }
  .v-Button:disabled { background: #b0bec5; cursor: default; }
  .v-ImageView { max-height: 48px; max-width: 120px; }
  .v-ActivityIndicator::after { content: ""; display: inline-block; width: 18px; height: 18px; border: 3px solid #90caf9; border-top-color: #1e88e5; border-radius: 50%; animation: spin 0.8s linear infinite; }
  .cover { position: absolute; inset: 0; background: #ffffffd0; display: flex; align-items: center; justify-content: center; z-index: 5; }
  .v-Picker { display: flex; gap: 8px; }
  .v-Picker select { flex: 1; font-size: 17px; padding: 8px; }
  .alert-back { position: absolute; inset: 0; background: #0006; display: flex; align-items: center; justify-content: center; z-index: 10; }
  .alert { background: #fff; border-radius: 14px; min-width: 260px; max-width: 85%; text-align: center; overflow: hidden; }
  .alert h2 { font-size: 17px; margin: 16px 16px 4px; }
  .alert p { font-size: 14px; margin: 4px 16px 16px; white-space: pre-wrap; }
  .alert button { display: block; width: 100%; padding: 12px; border: 0; border-top: 1px solid #cfd8dc; background: none; font-size: 16px; color: #1e88e5; cursor: pointer; }
  .alert button.cancel { font-weight: bold; }
  .alert button.destructive { color: #e53935; }
  #status { position: fixed; bottom: 0; left: 0; right: 0; text-align: center; font-size: 13px; padding: 4px; background: #fff8e1; }
  #status:empty { display: none; }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<div id="device"></div>
<div id="status">در حال اتصال…</div>
<script>
"use strict";
const device = document.getElementById("device");
const statusBar = document.getElementById("status");
const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + location.pathname.replace(/\/$/, "") + "/ws");
let lastError = "";

function act(action) {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(action));
}

function element(tag, className) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  return e;
}

function fieldEvents(input) {
  input.addEventListener("beforeinput", (event) => {
    event.preventDefault();
    const id = input.dataset.id;
    if (event.inputType === "deleteContentBackward") {
      // The shown value has a character for each of the field's, so the caret's place is the
      // field's too.
      const caret = input.selectionStart;
      if (caret !== null && caret > 0 && caret === input.selectionEnd && caret < input.value.length) {
        act({ op: "delete", id, at: caret - 1 });
      } else {
        act({ op: "delete", id });
      }
    } else if (event.inputType === "insertFromPaste" || event.inputType === "insertFromDrop") {
      const text = event.dataTransfer ? event.dataTransfer.getData("text/plain") : event.data;
      if (text) act({ op: "paste", id, text });
    } else if (event.inputType.startsWith("insert") && event.data) {
      act({ op: "type", id, text: event.data });
    }
  });
}

// One view: its element is reused while the same kind of view with the same identifier sits at
// the same place, and only what changed is written.
function keyOf(node) { return node.kind + "#" + node.id; }

function create(node) {
  let e;
  switch (node.kind) {
    case "TextField": {
      e = element("div", "field-wrap");
      const input = element("input", "v v-TextField");
      input.dataset.id = node.id;
      input.dir = "ltr";
      input.autocomplete = "off";
      input.spellcheck = false;
      fieldEvents(input);
      e.appendChild(input);
      break;
    }
    case "Button":
      e = element("button", "v v-Button");
      e.addEventListener("click", () => act({ op: "tap", id: node.id }));
      break;
    case "ImageView": e = element("img", "v v-ImageView"); break;
    case "Picker": e = element("div", "v v-Picker"); break;
    default: e = element("div", "v v-" + node.kind);
  }
  e.dataset.key = keyOf(node);
  if (node.id) e.dataset.id = node.id;
  e.dataset.kind = node.kind;
  return e;
}

function setText(e, text) { if (e.textContent !== text) e.textContent = text; }

function update(e, node) {
  switch (node.kind) {
    case "Label":
      setText(e, node.text || "");
      e.classList.toggle("strike", !!node.strikethrough);
      break;
    case "TextField": {
      const input = e.firstChild;
      if (input.value !== node.value) input.value = node.value;
      input.placeholder = node.placeholder || "";
      input.disabled = !node.enabled;
      input.inputMode = node.numeric || node.cardNumber || node.secure ? "numeric" : "text";
      input.classList.toggle("focused", !!node.focused);
      let bar = e.querySelector(".accessory");
      const titles = node.focused && node.accessory ? node.accessory : [];
      if (titles.length === 0) { if (bar) bar.remove(); break; }
      if (!bar) { bar = element("div", "accessory"); e.appendChild(bar); }
      if (bar.dataset.titles !== JSON.stringify(titles)) {
        bar.dataset.titles = JSON.stringify(titles);
        bar.replaceChildren(...titles.map((title) => {
          const b = element("button", "accessory-item");
          b.textContent = title;
          b.addEventListener("mousedown", (ev) => ev.preventDefault());
          b.addEventListener("click", () => act({ op: "accessory", id: node.id, title }));
          return b;
        }));
      }
      break;
    }
    case "Button":
      // A button without a title lies over another view (the expiry field's chooser): it shows
      // only that it can be tapped.
      setText(e, node.title || "▾");
      e.classList.toggle("bare", !node.title);
      e.disabled = !node.enabled;
      break;
    case "ImageView":
      if (node.image) { if (e.src !== node.image) e.src = node.image; e.alt = node.alt || ""; e.hidden = false; }
      else { e.removeAttribute("src"); e.hidden = true; }
      break;
    case "Picker": {
      const comps = node.components || [];
      while (e.children.length > comps.length) e.lastChild.remove();
      comps.forEach((comp, c) => {
        let select = e.children[c];
        if (!select) {
          select = element("select");
          select.dataset.component = c;
          select.addEventListener("change", () => act({ op: "select", id: node.id, row: select.selectedIndex, component: c }));
          e.appendChild(select);
        }
        const rows = JSON.stringify(comp.rows);
        if (select.dataset.rows !== rows) {
          select.dataset.rows = rows;
          select.replaceChildren(...comp.rows.map((text) => { const o = element("option"); o.textContent = text; return o; }));
        }
        if (select.selectedIndex !== comp.selected) select.selectedIndex = comp.selected;
      });
      return;
    }
  }
  e.classList.toggle("cover", !!node.cover);
  if (node.kind !== "TextField" && node.kind !== "Picker") patchChildren(e, node.children || []);
}

function patchChildren(parent, nodes) {
  nodes.forEach((node, i) => {
    let e = parent.children[i];
    if (!e || e.dataset.key !== keyOf(node)) {
      const made = create(node);
      if (e) parent.replaceChild(made, e); else parent.appendChild(made);
      e = made;
    }
    update(e, node);
  });
  while (parent.children.length > nodes.length) parent.lastChild.remove();
}

function drawAlert(layer, screen) {
  const key = JSON.stringify(screen);
  if (layer.dataset.alert === key) return;
  layer.dataset.alert = key;
  const box = element("div", "alert");
  box.setAttribute("role", "alertdialog");
  const title = element("h2"); title.textContent = screen.title; box.appendChild(title);
  const message = element("p"); message.textContent = screen.message; box.appendChild(message);
  for (const action of screen.actions) {
    const b = element("button", action.style);
    b.textContent = action.title;
    b.dataset.alertAction = action.title;
    b.addEventListener("click", () => act({ op: "alert", title: action.title }));
    box.appendChild(b);
  }
  layer.replaceChildren(box);
}

function draw(state) {
  const screens = state.screens;
  while (device.children.length > screens.length) device.lastChild.remove();
  screens.forEach((screen, i) => {
    let layer = device.children[i];
    const kind = screen.type === "Alert" ? "alert-back" : "screen";
    if (!layer || layer.dataset.type !== screen.type) {
      const made = element("div", kind);
      made.dataset.type = screen.type;
      if (layer) device.replaceChild(made, layer); else device.appendChild(made);
      layer = made;
    }
    layer.classList.toggle("under", i < screens.length - 1);
    if (screen.type === "Alert") drawAlert(layer, screen); else patchChildren(layer, [screen.root]);
  });
  const focused = document.querySelector("input.focused");
  if (focused && document.activeElement !== focused) focused.focus();
}

socket.addEventListener("open", () => { statusBar.textContent = ""; });
socket.addEventListener("message", (event) => {
  const message = JSON.parse(event.data);
  if (message.screens) draw(message);
  if (message.error) { lastError = message.error; statusBar.textContent = message.error; }
  else if (message.screens && statusBar.textContent === lastError) statusBar.textContent = "";
});
socket.addEventListener("close", () => { statusBar.textContent = "اتصال بسته شد"; });
</script>
</body>
</html>
)PAGE";

// 'sha256-<base64>' of the text between the first `open` tag and the next `close` tag.
std::string hashSource(std::string_view open, std::string_view close) {
  const auto begin = kPage.find(open) + open.size();
  const auto text = kPage.substr(begin, kPage.find(close, begin) - begin);
  const auto digest = platform::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return "'sha256-" + platform::crypto::base64Encode(digest) + "'";
}

}  // namespace

std::string_view checkoutPage() { return kPage; }

std::string pagePolicy(const std::string& connectSource) {
  static const std::string script = hashSource("<script>", "</script>");
  static const std::string style = hashSource("<style>", "</style>");
  return "default-src 'none'; script-src " + script + "; style-src " + style +
         "; img-src data:; connect-src " + connectSource + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace velmora::web
