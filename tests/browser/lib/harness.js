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

// Balanced mode (MQ_TEST_BALANCED=1, scripts/test --balanced): every server
// is two instances on one data folder behind a round-robin nginx
// (scripts/balancer), installed on a fresh database of the MariaDB server
// MQ_TEST_MYSQL names; server.url is nginx's.
const BALANCED = process.env.MQ_TEST_BALANCED === '1';
const BALANCER = process.env.MQ_TEST_BALANCER || path.join(__dirname, '..', '..', '..', 'scripts', 'balancer');

// The parts of MQ_TEST_MYSQL (user:pass@tcp(host:port)/).
function mysqlServer() {
  const m = /^([^:]+):([^@]*)@tcp\(([^:]+):(\d+)\)\//.exec(process.env.MQ_TEST_MYSQL || '');
  if (!m) throw new Error('balanced mode needs MQ_TEST_MYSQL (user:pass@tcp(host:port)/)');
  return { user: m[1], pass: m[2], host: m[3], port: m[4] };
}

function mysqlCli(statement, database) {
  const my = mysqlServer();
  const args = ['--no-defaults', '-h', my.host, '-P', my.port, '-u', my.user, `-p${my.pass}`, '-N', '-B', '-r'];
  // The suite's statements are written for SQLite: || concatenates there.
  args.push('-e', `SET SESSION sql_mode=CONCAT(@@sql_mode, ',PIPES_AS_CONCAT'); ${statement}`);
  if (database) args.push(database);
  return execFileSync('mariadb', args, { encoding: 'utf8' }).trim();
}

class Server {
  constructor() {
    if (!BIN) throw new Error('MQ_BIN (path of the moonquill binary) is not set');
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-browser-'));
    this.dataDir = path.join(this.root, 'data');
    this.uploadDir = path.join(this.root, 'uploads');
    this.logs = [];
    this.procs = [];
    this.database = null;
  }

  get dbPath() {
    return path.join(this.dataDir, 'moonquill.db');
  }

  // Every instance's output (the second one's after a marker line).
  get log() {
    return this.logs.join('\n--- second instance ---\n');
  }

  // The server binds port 0 on loopback and the port is read from its
  // start-up line, so no other process can be answering in its place (a
  // port picked here and released first could be taken by another suite).
  // Each start may get another port: use server.url after a restart.
  async start() {
    const ports = [];
    for (let i = 0; i < (BALANCED ? 2 : 1); i++) ports.push(await this.startInstance(i));
    this.port = BALANCED ? this.startBalancer(ports) : ports[0];
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async startInstance(i) {
    const env = { ...process.env, MOONQUILL_DATA_DIR: this.dataDir, MOONQUILL_UPLOAD_DIR: this.uploadDir };
    delete env.PORT;
    delete env.MOONQUILL_PORT;
    this.logs[i] = this.logs[i] || '';
    const from = this.logs[i].length;
    const proc = spawn(BIN, ['--listen', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.procs[i] = proc;
    const keep = (d) => {
      this.logs[i] += d.toString();
      if (this.logs[i].length > 200000) this.logs[i] = this.logs[i].slice(-100000);
    };
    proc.stdout.on('data', keep);
    proc.stderr.on('data', keep);
    const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      const code = await Promise.race([exited, sleep(50).then(() => undefined)]);
      if (code !== undefined) throw new Error(`server exited with ${code} during start-up:\n${this.logs[i]}`);
      const m = /正在监听 127\.0\.0\.1:(\d+)\n/.exec(this.logs[i].slice(Math.min(from, this.logs[i].length)));
      if (m) return Number(m[1]);
    }
    throw new Error('server did not start listening within 15 s:\n' + this.logs[i]);
  }

  // nginx needs its port named: a port taken between the probe and nginx's
  // bind fails the start, and another one is tried.
  startBalancer(ports) {
    const dir = path.join(this.root, 'balancer');
    for (let attempt = 0; ; attempt++) {
      const port = freePortSync();
      try {
        execFileSync(BALANCER, ['start', dir, String(port), ...ports.map(String)], { stdio: ['ignore', 'pipe', 'pipe'] });
        return port;
      } catch (e) {
        if (attempt >= 2) throw new Error(`balancer did not start: ${e.stderr}`);
      }
    }
  }

  async stop() {
    if (BALANCED) execFileSync(BALANCER, ['stop', path.join(this.root, 'balancer')]);
    await Promise.all(
      this.procs.map(async (p) => {
        if (!p || p.exitCode !== null || p.signalCode !== null) return;
        const gone = new Promise((resolve) => p.once('exit', resolve));
        p.kill('SIGTERM');
        const t = setTimeout(() => p.kill('SIGKILL'), 3000);
        await gone;
        clearTimeout(t);
      }),
    );
  }

  // Restarting drops the service's in-memory caches (settings among them).
  async restart() {
    await this.stop();
    await this.start();
  }

  async cleanup() {
    await this.stop();
    if (this.database) mysqlCli(`DROP DATABASE IF EXISTS ${this.database}`);
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // Balanced mode: a fresh MariaDB database for the wizard (made once; later
  // calls answer the same), as the wizard's MySQL fields take it; null with
  // one instance, whose wizard uses SQLite (two instances cannot share one
  // SQLite file).
  wizardDatabase() {
    if (!BALANCED) return null;
    const my = mysqlServer();
    if (!this.database) {
      this.database = 'mqb_' + crypto.randomBytes(5).toString('hex');
      mysqlCli(`CREATE DATABASE ${this.database} CHARACTER SET utf8mb4`);
    }
    return { host: my.host, port: my.port, name: this.database, user: my.user, pass: my.pass };
  }

  // The wizard's post, as the page script sends it. Balanced: on a fresh
  // MariaDB database, and the instances are restarted afterwards, as an
  // operator starts the further instances once the site is installed.
  async install({ siteName = '测试表白墙', user = 'admin', pass = 'secret123' } = {}) {
    const body = new URLSearchParams({ db_type: 'sqlite', site_name: siteName, admin_user: user, admin_pass: pass });
    const mysql = this.wizardDatabase();
    if (mysql) {
      body.set('db_type', 'mysql');
      for (const [k, v] of Object.entries(mysql)) body.set(`mysql_${k}`, v);
    }
    const res = await fetch(this.url + '/install', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Requested-With': 'XMLHttpRequest' },
      body,
      redirect: 'manual',
    });
    const text = await res.text();
    if (res.status !== 200 || !JSON.parse(text).ok) throw new Error(`install failed: ${res.status} ${text}`);
    if (BALANCED) await this.restart();
  }

  sql(statement) {
    if (BALANCED) return mysqlCli(statement, this.database);
    return execFileSync('sqlite3', ['-cmd', '.timeout 5000', this.dbPath, statement], { encoding: 'utf8' }).trim();
  }

  // Written straight into the database: a running server keeps its cached
  // settings, so set them before the scenario starts or restart() after.
  setSetting(key, value) {
    this.sql(`${BALANCED ? 'REPLACE' : 'INSERT OR REPLACE'} INTO settings(k,v) VALUES(${q(key)},${q(value)})`);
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

// A port nothing listens on now (it may be taken again before it is used).
function freePortSync() {
  return Number(
    execFileSync(process.execPath, [
      '-e',
      'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})',
    ], { encoding: 'utf8' }).trim(),
  );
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
