// The real quorvel-daemon.exe in console mode under Wine, in a Wine prefix
// and a folder of its own laid out like an installation (daemon, token,
// xray\xray.exe = the fake core), with stand-in reg.exe and ipconfig.exe
// (tests/helpers/recorder.cpp) first on its search path, so that the proxy
// switch touches no real settings and a failing command can be asked for.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import http from 'node:http';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (scripts/contract.sh sets it)`);
  return v;
};

export const windowsBuild = () => need('QUORVEL_WINDOWS_BUILD');
const sourceDir = path.resolve(import.meta.dirname, '../..');

// "Z:\x\y" for "/x/y": how a Windows program sees a Linux path.
export const winePath = (p) => 'Z:' + path.resolve(p).replaceAll('/', '\\');

export function wineEnv(prefix, extra = {}) {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree=;mshtml=', ...extra };
  delete env.QUORVEL_VPN_TOKEN;  // the token file counts, as for the service
  return env;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function portOpen(port = 15555) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

export class Daemon {
  constructor(work) {
    this.work = work;
    this.prefix = path.join(work, 'wine', 'prefix');
    this.dir = path.join(work, 'install');
    this.bin = path.join(work, 'bin');
    this.logFile = path.join(work, 'daemon.log');
    this.token = randomBytes(32).toString('base64');
  }

  // Lays out the installation and a fresh prefix, then starts the daemon;
  // with `keepPrefix` it starts it again in the folder and prefix as they
  // are (a service registered there stays registered).
  async start({ keepPrefix = false } = {}) {
    if (!keepPrefix) this.layOut();
    const log = fs.openSync(this.logFile, 'w');
    this.process = spawn(need('WINE'), [path.join(this.dir, 'quorvel-daemon.exe')], {
      cwd: this.dir,
      env: wineEnv(this.prefix, { WINEPATH: winePath(this.bin) }),
      stdio: ['ignore', 'ignore', log],
    });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve(code ?? signal)));
    const end = Date.now() + 60_000;
    while (!(await portOpen())) {
      if (this.process.exitCode !== null || Date.now() > end)
        throw new Error('the daemon did not come up; its log:\n' + this.log());
      await sleep(100);
    }
  }

  layOut() {
    fs.rmSync(this.dir, { recursive: true, force: true });
    fs.rmSync(this.bin, { recursive: true, force: true });
    fs.mkdirSync(path.join(this.dir, 'xray'), { recursive: true });
    fs.mkdirSync(this.bin, { recursive: true });
    const build = windowsBuild();
    fs.copyFileSync(path.join(build, 'quorvel-daemon.exe'), path.join(this.dir, 'quorvel-daemon.exe'));
    fs.copyFileSync(path.join(build, 'helpers', 'fake_xray.exe'), this.corePath());
    for (const name of ['reg.exe', 'ipconfig.exe'])
      fs.copyFileSync(path.join(build, 'helpers', 'recorder.exe'), path.join(this.bin, name));
    // Readable by its owner alone: the service refuses a token file that
    // other accounts may read or change.
    fs.writeFileSync(path.join(this.dir, 'token'), this.token + '\n', { mode: 0o600 });

    // A fresh copy of the template each run: a prefix from an aborted run
    // may still hold that run's service registration.
    this.killWine();
    fs.rmSync(this.prefix, { recursive: true, force: true });
    const made = spawnSync(path.join(sourceDir, 'scripts', 'wine-prefix.sh'),
                           [this.prefix, path.join(this.work, 'wine', 'template')], { stdio: 'inherit' });
    if (made.status !== 0) throw new Error('cannot make the Wine prefix');
  }

  // Runs a service control verb ("install", "stop", ...) and waits for it.
  verb(name) {
    return spawnSync(need('WINE'), [path.join(this.dir, 'quorvel-daemon.exe'), name],
                     { cwd: this.dir, env: wineEnv(this.prefix), encoding: 'utf8', timeout: 120_000 });
  }

  corePath() { return path.join(this.dir, 'xray', 'xray.exe'); }
  log() { return fs.existsSync(this.logFile) ? fs.readFileSync(this.logFile, 'utf8') : ''; }
  // The first matching line of rules.txt decides what a stand-in does
  // ("reg * 1": every reg command exits with 1); no file, every one exits 0.
  commandRules(text) {
    const file = path.join(this.bin, 'rules.txt');
    if (text) fs.writeFileSync(file, text); else fs.rmSync(file, { force: true });
  }

  // Ctrl+C, as a console run is stopped; then every Wine process of the prefix ends.
  async stop() {
    if (this.process && this.process.exitCode === null) {
      this.process.kill('SIGINT');
      const code = await Promise.race([this.exited, sleep(20_000).then(() => 'timeout')]);
      if (code === 'timeout') this.process.kill('SIGKILL');
    }
    this.killWine();
  }

  killWine() {
    spawnSync(need('WINESERVER'), ['-k'], { env: wineEnv(this.prefix), stdio: 'ignore' });
    spawnSync(need('WINESERVER'), ['-w'], { env: wineEnv(this.prefix), stdio: 'ignore', timeout: 30_000 });
  }
}

// One request on a connection of its own. `headers` may set Content-Length
// without sending that many bytes (with `body` undefined), for a reply that
// comes before the body.
export function send({ method = 'GET', path: target, token, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (token !== undefined) h['X-Token'] = token;
    if (body !== undefined) h['Content-Length'] = Buffer.byteLength(body);
    const req = http.request({ host: '127.0.0.1', port: 15555, method, path: target, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        resolve({ method, status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') });
        req.destroy();
      });
      res.on('error', reject);
    });
    req.setTimeout(120_000, () => req.destroy(new Error(`${method} ${target}: no reply in 120 s`)));
    req.on('error', (e) => {
      // A reply that came before the body was sent ends the connection
      // under the unsent rest; the reply itself has been read.
      if (req.res && (e.code === 'ECONNRESET' || e.code === 'EPIPE')) return;
      reject(e);
    });
    if (body !== undefined) req.end(body); else if ('Content-Length' in h) req.flushHeaders(); else req.end();
  });
}
