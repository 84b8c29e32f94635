'use strict';
// Signing in to the back office as the wizard's administrator (see the
// harness's install).
const BOSS = { user: 'admin', pass: 'secret123' };

async function signIn(page, server, { user, pass } = BOSS) {
  await page.goto(server.url + '/admin/login');
  await page.fill('#login-username', user);
  await page.fill('#login-password', pass);
  await Promise.all([page.waitForURL(server.url + '/admin'), page.click('.admin-login button[type="submit"]')]);
}

module.exports = { BOSS, signIn };
