"""A person at the demo shop's checkout page in headless Chromium, buying one way or giving up.

usage: drive_checkout.py FLOW URL ARTIFACT_DIR PASSWORD_FILE PAN CVV2 YEAR MONTH

FLOW is one of:
  direct          a direct payment request, paid with the keyboard alone
  authority       an authority from the merchant's server, paid with the mouse
  sku             the product screen (a missing name first), the coupon sheet with OFF50, then paying
  decline         a card number the screen refuses, then a wrong dynamic password; the payer cancels
  cancel-card     cancel on the card screen
  cancel-product  Escape on the product screen
  cancel-coupon   close the coupon sheet, then the product screen
  cancel-chooser  Escape on the expiry chooser, then cancel on the card screen

The dynamic password reaches the payer's phone after the request; the test writes it into
PASSWORD_FILE once the sandbox has sent it. Every screen the flow meets is saved into ARTIFACT_DIR
at a desktop size and at a phone size (375x667), and checked on the way: Chromium's accessibility
tree (every control named, every field named by its caption), the fields' browser hints, a visible
focus, nothing wider than a phone, and at the end an empty browser console (the page ran whole under
its Content-Security-Policy). Exits 0 when the flow ended as a person would expect.
"""
import json
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

PERSIAN = str.maketrans("۰۱۲۳۴۵۶۷۸۹٠١٢٣٤٥٦٧٨٩٬", "01234567890123456789,")
DESKTOP = (1280, 800)
PHONE = (375, 667)

# What a browser should know of each field: its autocomplete token, the keyboard and the direction.
FIELDS = {
    "textFieldCardNumber": ("cc-number", "numeric", "ltr"),
    "textFieldCCV2": ("cc-csc", "numeric", "ltr"),
    "textFieldPassword": ("one-time-code", "numeric", "ltr"),
    "textFieldName": ("name", "text", "rtl"),
    "textFieldEmail": ("email", "email", "ltr"),
    "textFieldMobile": ("tel", "tel", "ltr"),
    "textfieldDescription": ("off", "text", "rtl"),
    "textField": ("off", "text", "rtl"),
}
# The caption that names each field in the accessibility tree.
CAPTIONS = {
    "textFieldCardNumber": "شماره کارت",
    "textFieldCCV2": "CVV2",
    "textFieldPassword": "رمز دوم پویا",
    "textFieldName": "نام و نام خانوادگی",
    "textFieldEmail": "ایمیل",
    "textFieldMobile": "شماره موبایل",
    "textField": "کد تخفیف",
}
CONTROL_ROLES = {"textbox", "button", "combobox", "checkbox", "link", "spinbutton", "searchbox", "radio"}


def latin(text):
    return (text or "").translate(PERSIAN)


def shape(value):
    """What a field shows, without the separators the screen puts between groups of digits."""
    return "".join(c for c in latin(value) if c.isdigit() or c in "*•")


class Person:
    def __init__(self, driver, artifacts, flow):
        self.driver = driver
        self.wait = WebDriverWait(driver, 60)
        self.artifacts = artifacts
        self.flow = flow
        self.shots = []

    # --- looking -------------------------------------------------------------------------------
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def top(self):
        return self.js("return document.getElementById('device').lastElementChild")

    def top_type(self):
        return self.js("const t = document.getElementById('device').lastElementChild; return t ? t.dataset.type : null")

    def await_screen(self, screen_type, ready=None):
        """Waits until SCREEN_TYPE is on top and no loading cover hides its form."""
        def shown(d):
            return self.js("""
                const t = document.getElementById('device').lastElementChild;
                return !!t && t.dataset.type === arguments[0] && !t.querySelector('.cover');""", screen_type)
        self.wait.until(shown, f"{screen_type} on top")
        if ready:
            self.wait.until(lambda d: self.js(ready), f"{screen_type} ready: {ready}")

    def await_alert(self):
        return self.wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, '[role="alertdialog"]')))

    def value(self, view_id):
        return self.driver.find_element(By.CSS_SELECTOR, f'input[data-id="{view_id}"]').get_attribute("value")

    def text(self, view_id):
        return latin(self.driver.find_element(By.CSS_SELECTOR, f'[data-id="{view_id}"]').text)

    def shoot(self, name):
        """The page as it is now, at a desktop size and at a phone size."""
        for size, (width, height) in (("desktop", DESKTOP), ("phone", PHONE)):
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": size == "phone"})
            time.sleep(0.15)
            if size == "phone":
                wide = self.js("""
                    const out = [];
                    for (const e of document.querySelectorAll('#device .layer:last-child button, #device .layer:last-child input, #device .layer:last-child select')) {
                      const r = e.getBoundingClientRect();
                      if (r.width && (r.left < -1 || r.right > window.innerWidth + 1)) out.push(e.dataset.id || e.className);
                    }
                    if (document.scrollingElement.scrollWidth > window.innerWidth) out.push('the page scrolls sideways');
                    return out;""")
                if wide:
                    fail(f"{name}: wider than a phone: {wide}")
            path = os.path.join(self.artifacts, f"{self.flow}-{name}-{size}.png")
            self.driver.save_screenshot(path)
            self.shots.append(path)
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def check_page(self, captions=()):
        """Chromium's accessibility tree and the fields' hints, on the screen on top."""
        nodes = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        named = {}  # name -> [(role, where the name came from)]
        for node in nodes:
            if node.get("ignored"):
                continue
            role = node.get("role", {}).get("value")
            if role not in CONTROL_ROLES:
                continue
            name = node.get("name", {})
            if not name.get("value", "").strip():
                fail(f"a {role} without a name on {self.top_type()}: {json.dumps(node)[:400]}")
            named.setdefault(name["value"].strip(), []).append((role, winning_source(name)))
        for caption in captions:
            if caption not in named:
                fail(f"no control named {caption!r} on {self.top_type()}; named: {sorted(named)}")
            for role, source in named[caption]:
                if role in ("textbox", "combobox") and source not in ("labelfor", "labelwrapped"):
                    fail(f"the {role} {caption!r} is named by {source}, not by its label")
        for view_id, (token, mode, direction) in FIELDS.items():
            found = self.driver.find_elements(By.CSS_SELECTOR, f'.layer:last-child input[data-id="{view_id}"]')
            for field in found:
                got = (field.get_attribute("autocomplete"), field.get_attribute("inputmode"), field.get_attribute("dir"))
                if got != (token, mode, direction):
                    fail(f"{view_id}: autocomplete, inputmode, dir are {got}, expected {(token, mode, direction)}")
        for view_id, caption in CAPTIONS.items():
            if self.driver.find_elements(By.CSS_SELECTOR, f'.layer:last-child input[data-id="{view_id}"]') and caption not in named:
                fail(f"{view_id} is not named {caption!r}")
        return named

    # --- doing, with the mouse ------------------------------------------------------------------
    def tap(self, view_id):
        self.wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, f'.layer:last-child button[data-id="{view_id}"]'))).click()

    def typed(self, view_id, text, shown_as=None, exact=False):
        """Types like a person, one key at a time, and waits until the library shows the result."""
        field = self.wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, f'input[data-id="{view_id}"]')))
        field.click()
        for key in text:
            field.send_keys(key)
        self.await_value(view_id, text if shown_as is None else shown_as, exact)

    def await_value(self, view_id, expected, exact=False):
        def arrived(d):
            got = self.value(view_id)
            return latin(got) == expected if exact else shape(got) == expected
        self.wait.until(arrived, f"{view_id} to show {expected}")

    def choose(self, component, text):
        select = self.driver.find_elements(By.CSS_SELECTOR, '[data-id="pickerView"] select')[component]
        choice = Select(select)
        for index, option in enumerate(choice.options):
            if latin(option.text.strip()) == text:
                choice.select_by_index(index)
                return
        fail(f"the picker offers no {text}: {[o.text for o in choice.options]}")

    # --- doing, with the keyboard alone ---------------------------------------------------------
    def keys(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def focused(self):
        return self.js("""
            const e = document.activeElement;
            if (!e) return null;
            const s = getComputedStyle(e);
            const view = e.closest('[data-id]');
            return {id: view ? view.dataset.id : null, component: e.dataset.component || null, tag: e.tagName,
                    outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2};""")

    def tab_to(self, view_id, component=None, limit=40):
        """Presses Tab until VIEW_ID has the focus; every control passed on the way shows it."""
        for _ in range(limit):
            now = self.focused()
            if now and now["id"] == view_id and (component is None or now["component"] == str(component)):
                if not now["outline"]:
                    fail(f"{view_id} has the focus but shows no focus ring")
                return
            self.keys(Keys.TAB)
            now = self.focused()
            if now and now["tag"] in ("INPUT", "BUTTON", "SELECT") and not now["outline"]:
                fail(f"{now['id'] or now['tag']} has the focus but shows no focus ring")
        fail(f"{view_id} cannot be reached with Tab on {self.top_type()}")

    def press(self, view_id):
        self.tab_to(view_id)
        self.keys(Keys.ENTER)

    def type_keys(self, view_id, text, shown_as=None):
        self.tab_to(view_id)
        for key in text:
            self.keys(key)
        self.await_value(view_id, text if shown_as is None else shown_as)

    def choose_with_keys(self, component, text):
        self.tab_to("pickerView", component)
        options = self.js("return [...arguments[0].options].map(o => o.textContent)",
                          self.driver.switch_to.active_element)
        wanted = [latin(o) for o in options].index(text)
        for _ in range(60):
            current = self.js("return document.activeElement.selectedIndex")
            if current == wanted:
                break
            self.keys(Keys.ARROW_DOWN if current < wanted else Keys.ARROW_UP)
        # The page draws the library's choice: wait until the library has it.
        self.wait.until(lambda d: self.js(
            "return document.querySelectorAll('[data-id=\"pickerView\"] select')[arguments[0]].selectedIndex", component) == wanted)


def winning_source(name):
    for source in name.get("sources", []):
        if "value" in source and not source.get("superseded"):
            return source.get("nativeSource") or source.get("attribute") or source.get("type")
    return None


def fail(message):
    raise SystemExit(message)


def read_password(password_file):
    deadline = time.monotonic() + 60
    while not os.path.exists(password_file) or os.path.getsize(password_file) == 0:
        if time.monotonic() > deadline:
            fail("no dynamic password arrived")
        time.sleep(0.1)
    with open(password_file) as f:
        return f.read().strip()


CARD = "ShaparakMobilePaymentViewController"
PRODUCT = "ProductViewController"
COUPON = "CouponViewController"
CHOOSER = "ChooseDateViewController"
SHOP = "Shop"
CARD_READY = "return !!document.querySelector('.layer:last-child input[data-id=\"textFieldCardNumber\"]:not(:disabled)')"
PRODUCT_READY = "return !!document.querySelector('.layer:last-child [data-id=\"labelAmount\"]')"


def open_card_screen(p, choice, amount):
    p.await_screen(SHOP)
    p.tap(choice)
    p.await_screen(CARD, CARD_READY)
    header = latin(p.js("return document.querySelector('.layer:last-child .amount').textContent"))
    if header != amount:
        fail(f"the top of the card screen says {header!r}, not {amount!r}")


def fill_card(p, pan, cvv2, year, month, password=None, shots=()):
    """Card number, CVV2, the dynamic-password request, expiry, password: with the mouse."""
    p.typed("textFieldCardNumber", pan, pan[:6] + "*" * (len(pan) - 6))
    p.typed("textFieldCCV2", cvv2, "•" * len(cvv2))
    p.tap("btnHarimOutlet")
    sent = read_password(p.password_file)
    p.tap("btnchooseExpireDate")
    p.await_screen(CHOOSER)
    if "chooser" in shots:
        p.check_page(("سال", "ماه"))
        p.shoot("expiry-chooser")
    p.choose(0, year)
    p.choose(1, month)
    p.tap("btnChoose")
    p.await_screen(CARD)
    p.await_value("textFieldExpiryDate", f"{year}/{month}", exact=True)
    typed = password if password is not None else sent
    p.typed("textFieldPassword", typed, "•" * len(typed))
    return sent


def pay_and_confirm(p, name):
    p.tap("btnPayOutlet")
    alert = p.await_alert()
    p.shoot(name)
    print("alert:", latin(alert.text).replace("\n", " | "))
    alert.find_element(By.CSS_SELECTOR, "button").click()
    p.await_screen(SHOP)
    p.wait.until(lambda d: "پرداخت انجام شد" in p.text("shopStatus"), "the shop to say the payment was made")


def flow_direct(p, pan, cvv2, year, month):
    """The whole payment with the keyboard alone."""
    p.await_screen(SHOP)
    p.check_page()
    p.shoot("shop")
    p.press("btnDirect")
    p.await_screen(CARD, CARD_READY)
    p.check_page(("شماره کارت", "CVV2", "رمز دوم پویا", "تاریخ انقضا", "انتخاب تاریخ انقضا", "درخواست رمز پویا",
                  "پرداخت ۱۲۰٬۰۰۰ ریال", "انصراف"))
    p.shoot("card-screen")
    p.type_keys("textFieldCardNumber", pan, pan[:6] + "*" * (len(pan) - 6))
    p.type_keys("textFieldCCV2", cvv2, "•" * len(cvv2))
    p.press("btnHarimOutlet")
    password = read_password(p.password_file)
    # The button pressed gave way to its countdown: the focus stayed in the form, on a control.
    p.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-id="labelHarimTimer"]'), "the countdown")
    kept = p.js("const e = document.activeElement; return !!e.closest('.layer:last-child') && ['INPUT','BUTTON','SELECT'].includes(e.tagName)")
    if not kept:
        fail(f"the focus left the form when the pressed button went away: {p.focused()}")
    p.press("btnchooseExpireDate")
    p.await_screen(CHOOSER)
    p.choose_with_keys(0, year)
    p.choose_with_keys(1, month)
    p.press("btnChoose")
    p.await_screen(CARD)
    p.await_value("textFieldExpiryDate", f"{year}/{month}", exact=True)
    p.type_keys("textFieldPassword", password, "•" * len(password))
    p.shoot("card-screen-filled")
    source = p.driver.page_source
    if pan in source or pan.translate(str.maketrans("0123456789", "۰۱۲۳۴۵۶۷۸۹")) in source:
        fail("the page holds the whole card number")
    p.press("btnPayOutlet")
    alert = p.await_alert()
    now = p.focused()
    if not now or now["tag"] != "BUTTON" or not now["outline"]:
        fail(f"the alert's button does not have a visible focus: {now}")
    p.check_page(("باشه",))
    p.shoot("success-alert")
    print("alert:", latin(alert.text).replace("\n", " | "))
    p.keys(Keys.ENTER)
    p.await_screen(SHOP)
    p.wait.until(lambda d: "پرداخت انجام شد" in p.text("shopStatus"), "the shop to say the payment was made")
    p.shoot("shop-after-payment")


def flow_authority(p, pan, cvv2, year, month):
    open_card_screen(p, "btnAuthority", "75,000 ریال")
    fill_card(p, pan, cvv2, year, month)
    p.shoot("card-screen-filled")
    pay_and_confirm(p, "success-alert")


def flow_sku(p, pan, cvv2, year, month):
    p.await_screen(SHOP)
    p.tap("btnProduct")
    p.await_screen(PRODUCT, PRODUCT_READY)
    p.check_page(("نام و نام خانوادگی", "ایمیل", "شماره موبایل", "کد تخفیف دارید؟", "ادامه", "بستن"))
    p.shoot("product-screen")
    # A buyer who forgets the name is told beside the name field.
    p.tap("btnContinueOutlet")
    p.await_alert()
    beside_the_field(p, "textFieldName")
    p.shoot("product-name-missing")
    p.driver.find_element(By.CSS_SELECTOR, '[role="alertdialog"] button').click()
    p.await_screen(PRODUCT)
    p.typed("textFieldName", "سارا احمدی", "سارا احمدی", exact=True)
    p.typed("textFieldEmail", "sara@example.com", "sara@example.com", exact=True)
    p.typed("textFieldMobile", "09121234567", "09121234567", exact=True)
    p.tap("btnCoupon")
    p.await_screen(COUPON)
    p.check_page(("کد تخفیف", "ثبت", "بستن"))
    p.typed("textField", "OFF50", "OFF50", exact=True)
    p.shoot("coupon-sheet")
    p.tap("btnSubmitOutlet")
    p.await_screen(PRODUCT, "return !!document.querySelector('.layer:last-child [data-id=\"labelDiscountAmount\"]')")
    if p.text("labelAmount").strip() != "200,000 ریال":
        fail(f"the price after the coupon reads {p.text('labelAmount')!r}")
    p.shoot("product-with-coupon")
    p.tap("btnContinueOutlet")
    p.await_screen(CARD, CARD_READY)
    header = latin(p.js("return document.querySelector('.layer:last-child .amount').textContent"))
    if header != "200,000 ریال":
        fail(f"the card screen asks for {header!r} after the coupon")
    fill_card(p, pan, cvv2, year, month)
    pay_and_confirm(p, "success-alert")


def beside_the_field(p, view_id):
    """The alert on top is about VIEW_ID: drawn right under it, and the field marked invalid."""
    where = p.js("""
        const field = document.querySelector('input[data-id="' + arguments[0] + '"]');
        const box = document.querySelector('[role="alertdialog"]');
        const f = field.getBoundingClientRect(), b = box.getBoundingClientRect();
        return {invalid: field.getAttribute('aria-invalid'), gap: b.top - f.bottom, left: b.left - f.left, right: b.right - f.right};""",
                 view_id)
    if where["invalid"] != "true" or not (0 <= where["gap"] <= 16) or abs(where["left"]) > 2 or abs(where["right"]) > 2:
        fail(f"the alert about {view_id} is not drawn beside it: {where}")


def flow_decline(p, pan, cvv2, year, month):
    open_card_screen(p, "btnDirect", "120,000 ریال")
    # Too short a card number: the screen says so beside the field.
    p.typed("textFieldCardNumber", pan[:8], pan[:6] + "**")
    p.tap("btnHarimOutlet")
    p.await_alert()
    beside_the_field(p, "textFieldCardNumber")
    p.check_page(("باشه",))
    p.shoot("card-number-refused")
    p.driver.find_element(By.CSS_SELECTOR, '[role="alertdialog"] button').click()
    p.await_screen(CARD)
    field = p.driver.find_element(By.CSS_SELECTOR, 'input[data-id="textFieldCardNumber"]')
    field.click()
    field.send_keys(Keys.END)
    for key in pan[8:]:
        field.send_keys(key)
    p.await_value("textFieldCardNumber", pan[:6] + "*" * (len(pan) - 6))
    p.typed("textFieldCCV2", cvv2, "•" * len(cvv2))
    p.tap("btnHarimOutlet")
    sent = read_password(p.password_file)
    wrong = "".join(str((int(c) + 1) % 10) for c in sent)
    p.tap("btnchooseExpireDate")
    p.await_screen(CHOOSER)
    p.choose(0, year)
    p.choose(1, month)
    p.tap("btnChoose")
    p.await_screen(CARD)
    p.typed("textFieldPassword", wrong, "•" * len(wrong))
    p.tap("btnPayOutlet")
    alert = p.await_alert()
    said = latin(alert.text)
    if "موفقیت" in said:
        fail(f"a wrong dynamic password was accepted: {said}")
    print("alert:", said.replace("\n", " | "))
    p.shoot("declined")
    alert.find_element(By.CSS_SELECTOR, "button").click()
    p.await_screen(CARD)
    p.await_value("textFieldPassword", "")
    p.shoot("card-screen-after-decline")
    p.tap("btnCancel")
    p.await_screen(SHOP)
    p.wait.until(lambda d: "بسته شد" in p.text("shopStatus"), "the shop to say the checkout closed")


def flow_cancel_card(p, *card):
    open_card_screen(p, "btnDirect", "120,000 ریال")
    p.tap("btnCancel")
    p.await_screen(SHOP)
    p.wait.until(lambda d: "بسته شد" in p.text("shopStatus"), "the shop to say the checkout closed")
    p.shoot("shop-after-cancel")


def flow_cancel_product(p, *card):
    p.await_screen(SHOP)
    p.tap("btnProduct")
    p.await_screen(PRODUCT, PRODUCT_READY)
    p.keys(Keys.ESCAPE)
    p.await_screen(SHOP)


def flow_cancel_coupon(p, *card):
    p.await_screen(SHOP)
    p.tap("btnProduct")
    p.await_screen(PRODUCT, PRODUCT_READY)
    p.tap("btnCoupon")
    p.await_screen(COUPON)
    p.driver.find_element(By.CSS_SELECTOR, ".layer:last-child .close").click()
    p.await_screen(PRODUCT)
    if p.driver.find_elements(By.CSS_SELECTOR, '[data-id="labelDiscountAmount"]'):
        fail("a closed coupon sheet gave a discount")
    p.driver.find_element(By.CSS_SELECTOR, ".layer:last-child .close").click()
    p.await_screen(SHOP)


def flow_cancel_chooser(p, *card):
    open_card_screen(p, "btnDirect", "120,000 ریال")
    p.tap("btnchooseExpireDate")
    p.await_screen(CHOOSER)
    p.check_page(("سال", "ماه", "انتخاب", "بستن"))
    p.shoot("expiry-chooser")
    p.keys(Keys.ESCAPE)
    p.await_screen(CARD)
    p.tap("btnCancel")
    p.await_screen(SHOP)


FLOWS = {
    "direct": flow_direct,
    "authority": flow_authority,
    "sku": flow_sku,
    "decline": flow_decline,
    "cancel-card": flow_cancel_card,
    "cancel-product": flow_cancel_product,
    "cancel-coupon": flow_cancel_coupon,
    "cancel-chooser": flow_cancel_chooser,
}


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 f"--window-size={DESKTOP[0]},{DESKTOP[1]}", "--user-data-dir=" + profile, "--no-first-run",
                 "--disable-extensions", "--disable-background-networking", "--lang=fa"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    flow, url, artifacts, password_file, pan, cvv2, year, month = sys.argv[1:9]
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        person = Person(driver, artifacts, flow)
        person.password_file = password_file
        try:
            driver.get(url)
            FLOWS[flow](person, pan, cvv2, year, month)
            # The page ran whole under its policy: nothing refused, no script error, nothing fetched.
            errors = [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
            if errors:
                fail(f"the browser's console: {errors}")
            print("screenshots:", " ".join(os.path.basename(s) for s in person.shots))
        except (TimeoutException, SystemExit) as stopped:
            driver.save_screenshot(os.path.join(artifacts, f"{flow}-stopped.png"))
            print(f"{flow}: {stopped}", file=sys.stderr)
            print(driver.execute_script("const d = document.getElementById('device'); return d ? d.outerHTML : ''")[:6000],
                  file=sys.stderr)
            raise SystemExit(1)
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
