"""The search page of `zuziz serve`, used the way a person uses it, in headless Chromium."""

import os
import pathlib
import shutil

import pytest

from test_cli import write_tree
from test_serve import Server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    pytest.skip("no browser: Debian's chromium and chromium-driver are not installed "
                "(scripts/install.sh installs them)", allow_module_level=True)
webdriver = pytest.importorskip("selenium.webdriver",
                                reason="selenium is not installed (scripts/install.sh)")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

pytest.importorskip("starlette", reason="the server's packages (zuziz[server]) are not installed")


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1100,900", "--lang=en-US"):
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(DRIVER))
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


def hits(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#results .hit")


def search(driver, wait, question=None):
    status = driver.find_element(By.ID, "status")
    driver.execute_script("arguments[0].textContent = ''", status)
    box = driver.find_element(By.ID, "query")
    if question is not None:
        box.clear()
        box.send_keys(question)
    box.send_keys(Keys.ENTER)
    wait.until(lambda d: "hits" in status.text or "no hits" in status.text)
    return hits(driver)


def set_value(driver, name, value):
    # A date field takes typed digits in the locale's order; setting its value is the
    # same input without depending on that order.
    driver.execute_script("arguments[0].value = arguments[1]", driver.find_element(By.ID, name),
                          value)


def test_search_page_in_a_browser(tmp_path, browser):
    tree = write_tree(tmp_path / "out")
    server = Server(tmp_path / "db", "--tree", tree, cwd=tmp_path)
    try:
        server.wait_ingested()
        wait = WebDriverWait(browser, 30)
        browser.get(server.url + "/")
        wait.until(lambda d: "ingest idle" in d.find_element(By.ID, "ingest").text)

        browser.find_element(By.CSS_SELECTOR, "#figures summary").click()
        first = search(browser, wait, "are central banks still buying gold?")[0]
        assert first.find_element(By.CLASS_NAME, "title").text == \
            "Gold Journal: central banks keep buying"
        assert "Central banks" in first.find_element(By.CLASS_NAME, "snippet").text
        # The sentence that answers is marked in its passage.
        assert "Central banks" in first.find_element(By.CSS_SELECTOR, ".snippet mark").text
        # The answer above the hits: the sentence quoted with its file, date and passage.
        answer = browser.find_element(By.ID, "answer")
        wait.until(lambda d: answer.is_displayed())
        quote = answer.find_element(By.CSS_SELECTOR, "#quotes .quote")
        assert "sixty tonnes" in quote.find_element(By.TAG_NAME, "q").text
        assert quote.find_element(By.CLASS_NAME, "cite").text.startswith(
            "2025-03-13_Journal.md, 2025-03-13, passage ")
        # ZUZIZ_PAGE_SCREENSHOT=doc/serve_page.png keeps this view for the README.
        shot = pathlib.Path(os.environ.get("ZUZIZ_PAGE_SCREENSHOT") or tmp_path / "page.png")
        assert browser.save_screenshot(str(shot)) and shot.stat().st_size > 1000

        # Figure ranges: every journal of the tree says gold at 2,650.50.
        for low, high, expected in [("2650", "2651", 6), ("2651", "", 0)]:
            set_value(browser, "gold_price_min", low)
            set_value(browser, "gold_price_max", high)
            assert len(search(browser, wait, "gold")) == expected, (low, high)
        set_value(browser, "gold_price_min", "")

        set_value(browser, "date_from", "2025-03-11")
        set_value(browser, "date_to", "2025-03-11")
        found = search(browser, wait)
        assert [h.find_element(By.CLASS_NAME, "date").text for h in found] == ["2025-03-11"]
        assert found[0].find_element(By.CLASS_NAME, "title").text == \
            "Silver Journal: industrial demand slumps"

        set_value(browser, "date_from", "")
        set_value(browser, "date_to", "")
        Select(browser.find_element(By.ID, "kind")).select_by_value("chart")
        Select(browser.find_element(By.ID, "mode")).select_by_value("vector")
        charts = search(browser, wait, "gold chart")
        assert charts and {h.get_attribute("data-kind") for h in charts} == {"chart"}
        image = charts[0].find_element(By.TAG_NAME, "img")
        wait.until(lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth", image) == 8)
        chart_id = charts[0].get_attribute("data-id")
        charts[0].find_element(By.CLASS_NAME, "similar").click()
        wait.until(lambda d: f"charts like {chart_id}" in d.find_element(By.ID, "status").text)
        similar = hits(browser)
        assert similar[0].get_attribute("data-id") == chart_id
        wait.until(lambda d: d.execute_script(
            "return arguments[0].naturalWidth",
            similar[0].find_element(By.TAG_NAME, "img")) == 8)
        shot = pathlib.Path(tmp_path) / "serve_page.png"
        assert browser.save_screenshot(str(shot)) and shot.stat().st_size > 1000

        # The journals' figures over time: one point a journal, coloured by its bias.
        browser.find_element(By.CSS_SELECTOR, "#figures-over-time summary").click()
        chart = wait.until(lambda d: d.find_element(
            By.CSS_SELECTOR, "svg.figure-chart[data-figure=gold_price]"))
        days = chart.find_elements(By.CSS_SELECTOR, "circle.day")
        assert [(d.get_attribute("data-date"), d.get_attribute("data-bias")) for d in days] == [
            ("2025-03-10", "BULLISH"), ("2025-03-11", "BEARISH"), ("2025-03-12", "BEARISH"),
            ("2025-03-13", "BULLISH")]
        browser.execute_script("arguments[0].scrollIntoView()", chart)
        assert browser.save_screenshot(str(tmp_path / "figures.png"))
    finally:
        assert server.stop()[0] == 0
