"""A person at the checkout page in headless Chromium: types the card, asks for the dynamic
password, chooses the expiry, types CVV2 and password, pays and confirms the success alert.

usage: drive_checkout.py URL PAN CVV2 YEAR MONTH PASSWORD_FILE ARTIFACT_DIR

The dynamic password reaches the payer's phone after the request; the test writes it into
PASSWORD_FILE once the sandbox has sent it. Screenshots of the filled card screen and of the
success alert go into ARTIFACT_DIR. Exits 0 when the success alert was confirmed.
"""
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select, WebDriverWait

PERSIAN = str.maketrans("۰۱۲۳۴۵۶۷۸۹٠١٢٣٤٥٦٧٨٩", "01234567890123456789")


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=480,900", "--user-data-dir=" + profile, "--no-first-run",
                 "--disable-extensions", "--disable-background-networking"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def field(wait, view_id):
    return wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, f'input[data-id="{view_id}"]')))


def tap(wait, view_id):
    wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, f'button[data-id="{view_id}"]'))).click()


def typed(wait, view_id, text, shown):
    """Types like a person, one key at a time, and waits until the library shows the result."""
    element = field(wait, view_id)
    element.click()
    for key in text:
        element.send_keys(key)
    wait.until(lambda d: shape(d.find_element(By.CSS_SELECTOR, f'input[data-id="{view_id}"]').get_attribute("value")) == shown)


def shape(value):
    """What a field shows, without the separators the screen puts between groups of digits."""
    return "".join(c for c in (value or "").translate(PERSIAN) if c.isdigit() or c in "*•")


def choose(select_element, text):
    choice = Select(select_element)
    for index, option in enumerate(choice.options):
        if option.text.strip().translate(PERSIAN) == text.translate(PERSIAN):
            choice.select_by_index(index)
            return
    raise SystemExit(f"the picker offers no {text}: {[o.text for o in choice.options]}")


def main():
    url, pan, cvv2, year, month, password_file, artifacts = sys.argv[1:8]
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        driver = browser(profile)
        try:
            wait = WebDriverWait(driver, 60)
            driver.get(url)
            masked = pan[:6] + "*" * (len(pan) - 6)
            typed(wait, "textFieldCardNumber", pan, masked)
            typed(wait, "textFieldCCV2", cvv2, "•" * len(cvv2))
            tap(wait, "btnHarimOutlet")

            deadline = time.monotonic() + 60
            while not os.path.exists(password_file) or os.path.getsize(password_file) == 0:
                if time.monotonic() > deadline:
                    raise SystemExit("no dynamic password arrived")
                time.sleep(0.1)
            with open(password_file) as f:
                password = f.read().strip()

            tap(wait, "btnchooseExpireDate")
            selects = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-id="pickerView"] select') or False)
            choose(selects[0], year)
            choose(driver.find_elements(By.CSS_SELECTOR, '[data-id="pickerView"] select')[1], month)
            tap(wait, "btnChoose")
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, 'input[data-id="textFieldExpiryDate"]').get_attribute("value"))

            typed(wait, "textFieldPassword", password, "•" * len(password))
            driver.save_screenshot(os.path.join(artifacts, "card-screen.png"))
            if pan in driver.page_source:
                raise SystemExit("the page holds the whole card number")
            tap(wait, "btnPayOutlet")

            alert = wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, '[role="alertdialog"]')))
            driver.save_screenshot(os.path.join(artifacts, "success-alert.png"))
            print("alert:", alert.text.replace("\n", " | "))
            alert.find_element(By.CSS_SELECTOR, "button").click()
            wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, '[role="alertdialog"]')))
        except TimeoutException:
            driver.save_screenshot(os.path.join(artifacts, "timed-out.png"))
            print(driver.page_source[:4000], file=sys.stderr)
            raise
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
