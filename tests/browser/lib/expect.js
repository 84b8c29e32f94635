'use strict';
// Waiting assertions for pages that change after scripts and requests run.

const assert = require('node:assert/strict');

async function eventually(probe, describe, timeout = 8000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last.ok) return last.value;
    } catch (e) {
      last = { ok: false, actual: `error: ${e.message}` };
    }
    if (Date.now() > deadline) {
      assert.fail(`${describe()} (last seen: ${JSON.stringify(last && last.actual)})`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The element's trimmed text becomes exactly `expected`.
function text(page, selector, expected, timeout) {
  return eventually(async () => {
    const actual = ((await page.locator(selector).first().textContent({ timeout: 1000 })) || '').trim();
    return { ok: actual === expected, actual, value: actual };
  }, () => `text of ${selector} should be ${JSON.stringify(expected)}`, timeout);
}

function visible(page, selector, shouldBe = true, timeout) {
  return eventually(async () => {
    const actual = await page.locator(selector).first().isVisible();
    return { ok: actual === shouldBe, actual };
  }, () => `${selector} should be ${shouldBe ? 'visible' : 'hidden'}`, timeout);
}

function count(page, selector, expected, timeout) {
  return eventually(async () => {
    const actual = await page.locator(selector).count();
    return { ok: actual === expected, actual };
  }, () => `${selector} should match ${expected} elements`, timeout);
}

module.exports = { eventually, text, visible, count };
