// The place where the browser tests meet the program: a temporary install
// and data directory, the stand-in tunnel service, lighttpd running the built
// executable as CGI below the address the NAS uses, and Chromium.
//
// Nothing is built here: scripts/test.sh builds first. Everything listens on
// 127.0.0.1 and lives in one temporary directory per site, removed at the end
// (QUORVELAN_E2E_KEEP=1 keeps it for a look after a failure). Screenshots for
// a reviewer go to e2e/artifacts/ (not committed).
//
// One file by hand, after a build:  cd e2e && npm ci && node --test login.test.mjs
//
//   QUORVELAN_BUILD_DIR          build directory (default: <repo>/build)
//   QUORVELAN_E2E_RESOLV_CONF    resolver file the build checks (default:
//                                <build>/sandbox/resolv.conf, as test.sh
//                                configures it)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { after, before, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..');
export const buildDir = path.resolve(process.env.QUORVELAN_BUILD_DIR || path.join(repoRoot, 'build'));
export const resolvConf = path.resolve(
  process.env.QUORVELAN_E2E_RESOLV_CONF || path.join(buildDir, 'sandbox', 'resolv.conf'));
// The DNS helper of a test install writes this file; it must never be the
// system's own.
if (resolvConf === '/etc/resolv.conf') throw new Error('QUORVELAN_E2E_RESOLV_CONF must not be /etc/resolv.conf');
export const artifactsDir = path.join(here, 'artifacts');

const programPath = path.join(buildDir, 'quorvelan');
const fakeNpcPath = path.join(buildDir, 'tools', 'fake_npc');
const supervisorPath = path.join(buildDir, 'quorvelan-supervisor');
const standinPath = path.join(buildDir, 'tools', 'standin_service');
const lighttpdPath = ['/usr/sbin/lighttpd', '/usr/bin/lighttpd'].find((p) => fs.existsSync(p)) || 'lighttpd';

// The address below which the NAS's front end runs the program.
export const pagePath = '/cgi/ThirdParty/quorvelan/index.cgi/';

export const demoUser = 'demo';
export const demoPassword = 'demo123';

// A resolver file that does not name the public servers, so the DNS action
// runs its helper.
export const plainResolvConf = 'nameserver 127.0.0.53\noptions edns0\n';

// Children and tunnel clients still running when the test process ends,
// whatever the reason.
const liveChildren = new Set();
const liveSites = new Set();
process.on('exit', () => {
  for (const child of liveChildren) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
  for (const site of liveSites) {
    const supervisor = readSupervisorPid(site.varDir);
    if (supervisor > 0) { try { process.kill(-supervisor, 'SIGKILL'); } catch { /* gone */ } }
    for (const pid of siteNpcPids(site.npcCopy)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
});

// The supervisor of a site, which leads its own process group; 0 when none
// is recorded.
function readSupervisorPid(varDir) {
  try {
    return Number.parseInt(fs.readFileSync(path.join(varDir, 'supervisor.pid'), 'utf8'), 10) || 0;
  } catch { return 0; }
}

// The test install's DNS helper: it switches the sandbox resolver file.
const defaultDnsHelper = "printf 'nameserver 223.5.5.5\\nnameserver 223.6.6.6\\n' > \"$RESOLV_CONF\"";

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function track(child) {
  liveChildren.add(child);
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      liveChildren.delete(child);
      resolve({ code, signal });
    });
  });
  child.once('error', (error) => { child.spawnError = error; });
  return child;
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const ended = await Promise.race([child.exited, sleep(3000).then(() => null)]);
  if (ended === null) {
    child.kill('SIGKILL');
    await child.exited;
  }
}

// Run by root, the program and the supervisor become the build's
// application user (QUORVELAN_APP_USER in the build's CMakeCache.txt): a
// site's files, and the sandbox resolver file the DNS helper edits, must be
// that user's. Links are changed themselves, never followed.
const appUser = (() => {
  if (process.getuid() !== 0) return null;
  let name = 'quorvelan';
  try {
    const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
    name = /^QUORVELAN_APP_USER:STRING=(.*)$/m.exec(cache)?.[1] || name;
  } catch { /* no cache: the default */ }
  const entry = fs.readFileSync('/etc/passwd', 'utf8').split('\n').map((l) => l.split(':')).find((f) => f[0] === name);
  if (!entry) throw new Error(`the application user ${name} does not exist: as root, configure the build with -DQUORVELAN_APP_USER=nobody`);
  return { uid: Number(entry[2]), gid: Number(entry[3]) };
})();

async function handToAppUser(file) {
  if (!appUser) return;
  const stat = await fsp.lstat(file).catch(() => null);
  if (!stat) return;
  await fsp.lchown(file, appUser.uid, appUser.gid);
  if (!stat.isDirectory()) return;
  for (const name of await fsp.readdir(file)) await handToAppUser(path.join(file, name));
}

function requireFile(file, what) {
  if (!fs.existsSync(file)) {
    throw new Error(`${what} not found at ${file}: build first (bash scripts/test.sh, or ninja -C build)`);
  }
}

// The tunnel-client processes that the program started for this site. They
// outlive the requests that started them, so the site ends them itself: every
// process running the site's own copy of the fake npc (a copy, not a link, so
// that its executable path names this site and a process of another site or
// of the unit tests is never touched). This finds the recorded ones and any
// whose pid file was lost.
function siteNpcPids(npcCopy) {
  const result = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let exe = '';
    try { exe = fs.readlinkSync(`/proc/${entry}/exe`); } catch { continue; }
    if (exe === npcCopy) result.push(Number(entry));
  }
  return result;
}

async function killSiteNpcs(npcCopy) {
  let pids = siteNpcPids(npcCopy);
  for (const pid of pids) { try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ } }
  for (let i = 0; i < 30 && pids.length; i++) {
    await sleep(100);
    pids = siteNpcPids(npcCopy);
  }
  for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
}

// Starts the stand-in and reads its port from the first line it prints.
async function startStandin(dir, extraArgs) {
  const log = path.join(dir, 'standin.log');
  const child = track(spawn(standinPath, ['--port', '0', '--node-ports', '0,0', '--log', log, ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  // The first line is the port; a second line "nodes A,B" names the demo
  // nodes, where printed. Reading goes on so that the stand-in never blocks
  // on a full pipe.
  const lines = readline.createInterface({ input: child.stdout });
  const nodes = [];
  let gotPort;
  const firstLineRead = new Promise((resolve) => { gotPort = resolve; });
  let count = 0;
  lines.on('line', (line) => {
    count += 1;
    if (count === 1) gotPort(line);
    else if (line.startsWith('nodes ') && nodes.length === 0) nodes.push(...line.slice(6).split(',').filter(Boolean));
  });
  const firstLine = await Promise.race([
    firstLineRead,
    child.exited.then(() => null),
    sleep(10000).then(() => null),
  ]);
  const port = Number.parseInt(firstLine ?? '', 10);
  if (!(port > 0)) {
    await stopChild(child);
    throw new Error(`the stand-in service did not report its port: ${stderr.trim()}`);
  }
  return { child, port, log, nodes };
}

function lighttpdConfig({ dir, port, apiPort, env }) {
  const quote = (s) => JSON.stringify(String(s));
  const environment = {
    QUORVELAN_INSTALL_DIR: path.join(dir, 'install'),
    QUORVELAN_API_BASES: `http://127.0.0.1:${apiPort}`,
    // The public-address vote would ask the echo services; the page's
    // behaviour does not depend on it.
    QUORVELAN_SKIP_PUBLIC_IP: '1',
    // First the stand-in for the NAS's password-less sudo rule of the DNS
    // helper, which the program (never root once started) goes through.
    PATH: `${path.join(dir, 'sudo-bin')}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin`,
    TZ: 'Asia/Shanghai',
    ...env,
  };
  const envLines = Object.entries(environment).map(([k, v]) => `  ${quote(k)} => ${quote(v)}`).join(',\n');
  return `server.modules = ("mod_cgi", "mod_setenv")
server.document-root = ${quote(path.join(dir, 'www'))}
server.bind = "127.0.0.1"
server.port = ${port}
server.errorlog = ${quote(path.join(dir, 'lighttpd-error.log'))}
server.follow-symlink = "enable"
cgi.assign = (".cgi" => "")
setenv.add-environment = (
${envLines}
)
`;
}

async function startLighttpd(dir, apiPort, env) {
  let lastError = '';
  // The port is chosen free and then handed to lighttpd; another process may
  // take it in between, so a failed start is tried again on a new port.
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = path.join(dir, 'lighttpd.conf');
    await fsp.writeFile(conf, lighttpdConfig({ dir, port, apiPort, env }));
    const child = track(spawn(lighttpdPath, ['-D', '-f', conf], { stdio: ['ignore', 'ignore', 'pipe'] }));
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    for (let i = 0; i < 100; i++) {
      if (child.exitCode !== null || child.signalCode !== null || child.spawnError) break;
      if (await canConnect(port)) return { child, port };
      await sleep(50);
    }
    await stopChild(child);
    let errorLog = '';
    try { errorLog = await fsp.readFile(path.join(dir, 'lighttpd-error.log'), 'utf8'); } catch { /* none */ }
    lastError = `${child.spawnError?.message ?? ''} ${stderr} ${errorLog}`.trim();
  }
  throw new Error(`lighttpd did not start: ${lastError}`);
}

const configKeys = ['username', 'password', 'client_id', 'server', 'verify_key',
  'remember_password', 'auto_start', 'auto_daemon'];

// One served copy of the program with its own install and data directory.
export class Site {
  constructor(dir, standin, lighttpd) {
    this.dir = dir;
    this.installDir = path.join(dir, 'install');
    this.varDir = path.join(this.installDir, 'var');
    this.configFile = path.join(this.installDir, 'conf', 'config.json');
    this.npcCopy = path.join(this.installDir, 'bin', 'npc');
    this.dnsHelper = path.join(this.installDir, 'bin', 'config_dns.sh');
    this.dnsHelperRuns = path.join(dir, 'dns-helper-runs');
    this.standin = standin;
    this.lighttpd = lighttpd;
    this.origin = `http://127.0.0.1:${lighttpd.port}`;
  }

  // The page's address; `search` is a query string with its "?".
  url(search = '') { return `${this.origin}${pagePath}${search}`; }

  // Posts a form to the page as the browser would and returns the HTML.
  async post(fields) {
    const response = await fetch(this.url(), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
    const html = await response.text();
    if (response.status !== 200) throw new Error(`POST answered ${response.status}: ${html}`);
    return html;
  }

  // Stores an account as the program would after a login: the stand-in's
  // demo account with its first sub-client, unless `fields` says otherwise.
  async writeConfig(fields = {}) {
    const config = {
      username: demoUser, password: demoPassword, client_id: '101', server: '', verify_key: '',
      remember_password: true, auto_start: true, auto_daemon: true, ...fields,
    };
    const ordered = {};
    for (const key of configKeys) ordered[key] = config[key];
    await fsp.mkdir(path.dirname(this.configFile), { recursive: true, mode: 0o750 });
    await fsp.writeFile(this.configFile, JSON.stringify(ordered, null, 2), { mode: 0o600 });
    await handToAppUser(this.dir);
  }

  async readConfig() {
    return JSON.parse(await fsp.readFile(this.configFile, 'utf8'));
  }

  // Forgets the account: no configuration, no tunnel, no state files.
  async reset() {
    await killSiteNpcs(this.npcCopy);
    await fsp.rm(path.join(this.installDir, 'conf'), { recursive: true, force: true });
    await fsp.rm(this.varDir, { recursive: true, force: true });
    await fsp.rm(this.dnsHelperRuns, { force: true });
    await this.setDnsHelper(defaultDnsHelper);
  }

  // A stored account with the tunnel connected through the page's own
  // "start" action, so the program starts and records the npc processes.
  async connect(fields = {}) {
    await this.writeConfig(fields);
    const html = await this.post({ action: 'start', client_id: fields.client_id ?? '101', auto_start: '1',
      auto_daemon: '1' });
    if (!html.includes('连接已启动并同步')) {
      throw new Error(`the tunnel did not connect; the page said: ${pageMessage(html)}`);
    }
  }

  async writeVarFile(name, content) {
    await fsp.mkdir(this.varDir, { recursive: true, mode: 0o750 });
    await fsp.writeFile(path.join(this.varDir, name), content, { mode: 0o640 });
    await handToAppUser(this.dir);
  }

  // Replaces the install's DNS helper with a shell script body. Every run
  // appends a line to `dnsHelperRuns` before the body runs; the body sees
  // the resolver file in $RESOLV_CONF.
  async setDnsHelper(body) {
    const script = `#!/bin/sh\necho run >> '${this.dnsHelperRuns}'\nRESOLV_CONF='${resolvConf}'\n${body}\n`;
    await fsp.writeFile(this.dnsHelper, script, { mode: 0o755 });
    await handToAppUser(this.dir);
  }

  // The tunnel clients running for this site now.
  runningClients() { return siteNpcPids(this.npcCopy); }

  // The program's activity log; empty text when there is none yet.
  async readLog() {
    try { return await fsp.readFile(path.join(this.varDir, 'npc.log'), 'utf8'); } catch { return ''; }
  }

  async dnsHelperRunCount() {
    try {
      return (await fsp.readFile(this.dnsHelperRuns, 'utf8')).split('\n').filter(Boolean).length;
    } catch { return 0; }
  }

  // The stand-in's request log: one entry per request it answered.
  async standinRequests() {
    let text = '';
    try { text = await fsp.readFile(this.standin.log, 'utf8'); } catch { return []; }
    return text.split('\n').filter(Boolean).map((line) => {
      const [method, requestPath, data = ''] = line.split('\t');
      return { method, path: requestPath, data };
    });
  }

  // Takes a stand-in node down (its clients are dropped and refused) or
  // brings it up again on the same port; `index` counts from 0 in the order
  // of `standin.nodes`.
  async setNode(index, up) { await this.setNodeMode(index, up ? 'up' : 'down'); }

  // The same with the third state: 'silent' drops the node's clients and
  // lets new connection attempts hang until their time limit.
  async setNodeMode(index, mode) {
    const response = await fetch(`http://127.0.0.1:${this.standin.port}/control/nodes/${index}/${mode}`,
      { method: 'POST' });
    const answer = await response.json();
    if (answer.status !== 1) throw new Error(`the stand-in did not switch node ${index} ${mode}: ${answer.msg}`);
  }

  // Replaces the first sub-client's public addresses (HTTP, HTTPS; '' for
  // none) in the stand-in's later login answers, which the self-check asks
  // from outside. The page's kept account view still shows the old ones.
  async setAccess(http, https) {
    const response = await fetch(`http://127.0.0.1:${this.standin.port}/control/access`,
      { method: 'POST', body: `${http}\n${https}` });
    const answer = await response.json();
    if (answer.status !== 1) throw new Error(`the stand-in did not take the addresses: ${answer.msg}`);
  }

  // Replaces the announcement of the stand-in's later login answers.
  // The page reuses the service's account view for a minute: the next page
  // shows the new announcement only once the kept view is gone, as it would
  // a minute later.
  async setAnnouncement(html) {
    const response = await fetch(`http://127.0.0.1:${this.standin.port}/control/ad`, { method: 'POST', body: html });
    const answer = await response.json();
    if (answer.status !== 1) throw new Error(`the stand-in did not take the announcement: ${answer.msg}`);
    await fsp.rm(path.join(this.varDir, 'account_view'), { force: true });
  }

  // The pid recorded for a node's client, or 0.
  async nodePid(node) {
    const token = node.replace(/[^A-Za-z0-9]/g, '_').replace(/^_+|_+$/g, '');
    try {
      return Number.parseInt(await fsp.readFile(path.join(this.varDir, 'npc_pids', `npc_${token}.pid`), 'utf8'), 10);
    } catch { return 0; }
  }

  // Ends the site's supervisor, where it has one, the way the application
  // stop does, and waits for it.
  async haltSupervisor() {
    if (!this.supervised) return;
    const child = track(spawn(path.join(this.installDir, 'bin', 'quorvelan-supervisor'), ['halt'], {
      stdio: 'ignore', env: { ...process.env, QUORVELAN_INSTALL_DIR: this.installDir },
    }));
    await Promise.race([child.exited, sleep(10000)]);
    await stopChild(child);
    const pid = readSupervisorPid(this.varDir);
    if (pid > 0) { try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ } }
  }

  async stop() {
    await this.haltSupervisor();
    await stopChild(this.lighttpd.child);
    await stopChild(this.standin.child);
    await killSiteNpcs(this.npcCopy);
    liveSites.delete(this);
    if (process.env.QUORVELAN_E2E_KEEP === '1') {
      console.log(`# site kept in ${this.dir}`);
    } else {
      await fsp.rm(this.dir, { recursive: true, force: true });
    }
  }
}

// Starts a site: install directory with the fake npc and a DNS helper,
// the stand-in service, lighttpd. `standinArgs` are passed to the stand-in,
// `env` adds to the program's environment. With `supervisor` the install
// also has the service script and the supervisor, so a connect starts one
// (it inherits `env`); the site ends it when it stops. `npc` is the tunnel
// client the install gets as bin/npc (a copy): the fake one by default.
export async function startSite({ standinArgs = [], env = {}, supervisor = false, npc = fakeNpcPath } = {}) {
  requireFile(programPath, 'the program');
  requireFile(npc, 'the tunnel client');
  requireFile(standinPath, 'the stand-in service');
  const dir = await fsp.realpath(await fsp.mkdtemp(path.join(os.tmpdir(), 'quorvelan-e2e-')));
  await fsp.chmod(dir, 0o755);
  const binDir = path.join(dir, 'install', 'bin');
  const cgiDir = path.join(dir, 'www', 'cgi', 'ThirdParty', 'quorvelan');
  await fsp.mkdir(binDir, { recursive: true });
  await fsp.mkdir(cgiDir, { recursive: true });
  await fsp.copyFile(npc, path.join(binDir, 'npc'));
  await fsp.chmod(path.join(binDir, 'npc'), 0o755);
  await fsp.symlink(programPath, path.join(cgiDir, 'index.cgi'));
  if (supervisor) {
    requireFile(supervisorPath, 'the supervisor');
    // A copy: the build directory may be out of the application user's reach.
    await fsp.copyFile(supervisorPath, path.join(binDir, 'quorvelan-supervisor'));
    await fsp.mkdir(path.join(dir, 'install', 'scripts'), { recursive: true });
    await fsp.copyFile(path.join(repoRoot, 'scripts', 'service'), path.join(dir, 'install', 'scripts', 'service'));
    await fsp.chmod(path.join(dir, 'install', 'scripts', 'service'), 0o755);
  }
  // An icon, so that the browser's automatic request for it is no 404
  // (which would show up among the console errors the tests watch).
  await fsp.writeFile(path.join(dir, 'www', 'favicon.ico'), '');
  await fsp.mkdir(path.join(dir, 'sudo-bin'));
  await fsp.writeFile(path.join(dir, 'sudo-bin', 'sudo'), '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n', { mode: 0o755 });
  await handToAppUser(dir);
  await handToAppUser(path.dirname(resolvConf));

  let standin;
  let lighttpd;
  try {
    standin = await startStandin(dir, standinArgs);
    lighttpd = await startLighttpd(dir, standin.port, env);
  } catch (error) {
    if (standin) await stopChild(standin.child);
    await fsp.rm(dir, { recursive: true, force: true });
    throw error;
  }
  const site = new Site(dir, standin, lighttpd);
  site.supervised = supervisor;
  liveSites.add(site);
  await site.setDnsHelper(defaultDnsHelper);
  return site;
}

// The hooks of a test file, or of a suite, that runs against one site: before
// its tests the site starts, then the browser; after them both end. The
// answer holds `site` and `browser` from then on.
//
// `options` are startSite's, plus: `browser: false` (no browser of its own:
// the suite uses its file's), `connect` (the tunnel connected once the site
// runs), `resetEach` (the account forgotten before each test) and
// `keepResolvConf` (the sandbox resolver file put back as it was). A function
// instead gives startSite's options when the site starts, for options that
// depend on something started first. Node 20 runs a file's top-level before
// hooks side by side: one that needs the site goes in a suite.
export function useSite(options = {}) {
  const { browser = true, connect = false, resetEach = false, keepResolvConf = false, ...siteOptions } =
    typeof options === 'function' ? {} : options;
  const it = {};
  let savedResolvConf = null;
  before(async () => {
    it.site = await startSite(typeof options === 'function' ? await options() : siteOptions);
    if (browser) it.browser = await launchBrowser();
    if (keepResolvConf) savedResolvConf = await readResolvConf();
    if (connect) await it.site.connect();
  });
  after(async () => {
    await it.browser?.close();
    await it.site?.stop();
    if (savedResolvConf !== null) await writeResolvConf(savedResolvConf);
  });
  if (resetEach) beforeEach(async () => { await it.site.reset(); });
  return it;
}

// Chromium as the machine has it: Playwright drives it, never downloads one.
// Playwright gives every launch a fresh profile directory of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QUORVELAN_E2E_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A fresh page (own context: own storage and clock) that records what the
// page must never do by itself: open a dialog, or fail with an error.
export async function openPage(browser, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  const seen = { dialogs: [], errors: [] };
  // Dialogs are dismissed unless the test answers them itself (it then sets
  // page.answersDialogs).
  page.on('dialog', (dialog) => {
    seen.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    if (!page.answersDialogs) dialog.dismiss().catch(() => {});
  });
  page.on('console', (message) => {
    if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => { seen.errors.push(`page error: ${error.message}`); });
  page.seen = seen;
  return page;
}

// Saves what the page shows to artifacts/<name>.png for a reviewer: the
// whole page, or with `fullPage: false` the window as the user sees it (a
// dialog or an overlay covers the window, not the whole page).
export async function screenshot(page, name, { fullPage = true } = {}) {
  await fsp.mkdir(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage });
}

// The text of the page's message box in an HTML answer, for error reports.
export function pageMessage(html) {
  const match = /<div class="msg[^"]*">([\s\S]*?)<\/div>/.exec(html);
  return match ? match[1] : '(no message)';
}

export async function readResolvConf() {
  try { return await fsp.readFile(resolvConf, 'utf8'); } catch { return null; }
}

export async function writeResolvConf(text) {
  await fsp.mkdir(path.dirname(resolvConf), { recursive: true });
  await fsp.writeFile(resolvConf, text);
  await handToAppUser(path.dirname(resolvConf));
}

// Until check() answers { ok: true, ... }, looking every quarter second; a
// generous bound, never a time the test expects. Fails with what it waited
// for and the last answer.
export async function until(page, check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last.ok) return last;
    await page.waitForTimeout(250);
  }
  assert.fail(`${what} within ${timeout / 1000} s: ${JSON.stringify(last)}`);
}

const axeSource = fs.readFileSync(path.join(here, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// Runs the axe-core audit on what the page shows now and answers its
// violations, most severe first. The engine is evaluated in the page through
// the browser's debugging channel, which the page's own content policy does
// not govern, so the page needs no change to be audited.
export async function auditAccessibility(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1).join(' ').trim()}`),
    }));
  });
  const order = ['critical', 'serious', 'moderate', 'minor'];
  return violations.sort((a, b) => order.indexOf(a.impact) - order.indexOf(b.impact));
}
