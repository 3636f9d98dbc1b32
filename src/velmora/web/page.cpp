/*
 * Serves one self-contained checkout page and the Content-Security-Policy that lets only that
 * page's own inline style and script run. The page's script connects a WebSocket to the page's
 * path with "/ws" appended. Each message that carries "screens" is drawn by patching the live
 * document, reusing an element while the same kind and identifier stay at the same place. Each
 * person's action (type, delete, paste, tap, select, alert, dismiss, accessory) goes back as a
 * JSON action, and a field's text changes only when the next state draws it again. On the C++
 * side, checkoutPage hands out the page text unchanged, and pagePolicy builds the header from
 * SHA-256 hashes of the inline style and script, so each edit to the page text changes the policy
 * along with it.
 */
#include <velmora/web/page.hpp>

#include <velmora/platform/crypto.hpp>

namespace velmora::web {
namespace {

// Drawing is a patch of the live document, element by element, so that a field keeps the focus and
// the caret while the person types and the countdowns tick. Every field's value is the library's:
// keystrokes are sent as actions and never land in the field by themselves. Beyond drawing the
// views, the page lays the library's screens out as a payer expects a payment page (by their view
// identifiers), ties each caption to its field, tells browsers what a field may be filled with,
// writes every number in one digit style and lets the keyboard reach everything. All of its style
// and script stay in the one <style> and the one <script> element: the policy names their hashes.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<link rel="icon" href="data:,">
<title>پرداخت</title>
<style>
  :root {
    --primary: #00796b; --primary-dark: #005f54; --text: #1f2933; --muted: #5b6876; --line: #d3dbe2;
    --field: #aebbc6; --error: #c62828; --focus: #1565c0; --tint: #f3f6f8; --page: #e9eef2;
  }
  * { box-sizing: border-box; }
  [hidden] { display: none !important; }
  html, body { margin: 0; height: 100%; }
  body { display: flow-root; }
  body { background: var(--page); color: var(--text); font-family: "Vazirmatn", "Noto Sans Arabic", "DejaVu Sans", sans-serif; font-size: 15px; line-height: 1.5; }
  #device { position: relative; height: 100%; max-width: 440px; margin: 0 auto; background: #fff; overflow: hidden; }
  @media (min-width: 600px) {
    #device { height: calc(100% - 48px); max-height: 760px; margin: 24px auto; border-radius: 16px; box-shadow: 0 8px 32px #0002; }
  }
  .layer { position: absolute; inset: 0; }
  .screen { position: absolute; inset: 0; overflow-y: auto; padding: 20px 20px 32px; background: #fff; }
  .screen:focus { outline: none; }
  .layer.sheet { background: #0007; }
  .layer.sheet .screen { top: auto; max-height: 92%; border-radius: 18px 18px 0 0; padding-top: 28px; box-shadow: 0 -8px 30px #0003; }
  :focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; }
  button { font: inherit; cursor: pointer; }

  .v { margin: 0; }
  .v-Label { overflow-wrap: anywhere; }
  .v-Label.strike { text-decoration: line-through; color: var(--muted); }
  .v-Label.heading { font-size: 18px; font-weight: 700; }
  .v-Label.captioned .caption { display: block; font-size: 12px; color: var(--muted); }
  .v-Label.captioned .value { font-size: 16px; font-weight: 600; }
  label.v-Label { display: block; margin: 16px 0 6px; font-size: 14px; font-weight: 600; }
  .v-StackView, .v-View { display: block; }

  .field-wrap { position: relative; }
  .v-TextField { display: block; width: 100%; height: 48px; margin: 0; padding: 0 14px; font: inherit; font-size: 17px; color: var(--text); background: #fff; border: 1px solid var(--field); border-radius: 10px; }
  .v-TextField[dir="ltr"] { text-align: right; letter-spacing: .5px; }
  .v-TextField:focus { border-color: var(--focus); }
  .v-TextField:disabled { background: var(--tint); color: var(--text); border-color: var(--line); }
  .field-wrap:has(+ .v-Button.overlay) .v-TextField:disabled { background: #fff; border-color: var(--field); }
  .v-TextField[aria-invalid="true"] { border-color: var(--error); box-shadow: 0 0 0 1px var(--error); }
  .v-TextField::placeholder { color: #8895a1; }
  .field-error { margin: 6px 2px 0; color: var(--error); font-size: 14px; }

  .v-Button { display: block; width: 100%; min-height: 48px; margin: 12px 0 0; padding: 10px 16px; font-size: 16px; font-weight: 600; color: var(--primary); background: #fff; border: 1px solid var(--primary); border-radius: 10px; }
  .v-Button:hover { background: #e0f2f1; }
  .v-Button.primary { margin-top: 24px; color: #fff; background: var(--primary); border-color: var(--primary); }
  .v-Button.primary:hover { background: var(--primary-dark); }
  .v-Button.quiet { color: var(--muted); background: transparent; border-color: transparent; font-weight: 500; }
  .v-Button.quiet:hover { color: var(--text); text-decoration: underline; }
  .v-Button.choice { text-align: start; color: var(--text); border-color: var(--line); }
  .v-Button:disabled { opacity: .55; cursor: default; }
  /* A button without a title lies over the field before it (the expiry chooser): the field shows,
     the button takes the tap and the keyboard. */
  .field-wrap + .v-Button.overlay { margin-top: -48px; }
  .v-Button.overlay { position: relative; z-index: 1; display: flex; align-items: center; justify-content: flex-end; height: 48px; min-height: 0; margin: 0; padding: 0 14px; color: var(--muted); background: transparent; border: 0; }
  .v-Button.overlay:hover { background: transparent; color: var(--text); }
  .v-Button.overlay::after { content: ""; width: 9px; height: 9px; margin-bottom: 4px; border: solid currentColor; border-width: 0 2px 2px 0; transform: rotate(45deg); }

  .v-ImageView { display: block; max-width: 64px; max-height: 64px; }
  .v-ActivityIndicator { display: flex; justify-content: center; align-items: center; min-height: 48px; }
  .v-ActivityIndicator::after { content: ""; width: 22px; height: 22px; border: 3px solid #b2dfdb; border-top-color: var(--primary); border-radius: 50%; animation: spin .8s linear infinite; }
  @media (prefers-reduced-motion: reduce) { .v-ActivityIndicator::after { animation-duration: 3s; } }
  .cover { position: absolute; inset: 0; z-index: 5; display: flex; align-items: center; justify-content: center; background: #ffffffd9; }
  .cover ~ * { position: relative; z-index: 6; }
  .hint { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
  .v-Picker { display: flex; gap: 12px; }
  .v-Picker label { flex: 1; font-size: 14px; font-weight: 600; }
  .v-Picker select { display: block; width: 100%; height: 48px; margin-top: 6px; padding: 0 10px; font: inherit; font-size: 17px; color: var(--text); background: #fff; border: 1px solid var(--field); border-radius: 10px; }

  .close { position: absolute; top: 8px; inset-inline-end: 8px; z-index: 7; width: 40px; height: 40px; padding: 0; font-size: 24px; line-height: 1; color: var(--muted); background: transparent; border: 0; border-radius: 50%; }
  .close:hover { background: var(--tint); color: var(--text); }
  .amount { margin: 0; font-size: 24px; font-weight: 700; }

  /* The card screen as a payment page: who is paid and how much at the top, then the card. */
  .screen.card { display: grid; grid-template-columns: 56px 1fr 56px 1fr; column-gap: 12px; align-content: start;
    grid-template-areas:
      "logo merchant merchant merchant" "logo amount amount amount" "pid pid timer timer"
      "cardcap cardcap cardcap cardcap" "card card card card" "cvvcap cvvcap expcap expcap" "cvv cvv exp exp"
      "passcap passcap passcap passcap" "pass pass harim harim" "pay pay pay pay" "cancel cancel cancel cancel"; }
  .screen.card > .v-View { display: contents; }
  .card [data-id="imgLogo"] { grid-area: logo; width: 56px; height: 56px; align-self: center; }
  .card [data-id="labelMerchantName"] { grid-area: merchant; align-self: end; font-weight: 600; color: var(--muted); }
  .card .amount { grid-area: amount; }
  .card [data-id="labelPaymentID"] { grid-area: pid; }
  .card [data-id="labelTimer"] { grid-area: timer; }
  .card [data-id="labelPaymentID"], .card [data-id="labelTimer"] { margin-top: 16px; padding: 8px 12px; background: var(--tint); border-radius: 10px; }
  .card [data-for="textFieldCardNumber"] { grid-area: cardcap; margin-top: 20px; }
  .card [data-id="textFieldCardNumber"] { grid-area: card; }
  .card .field-wrap[data-id="textFieldCardNumber"] input { padding-left: 56px; }
  .card [data-id="imgBankLogo"] { grid-area: card; justify-self: end; align-self: center; z-index: 1; width: 36px; height: 36px; margin-inline-end: 8px; border-radius: 6px; pointer-events: none; }
  .card [data-for="textFieldCCV2"] { grid-area: cvvcap; }
  .card [data-id="textFieldCCV2"] { grid-area: cvv; }
  .card [data-for="textFieldExpiryDate"] { grid-area: expcap; }
  .card [data-id="textFieldExpiryDate"], .card .v-Button[data-id="btnchooseExpireDate"] { grid-area: exp; margin: 0; }
  .card [data-for="textFieldPassword"] { grid-area: passcap; }
  .card [data-id="textFieldPassword"] { grid-area: pass; }
  .card [data-id="btnHarimOutlet"], .card [data-id="indicatorHarim"], .card [data-id="labelHarimTimer"] { grid-area: harim; margin: 0; }
  .card [data-id="btnHarimOutlet"] { padding: 0 8px; font-size: 15px; white-space: nowrap; }
  .card [data-id="labelHarimTimer"] { display: flex; flex-direction: column; justify-content: center; padding: 0 12px; background: var(--tint); border-radius: 10px; }
  .card [data-id="labelHarimTimer"] .value { font-size: 15px; }
  .card [data-id="btnPayOutlet"], .card [data-id="payIndicator"] { grid-area: pay; margin-top: 28px; }
  .card [data-id="btnCancel"] { grid-area: cancel; margin-top: 4px; }

  /* The product screen: the product and its price, the buyer's details, the coupon, continue. */
  [data-id="paymentHeaderUIView"] { padding: 16px; background: var(--tint); border-radius: 14px; }
  [data-id="paymentInfoHeaderContent"] { display: grid; grid-template-columns: 64px 1fr; column-gap: 14px; align-items: center;
    grid-template-areas: "big name" "big desc" "id id" "amount amount" "discount discount"; }
  [data-id="imgBig"] { grid-area: big; width: 64px; height: 64px; border-radius: 14px; }
  [data-id="imgSmall"] { grid-area: big; align-self: end; justify-self: start; width: 28px; height: 28px; border: 2px solid #fff; border-radius: 50%; }
  [data-id="labelProductName"] { grid-area: name; align-self: end; font-weight: 700; font-size: 17px; }
  [data-id="labelProductDesc"] { grid-area: desc; align-self: start; color: var(--muted); }
  [data-id="labelID"] { grid-area: id; margin-top: 12px; }
  [data-id="labelAmount"] { grid-area: amount; margin-top: 8px; font-size: 24px; font-weight: 700; }
  [data-id="labelDiscountAmount"] { grid-area: discount; }
  [data-id="labelTitlePlaceHolder"] { margin-top: 22px; font-weight: 700; font-size: 17px; }
  [data-id="lableCompleteForms"] { color: var(--muted); font-size: 14px; }
  [data-id="shopTitle"] { margin: 8px 0 12px; }
  [data-id="shopStatus"]:not(:empty) { margin-top: 20px; padding: 12px; background: var(--tint); border-radius: 10px; }

  .alert-back { position: absolute; inset: 0; z-index: 10; display: flex; align-items: center; justify-content: center; padding: 24px; background: #0008; }
  .alert { width: 100%; max-width: 320px; overflow: hidden; text-align: center; background: #fff; border-radius: 14px; box-shadow: 0 10px 40px #0004; }
  .alert h2 { margin: 20px 16px 4px; font-size: 17px; }
  .alert p { margin: 4px 16px 20px; white-space: pre-wrap; }
  .alert .actions { display: flex; border-top: 1px solid var(--line); }
  .alert button { flex: 1; min-height: 48px; padding: 12px; color: var(--primary); font-size: 16px; font-weight: 600; background: none; border: 0; }
  .alert button + button { border-inline-start: 1px solid var(--line); }
  .alert button.destructive { color: var(--error); }
  .alert button:focus-visible { outline-offset: -4px; }
  /* An alert about one field is drawn under that field, where the person is looking. */
  .about { anchor-name: --about; }
  @supports (position-anchor: --about) {
    .alert-back.anchored { display: block; background: #0003; }
    .alert-back.anchored .alert { position: fixed; position-anchor: --about; top: anchor(bottom); left: anchor(left); right: anchor(right); width: auto; max-width: none; margin-top: 8px;
      text-align: start; border: 1px solid var(--error); border-radius: 10px; box-shadow: 0 4px 16px #0003; position-try-fallbacks: flip-block; }
    .alert-back.anchored .alert h2 { margin: 10px 14px 0; font-size: 14px; color: var(--error); }
    .alert-back.anchored .alert p { margin: 2px 14px 10px; }
    .alert-back.anchored .alert .actions { justify-content: flex-end; border: 0; }
    .alert-back.anchored .alert button { flex: none; min-height: 40px; padding: 6px 20px; }
  }
  #status { position: fixed; bottom: 0; left: 0; right: 0; z-index: 20; padding: 6px; font-size: 14px; text-align: center; background: #fff8e1; }
  #status:empty { display: none; }
  @keyframes spin { to { transform: rotate(360deg); } }
</style>
</head>
<body>
<main id="device"></main>
<div id="status" role="status">در حال اتصال…</div>
<script>
"use strict";
const device = document.getElementById("device");
const statusBar = document.getElementById("status");
const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + location.pathname.replace(/\/$/, "") + "/ws");

// What the page knows of the library's views beyond what they show: the caption a value stands
// under, what a browser may fill a field with, the weight of a button.
const VIEWS = {
  labelMerchantName: { heading: 1 },
  shopTitle: { heading: 1 },
  labelTitle: { heading: 2 },
  labelTitlePlaceHolder: { heading: 2 },
  labelPaymentID: { caption: "شماره پرداخت" },
  labelTimer: { caption: "زمان باقی‌مانده", timer: true },
  labelHarimTimer: { caption: "درخواست دوباره پس از", timer: true },
  labelID: { caption: "کد محصول" },
  shopStatus: { live: true },
  textFieldCardNumber: { autocomplete: "cc-number" },
  textFieldCCV2: { autocomplete: "cc-csc" },
  textFieldPassword: { autocomplete: "one-time-code" },
  textFieldName: { autocomplete: "name" },
  textFieldEmail: { autocomplete: "email", inputmode: "email", dir: "ltr" },
  textFieldMobile: { autocomplete: "tel", inputmode: "tel", dir: "ltr" },
  btnPayOutlet: { look: "primary" },
  btnContinueOutlet: { look: "primary" },
  btnSubmitOutlet: { look: "primary" },
  btnChoose: { look: "primary" },
  btnCancel: { look: "quiet" },
  btnCoupon: { look: "quiet" },
  btnDirect: { look: "choice" },
  btnAuthority: { look: "choice" },
  btnProduct: { look: "choice" },
  btnchooseExpireDate: { hasPopup: "dialog" },
  pickerView: { components: ["سال", "ماه"] },
};
// Screens drawn as a sheet over the one before, and screens that offer their own way out (the card
// screen hides it while the card may be charged, and then there is no way out).
const SHEETS = new Set(["CouponViewController", "ChooseDateViewController"]);
const OWN_CANCEL = new Set(["ShaparakMobilePaymentViewController"]);

function about(id) { return VIEWS[id] || {}; }

// One digit style: Persian digits wherever the page writes a number (the screens' font does the
// same on the phone), Latin ones left alone inside words such as "CVV2".
function shown(text) {
  return String(text).replace(/[0-9]+(?:,[0-9]{3})*/g, (number, at, whole) => {
    if (/[A-Za-z]/.test(whole.charAt(at - 1)) || /[A-Za-z]/.test(whole.charAt(at + number.length))) return number;
    return number.replace(/,/g, "٬").replace(/[0-9]/g, (d) => "۰۱۲۳۴۵۶۷۸۹".charAt(d));
  });
}

let lastActed = null;
function act(action) {
  if (socket.readyState !== WebSocket.OPEN) return;
  lastActed = action.id || null;
  socket.send(JSON.stringify(action));
}

function element(tag, className) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  return e;
}

// Every field's value is the library's: keystrokes travel as actions and land in the field only
// when the library draws it again.
function fieldEvents(input) {
  const id = input.dataset.id;
  const selection = () => [input.selectionStart, input.selectionEnd];
  const removeSelection = () => {
    const [start, end] = selection();
    if (start === null || start === end) return false;
    act({ op: "delete", id, at: end - 1, count: end - start });
    return true;
  };
  input.addEventListener("beforeinput", (event) => {
    event.preventDefault();
    const type = event.inputType;
    if (type.startsWith("delete")) {
      if (removeSelection()) return;
      const [caret] = selection();
      const length = input.value.length;
      if (type.endsWith("Forward")) {
        if (caret !== null && caret < length) act({ op: "delete", id, at: caret });
      } else if (caret !== null && caret > 0 && caret < length) {
        act({ op: "delete", id, at: caret - 1 });
      } else if (caret === null || caret > 0) {
        act({ op: "delete", id });
      }
    } else if (type === "insertFromPaste" || type === "insertFromDrop" || type === "insertReplacementText") {
      const text = event.dataTransfer ? event.dataTransfer.getData("text/plain") : event.data;
      if (type === "insertReplacementText" && input.value.length > 0) act({ op: "delete", id, count: input.value.length });
      else removeSelection();
      if (text) act({ op: "paste", id, text });
    } else if (type.startsWith("insert") && event.data) {
      removeSelection();
      act({ op: "type", id, text: event.data });
    }
  });
  // What a browser fills in by itself (a saved card) arrives without beforeinput: it replaces what
  // the field held, then the library's value is drawn again.
  input.addEventListener("input", () => {
    const was = shown(input.dataset.value || "");
    const now = input.value;
    input.value = was;
    if (now.startsWith(was)) {
      // Composed text (an input method's): only what was added is new, the rest may be masked.
      if (now.length > was.length) act({ op: "type", id, text: now.slice(was.length) });
      return;
    }
    if (was.length > 0) act({ op: "delete", id, count: was.length });
    if (now) act({ op: "paste", id, text: now });
  });
  input.addEventListener("keydown", (event) => {
    // Enter is the phone keyboard's "done": the field's accessory bar.
    if (event.key === "Enter" && input.dataset.accessory) {
      event.preventDefault();
      act({ op: "accessory", id, title: input.dataset.accessory });
    }
  });
}

// One view: its element is reused while the same kind of view with the same identifier sits at
// the same place, and only what changed is written.
function keyOf(node, next) {
  const labels = node.kind === "Label" && next && next.kind === "TextField" ? ">" + next.id : "";
  return node.kind + "#" + node.id + labels;
}

function create(node, next) {
  const hints = about(node.id);
  let e;
  switch (node.kind) {
    case "Label":
      if (next && next.kind === "TextField") {
        // A caption over a field is that field's label.
        e = element("label", "v v-Label");
        e.htmlFor = "field-" + next.id;
        e.dataset.for = next.id;
      } else {
        e = element(hints.heading ? "h" + hints.heading : "p", "v v-Label");
        if (hints.heading) e.classList.add("heading");
        if (hints.caption) {
          e.classList.add("captioned");
          const caption = element("span", "caption");
          caption.textContent = hints.caption;
          e.append(caption, element("span", "value"));
        }
        if (hints.timer) e.setAttribute("role", "timer");
        if (hints.live) e.setAttribute("role", "status");
      }
      break;
    case "TextField": {
      e = element("div", "field-wrap");
      const input = element("input", "v v-TextField");
      input.id = "field-" + node.id;
      input.dataset.id = node.id;
      input.type = "text";
      input.spellcheck = false;
      input.setAttribute("autocorrect", "off");
      input.autocapitalize = "off";
      const numeric = node.numeric || node.cardNumber || node.secure;
      input.dir = hints.dir || (numeric ? "ltr" : "rtl");
      input.inputMode = hints.inputmode || (numeric ? "numeric" : "text");
      input.autocomplete = hints.autocomplete || (node.cardNumber ? "cc-number" : "off");
      fieldEvents(input);
      e.appendChild(input);
      break;
    }
    case "Button":
      e = element("button", "v v-Button");
      e.type = "button";
      if (hints.look) e.classList.add(hints.look);
      if (hints.hasPopup) e.setAttribute("aria-haspopup", hints.hasPopup);
      e.addEventListener("click", () => act({ op: "tap", id: node.id }));
      break;
    case "ImageView": e = element("img", "v v-ImageView"); break;
    case "ActivityIndicator": {
      e = element("div", "v v-ActivityIndicator");
      e.setAttribute("role", "status");
      const hint = element("span", "hint");
      hint.textContent = "لطفا صبر کنید";
      e.appendChild(hint);
      break;
    }
    case "Picker": e = element("div", "v v-Picker"); break;
    default: e = element("div", "v v-" + node.kind);
  }
  e.dataset.key = keyOf(node, next);
  if (node.id) e.dataset.id = node.id;
  e.dataset.kind = node.kind;
  return e;
}

// Views whose element the page fills itself; the others hold their subviews' elements.
const DRAWN_WHOLE = new Set(["Label", "TextField", "Button", "ImageView", "ActivityIndicator", "Picker"]);

function setText(e, text) { if (e.textContent !== text) e.textContent = text; }

function update(e, node, previous) {
  const hints = about(node.id);
  switch (node.kind) {
    case "Label":
      setText(e.querySelector(".value") || e, shown(node.text || ""));
      e.classList.toggle("strike", !!node.strikethrough);
      break;
    case "TextField": {
      const input = e.firstChild;
      const value = shown(node.value);
      input.dataset.value = node.value;
      if (input.value !== value) {
        const caret = document.activeElement === input ? input.selectionStart : null;
        const before = input.value.length;
        input.value = value;
        // A deletion in the middle leaves the caret there, not at the end.
        if (caret !== null && value.length < before && caret < before) {
          const at = Math.max(0, caret + value.length - before);
          input.setSelectionRange(at, at);
        }
      }
      const labelText = previous && previous.kind === "Label" ? previous.text : "";
      // A placeholder that repeats the caption over the field says nothing more.
      const placeholder = node.placeholder && node.placeholder !== labelText ? shown(node.placeholder) : "";
      if (input.placeholder !== placeholder) input.placeholder = placeholder;
      if (!labelText && node.placeholder) input.setAttribute("aria-label", node.placeholder);
      input.disabled = !node.enabled;
      const accessory = node.focused && node.accessory && node.accessory.length ? node.accessory[0] : "";
      if (accessory) input.dataset.accessory = accessory; else delete input.dataset.accessory;
      break;
    }
    case "Button":
      if (node.title) {
        setText(e, shown(node.title));
        e.removeAttribute("aria-label");
        e.classList.remove("overlay");
      } else {
        // Without a title it lies over the field before it and chooses that field's value.
        e.textContent = "";
        e.classList.add("overlay");
        const label = previous && previous.kind === "TextField" ? document.querySelector('label[for="field-' + previous.id + '"]') : null;
        if (label) {
          e.setAttribute("aria-label", "انتخاب " + label.textContent);
          e.setAttribute("aria-describedby", "field-" + previous.id);
        }
      }
      e.disabled = !node.enabled;
      break;
    case "ImageView":
      if (node.image) { if (e.src !== node.image) e.src = node.image; e.alt = node.alt || ""; e.hidden = false; }
      else { e.removeAttribute("src"); e.hidden = true; }
      break;
    case "Picker": {
      const comps = node.components || [];
      const names = hints.components || [];
      while (e.children.length > comps.length) e.lastChild.remove();
      comps.forEach((comp, c) => {
        let box = e.children[c];
        if (!box) {
          box = element("label");
          const name = element("span");
          name.textContent = names[c] || "";
          const select = element("select");
          select.dataset.component = c;
          select.addEventListener("change", () => act({ op: "select", id: node.id, row: select.selectedIndex, component: c }));
          box.append(name, select);
          e.appendChild(box);
        }
        const select = box.querySelector("select");
        const rows = JSON.stringify(comp.rows);
        if (select.dataset.rows !== rows) {
          select.dataset.rows = rows;
          select.replaceChildren(...comp.rows.map((text) => { const o = element("option"); o.textContent = shown(text); return o; }));
        }
        if (select.selectedIndex !== comp.selected) select.selectedIndex = comp.selected;
      });
      return;
    }
  }
  e.classList.toggle("cover", !!node.cover);
  e.inert = !!node.inert;
  if (!DRAWN_WHOLE.has(node.kind)) patchChildren(e, node.children || []);
}

function patchChildren(parent, nodes) {
  nodes.forEach((node, i) => {
    let e = parent.children[i];
    if (!e || e.dataset.key !== keyOf(node, nodes[i + 1])) {
      const made = create(node, nodes[i + 1]);
      if (e) parent.replaceChild(made, e); else parent.appendChild(made);
      e = made;
    }
    update(e, node, nodes[i - 1]);
  });
  while (parent.children.length > nodes.length) parent.lastChild.remove();
  // A loading cover keeps everything drawn before it from being used, the keyboard included.
  let covered = false;
  for (let i = parent.children.length - 1; i >= 0; --i) {
    const child = parent.children[i];
    if (covered) child.inert = true;
    else if (child.classList.contains("cover")) covered = true;
  }
}

// The dialog of an alert. One about a field is drawn beside that field.
function drawAlert(layer, screen) {
  const key = JSON.stringify(screen);
  if (layer.dataset.alert === key) return false;
  layer.dataset.alert = key;
  const box = element("div", "alert");
  box.setAttribute("role", "alertdialog");
  box.setAttribute("aria-modal", "true");
  const title = element("h2");
  title.id = "alert-title";
  title.textContent = shown(screen.title);
  const message = element("p");
  message.id = "alert-message";
  message.textContent = shown(screen.message);
  box.setAttribute("aria-labelledby", title.id);
  box.setAttribute("aria-describedby", message.id);
  const actions = element("div", "actions");
  for (const action of screen.actions) {
    const b = element("button", action.style);
    b.type = "button";
    b.textContent = shown(action.title);
    b.dataset.alertAction = action.title;
    b.addEventListener("click", () => act({ op: "alert", title: action.title }));
    actions.appendChild(b);
  }
  box.append(title, message, actions);
  layer.replaceChildren(box);
  return true;
}

// The field an alert is about, marked while the alert is up.
function markAbout(target) {
  for (const old of document.querySelectorAll(".about")) {
    if (old === target) continue;
    old.classList.remove("about");
    const input = old.querySelector("input");
    if (input) { input.removeAttribute("aria-invalid"); input.removeAttribute("aria-errormessage"); }
  }
  if (!target) return;
  target.classList.add("about");
  const input = target.querySelector("input");
  if (input) { input.setAttribute("aria-invalid", "true"); input.setAttribute("aria-errormessage", "alert-message"); }
}

function closeButton() {
  const b = element("button", "close");
  b.type = "button";
  b.textContent = "×";
  b.setAttribute("aria-label", "بستن");
  b.addEventListener("click", () => act({ op: "dismiss" }));
  return b;
}

// One screen: the root view inside a scrolling box, with what the page adds around it.
function drawScreen(layer, screen) {
  let box = layer.firstChild;
  if (!box) {
    box = element("section", "screen");
    box.tabIndex = -1;
    layer.appendChild(box);
  }
  box.classList.toggle("card", screen.type === "ShaparakMobilePaymentViewController");
  const closable = !!screen.presented && !OWN_CANCEL.has(screen.type);
  let close = box.querySelector(":scope > .close");
  if (closable && !close) box.prepend(close = closeButton());
  if (!closable && close) close.remove();
  let amount = box.querySelector(":scope > .amount");
  if (screen.amount) {
    if (!amount) {
      amount = element("p", "amount");
      const root = box.querySelector(":scope > .v");
      if (root) box.insertBefore(amount, root); else box.appendChild(amount);
    }
    setText(amount, shown(screen.amount));
  } else if (amount) {
    amount.remove();
  }
  let root = box.querySelector(":scope > .v");
  const node = screen.root;
  if (!root || root.dataset.key !== keyOf(node)) {
    const made = create(node);
    if (root) box.replaceChild(made, root); else box.appendChild(made);
    root = made;
  }
  update(root, node);
  box.setAttribute("aria-busy", box.querySelector(".cover") ? "true" : "false");
}

let libraryFocus = null;
const FOCUSABLE = "button:not(:disabled), input:not(:disabled), select:not(:disabled)";

function draw(state) {
  const screens = state.screens;
  const before = device.lastElementChild;
  const active = document.activeElement;
  const place = before && before.contains(active) ? [...before.querySelectorAll(FOCUSABLE)].indexOf(active) : -1;
  while (device.children.length > screens.length) device.lastChild.remove();
  let alertDrawn = false;
  screens.forEach((screen, i) => {
    let layer = device.children[i];
    const kind = screen.type === "Alert" ? "layer alert-back" : SHEETS.has(screen.type) ? "layer sheet" : "layer";
    if (!layer || layer.dataset.type !== screen.type) {
      const made = element("div", kind);
      made.dataset.type = screen.type;
      if (layer) device.replaceChild(made, layer); else device.appendChild(made);
      layer = made;
    }
    layer.inert = i < screens.length - 1;
    if (screen.type === "Alert") {
      alertDrawn = drawAlert(layer, screen) || alertDrawn;
      const target = screen.about && i > 0 ? device.children[i - 1].querySelector('.field-wrap[data-id="' + screen.about + '"], [data-id="' + screen.about + '"]') : null;
      layer.classList.toggle("anchored", !!target);
      markAbout(target);
    } else {
      drawScreen(layer, screen);
    }
  });
  if (!screens.length || screens[screens.length - 1].type !== "Alert") markAbout(null);
  const top = device.lastElementChild;
  // The keyboard follows the screens: into a screen or dialog that came up, back to where it was
  // on one that is uncovered again, and to a field when the library moves the focus there.
  const focusedField = findFocused(state);
  if (top && (top !== before || alertDrawn)) {
    const remembered = top.lastFocus && top.lastFocus.isConnected && !top.lastFocus.closest("[inert]") ? top.lastFocus : null;
    const target = top.classList.contains("alert-back") ? top.querySelector(".alert button")
      : focusedField || remembered || top.querySelector(".screen");
    if (target) target.focus();
  } else if (focusedField && focusedField.dataset.id !== libraryFocus) {
    focusedField.focus();
  } else if (top && place >= 0 && !active.isConnected) {
    // The control that had the focus went away (a button hidden while its request runs): the
    // focus stays where it was in the screen, on the control that took its place or the next one.
    const now = [...top.querySelectorAll(FOCUSABLE)];
    if (now.length) now[Math.min(place, now.length - 1)].focus();
  }
  libraryFocus = focusedField ? focusedField.dataset.id : null;
}

function findFocused(state) {
  const top = device.lastElementChild;
  const walk = (node) => {
    if (!node) return null;
    if (node.kind === "TextField" && node.focused) return node.id;
    for (const child of node.children || []) { const found = walk(child); if (found) return found; }
    return null;
  };
  const screen = state.screens[state.screens.length - 1];
  const id = top && screen && screen.root ? walk(screen.root) : null;
  return id ? top.querySelector('input[data-id="' + id + '"]') : null;
}

device.addEventListener("focusin", (event) => {
  const layer = event.target.closest(".layer");
  if (layer) layer.lastFocus = event.target;
});

document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape") return;
  const top = device.lastElementChild;
  if (!top) return;
  if (top.classList.contains("alert-back")) {
    const buttons = [...top.querySelectorAll(".alert button")];
    const leave = buttons.find((b) => b.classList.contains("cancel")) || (buttons.length === 1 ? buttons[0] : null);
    if (leave) { event.preventDefault(); leave.click(); }
    return;
  }
  const close = top.querySelector(".screen > .close");
  if (close) { event.preventDefault(); close.click(); }
});

// An action the window could not take is told beside the field it was for, else at the bottom. The
// library's reason is for developers; the payer reads that it did not happen.
function showError(reason) {
  for (const old of document.querySelectorAll(".field-error")) old.remove();
  const text = "این کار انجام نشد";
  const target = lastActed ? device.lastElementChild && device.lastElementChild.querySelector('.field-wrap[data-id="' + lastActed + '"]') : null;
  if (!target) { statusBar.textContent = text; statusBar.title = reason; return; }
  const note = element("p", "field-error");
  note.id = "error-" + lastActed;
  note.setAttribute("role", "alert");
  note.title = reason;
  note.textContent = text;
  target.appendChild(note);
  target.firstChild.setAttribute("aria-describedby", note.id);
}

function clearError() {
  for (const old of document.querySelectorAll(".field-error")) {
    const input = old.parentElement.querySelector("input");
    if (input) input.removeAttribute("aria-describedby");
    old.remove();
  }
  if (statusBar.dataset.error) { statusBar.textContent = ""; delete statusBar.dataset.error; }
}

socket.addEventListener("open", () => { statusBar.textContent = ""; });
socket.addEventListener("message", (event) => {
  const message = JSON.parse(event.data);
  if (message.screens) draw(message);
  if (message.error) { showError(message.error); if (!document.querySelector(".field-error")) statusBar.dataset.error = "1"; }
  else clearError();
});
socket.addEventListener("close", () => { statusBar.textContent = "اتصال بسته شد"; });
</script>
</body>
</html>
)PAGE";

// 'sha256-<base64>' of the text between the first `open` tag and the next `close` tag.
std::string hashSource(std::string_view open, std::string_view close) {
  // Finds the index just past the first occurrence of the opening tag. The policy relies on
  // "<style>" and "<script>" each appearing first as the real element in the page, which holds
  // because neither tag text occurs earlier in the literal. The hash then starts at the character
  // after the tag's closing bracket, which is the newline that follows it in the page. A browser
  // hashes the element's content byte for byte, so that leading newline must be included exactly
  // as the browser will see it.
  const auto begin = kPage.find(open) + open.size();
  // Takes everything from begin up to, but not including, the first closing tag after it. The
  // length is the closing tag's index minus begin. For example, an opening tag ending at index 100
  // and "</script>" found at 250 give a 150-character text, trailing newline and indentation
  // included. Because the search starts at begin, a closing tag can only match after the opening
  // one. Neither the style nor the script contains its own closing tag text, so the whole element
  // body is covered.
  const auto text = kPage.substr(begin, kPage.find(close, begin) - begin);
  // Hashes the raw bytes of the literal as stored, viewed as unsigned bytes without copying. The
  // script and style contain Persian text, so those bytes are its UTF-8 encoding. The page
  // declares charset utf-8, so the browser decodes the same text it hashes. The result is the
  // 32-byte SHA-256 digest of exactly the text that sits between the tags.
  const auto digest = platform::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Builds a CSP hash source expression. The algorithm prefix, a dash and the base64 of the digest
  // are wrapped in single quotes, because CSP reads an unquoted value as a host rather than as a
  // hash. The same format serves both the script-src and the style-src directives below.
  return "'sha256-" + platform::crypto::base64Encode(digest) + "'";
}

}  // namespace

// Returns a view of the constexpr literal, which has static storage. The view stays valid for the
// whole run and can be sent as the response body without copying. The text must be sent exactly as
// it is here: any rewrite of the style or script body, even of whitespace, breaks the match with
// the hashes in pagePolicy, and the browser would then refuse to apply the style or run the
// script.
std::string_view checkoutPage() { return kPage; }

std::string pagePolicy(const std::string& connectSource) {
  // A function-local static is computed once, on the first call, and C++ makes that initialization
  // safe when several threads make the first call together. Since kPage is a compile-time
  // constant, the hash cannot change afterwards, so caching it costs nothing in correctness. The
  // script hash is the only thing script-src allows, so no other inline or external script can run
  // on the page.
  static const std::string script = hashSource("<script>", "</script>");
  // Hashes the single style element in the head. That element holds every rule the page uses,
  // including the card and product screen layouts keyed by view identifiers. The script only
  // toggles classes and attributes and never writes style attributes, so allowing only this hash
  // under style-src is enough for the page to look as designed.
  static const std::string style = hashSource("<style>", "</style>");
  // default-src 'none' refuses every kind of load that is not named in a later directive. img-src
  // data: allows only data URLs, which covers the empty data: favicon; any image a view sends must
  // arrive as a data URL, or it will not load and stays blank. base-uri and form-action 'none'
  // stop a base element or a form submission from redirecting anything. frame-ancestors 'none'
  // keeps other sites from embedding the payment page in a frame.
  return "default-src 'none'; script-src " + script + "; style-src " + style +
         "; img-src data:; connect-src " + connectSource + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace velmora::web
