'use strict';
// axe-core audits shared by the public and back-office suites: WCAG 2.0/2.1
// A and AA plus best practice, at desktop and phone width, light and dark.
const axeSource = require('axe-core').source;

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
const MODES = [
  { width: 1280, colorScheme: 'light' },
  { width: 1280, colorScheme: 'dark' },
  { width: 375, colorScheme: 'light' },
  { width: 375, colorScheme: 'dark' },
];

// Serious and critical violations of the page as it is now, one line each.
async function axeProblems(page, label) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(
    (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }),
    TAGS,
  );
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${label}: ${v.id} (${v.impact}) at ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}

// Loads `url` in every mode, lets `ready` wait for the page's own content,
// and gathers the violations.
async function auditPage(page, url, label, ready) {
  const problems = [];
  for (const mode of MODES) {
    await page.setViewportSize({ width: mode.width, height: 800 });
    await page.emulateMedia({ colorScheme: mode.colorScheme, reducedMotion: 'reduce' });
    await page.goto(url);
    if (ready) await ready(page);
    problems.push(...(await axeProblems(page, `${label} ${mode.width}px ${mode.colorScheme}`)));
  }
  return problems;
}

module.exports = { auditPage };
