'use strict';
// Shared pieces of the browser suite: a real server process on a port of its own
// with its own data and upload directories, direct SQL against its SQLite
// file (for rows the web interface has no public form for), the API calls
// that seed content, and a headless Chromium with failure screenshots.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { chromium } = require('playwright-core');

const BIN = process.env.MQ_BIN;
const CHROMIUM = process.env.MQ_CHROMIUM || '/usr/bin/chromium';
const SHOT_DIR = process.env.MQ_SHOT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'mq-browser-shots-'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Server {
  constructor() {
    if (!BIN) throw new Error('MQ_BIN (path of the moonquill binary) is not set');
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-browser-'));
    this.dataDir = path.join(this.root, 'data');
    this.uploadDir = path.join(this.root, 'uploads');
    this.log = '';
    this.proc = null;
  }

  get dbPath() {
    return path.join(this.dataDir, 'moonquill.db');
  }

  // The server binds port 0 on loopback and the port is read from its
  // start-up line, so no other process can be answering in its place (a
  // port picked here and released first could be taken by another suite).
  // Each start may get another port: use server.url after a restart.
  async start() {
    const env = { ...process.env, MOONQUILL_DATA_DIR: this.dataDir, MOONQUILL_UPLOAD_DIR: this.uploadDir };
    delete env.PORT;
    delete env.MOONQUILL_PORT;
    const from = this.log.length;
    this.proc = spawn(BIN, ['--listen', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (d) => {
      this.log += d.toString();
      if (this.log.length > 200000) this.log = this.log.slice(-100000);
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    const exited = new Promise((resolve) => this.proc.once('exit', (code) => resolve(code)));
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      const code = await Promise.race([exited, sleep(50).then(() => undefined)]);
      if (code !== undefined) throw new Error(`server exited with ${code} during start-up:\n${this.log}`);
      const m = /正在监听 127\.0\.0\.1:(\d+)\n/.exec(this.log.slice(Math.min(from, this.log.length)));
      if (m) {
        this.port = Number(m[1]);
        this.url = `http://127.0.0.1:${this.port}`;
        return this;
      }
    }
    throw new Error('server did not start listening within 15 s:\n' + this.log);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const p = this.proc;
    const gone = new Promise((resolve) => p.once('exit', resolve));
    p.kill('SIGTERM');
    const t = setTimeout(() => p.kill('SIGKILL'), 3000);
    await gone;
    clearTimeout(t);
  }

  // Restarting drops the service's in-memory caches (settings among them).
  async restart() {
    await this.stop();
    await this.start();
  }

  async cleanup() {
    await this.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // The wizard's post, as the page script sends it.
  async install({ siteName = '测试表白墙', user = 'admin', pass = 'secret123' } = {}) {
    const body = new URLSearchParams({ db_type: 'sqlite', site_name: siteName, admin_user: user, admin_pass: pass });
    const res = await fetch(this.url + '/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Requested-With': 'XMLHttpRequest' },
      body,
      redirect: 'manual',
    });
    const text = await res.text();
    if (res.status !== 200 || !JSON.parse(text).ok) throw new Error(`install failed: ${res.status} ${text}`);
  }

  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.dbPath, statement], { encoding: 'utf8' }).trim();
  }

  // Written straight into the database: a running server keeps its cached
  // settings, so set them before the scenario starts or restart() after.
  setSetting(key, value) {
    this.sql(`INSERT OR REPLACE INTO settings(k,v) VALUES(${q(key)},${q(value)})`);
  }

  addNotice(title, content) {
    this.sql(`INSERT INTO notices(title,content,created_at) VALUES(${q(title)},${q(content)},'${nowText()}')`);
    return Number(this.sql('SELECT MAX(id) FROM notices'));
  }

  // An API key row, as the back office would create it.
  apiKey() {
    if (!this.key) {
      this.key = crypto.randomBytes(24).toString('hex');
      this.sql(`INSERT INTO apikeys(name,api_key,status,created_at) VALUES('browser-tests','${this.key}',1,'${nowText()}')`);
    }
    return this.key;
  }

  async createPost(post) {
    const res = await fetch(this.url + '/api/v1/posts', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-API-Key': this.apiKey() },
      body: JSON.stringify(post),
    });
    const text = await res.text();
    let data;
    try {
      data = JSON.parse(text);
    } catch (e) {
      throw new Error(`create post: ${res.status} ${text}`);
    }
    if (!data.ok) throw new Error(`create post: ${res.status} ${text}`);
    return data.id;
  }
}

function q(text) {
  return "'" + String(text).replace(/'/g, "''") + "'";
}

function nowText() {
  return new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
}

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// Runs `fn(ctx)` with a fresh server (installed unless told otherwise) and a
// fresh browser context; on failure saves a screenshot of every open page
// and the server's log, and prints where they are.
async function scenario(t, opts, fn) {
  if (typeof opts === 'function') {
    fn = opts;
    opts = {};
  }
  const server = new Server();
  let context = null;
  try {
    await server.start();
    if (opts.install !== false) await server.install(opts.installWith);
    if (opts.before) await opts.before(server);
    const b = await browser();
    context = await b.newContext({ viewport: opts.viewport || { width: 1280, height: 800 }, locale: 'zh-CN' });
    context.setDefaultTimeout(10000);
    const page = await context.newPage();
    const dialogs = [];
    page.on('dialog', async (d) => {
      dialogs.push({ type: d.type(), message: d.message() });
      const answer = page.nextPromptAnswer;
      page.nextPromptAnswer = undefined;
      if (d.type() === 'prompt' && answer !== undefined && answer !== null) await d.accept(answer);
      else if (d.type() === 'prompt') await d.dismiss();
      else await d.accept();
    });
    await fn({ server, context, page, dialogs });
  } catch (err) {
    const safe = t.name.replace(/[^\w\u4e00-\u9fff-]+/g, '_').slice(0, 80);
    const saved = [];
    if (context) {
      for (const [i, p] of context.pages().entries()) {
        const file = path.join(SHOT_DIR, `${safe}-${i}.png`);
        try {
          await p.screenshot({ path: file, fullPage: true });
          saved.push(file);
        } catch (e) {
          /* page already gone */
        }
      }
    }
    const logFile = path.join(SHOT_DIR, `${safe}-server.log`);
    fs.writeFileSync(logFile, server.log);
    saved.push(logFile);
    console.error(`failure artefacts of "${t.name}":\n  ${saved.join('\n  ')}`);
    throw err;
  } finally {
    if (context) await context.close().catch(() => {});
    await server.cleanup();
  }
}

// CRC-32 (the one PNG chunks and zip entries carry).
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A small valid PNG of one flat colour (w × h, RGB).
function png(w, h, [r, g, b]) {
  const zlib = require('node:zlib');
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// The four digits a person reads off the captcha picture.
function captchaDigits(svg) {
  return Array.from(svg.matchAll(/<text\b[^>]*>([^<]*)<\/text>/g), (m) => m[1].trim()).join('');
}

module.exports = { Server, scenario, browser, closeBrowser, png, crc32, captchaDigits, sleep, SHOT_DIR };
