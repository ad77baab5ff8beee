// callod and varnod for the browser tests, started the way scripts/run-demo.sh
// starts them (callod with callod.conf and a callod_user.conf that sets its
// port, varnod with -conf=, -httpserver= and -resourcepath=), on free
// loopback ports in a temporary directory. The settings add what the tests
// need: a configuration folder with an annotated file, fake service and
// network scripts that log their arguments, and a connection file. With
// { tls: true } varnod speaks HTTPS with a self-signed certificate made for
// 127.0.0.1 in the temporary directory.

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const ADMIN_PASSWORD = 'admin-secret';
export const OPERATOR_PASSWORD = 'operator-secret';

export function freePort() {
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

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitForPort(port, child, name, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${name} ended at start (exit ${child.exitCode}, signal ${child.signalCode})`);
    }
    if (await portOpen(port)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${name} did not listen on 127.0.0.1:${port} within ${timeoutMs} ms`);
}

function write(file, text, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  if (mode) fs.chmodSync(file, mode);
}

// A shell script that appends its arguments to log and then runs body.
function fakeScript(file, log, body = '') {
  write(file, `#!/bin/sh\necho "$*" >> '${log}'\n${body}\n`, 0o755);
}

export const ROBOT_CONF = `# Drive parameters of the robot
#@restart command begin
#@name drived
#@cmd systemctl restart drived
[Drive]
#@web selection slow normal fast
speed=normal
# Name shown by the robot
#@web input
name=robby
plain=unannotated
`;

export const ETH_KEYFILE = `[connection]
id=eth0
type=ethernet

[ipv4]
method=manual
address1=192.168.10.20/24,192.168.10.1
dns=192.168.10.1;
`;

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in dir.
function makeCertificate(dir) {
  const certificate = path.join(dir, 'varnod.crt');
  const privateKey = path.join(dir, 'varnod.key');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', privateKey, '-out', certificate, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  return { certificate, privateKey };
}

export class Daemons {
  // settings: values added to varnod's settings, as { Group: { key: value } }.
  constructor({ binDir, webDir, sourceDir, tls = false, settings = {} }) {
    this.binDir = binDir;
    this.webDir = webDir;
    this.sourceDir = sourceDir;
    this.tls = tls;
    this.extraSettings = settings;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestro-browser-'));
    this.callod = null;
    this.varnod = null;
  }

  path(...parts) {
    return path.join(this.dir, ...parts);
  }

  readLog(name) {
    const file = this.path('logs', name);
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }

  async prepare() {
    this.callodPort = await freePort();
    this.varnodPort = await freePort();
    const d = (...p) => this.path(...p);
    for (const sub of ['callod', 'varnod', 'programs', 'etc-kestro', 'scripts', 'logs', 'nm']) {
      fs.mkdirSync(d(sub), { recursive: true });
    }
    const callodConf = path.join(this.sourceDir, 'callod', 'callod.conf');
    if (fs.existsSync(callodConf)) fs.copyFileSync(callodConf, d('callod', 'callod.conf'));
    write(d('callod', 'callod_user.conf'), `[Network]\naddress=127.0.0.1\nport=${this.callodPort}\n`);

    write(d('etc-kestro', 'robot.conf'), ROBOT_CONF);
    write(d('nm', 'eth0.nmconnection'), ETH_KEYFILE);

    const logs = (name) => d('logs', name);
    // Services: two in the daemon group, one in the master group.
    write(d('scripts', 'listservices.sh'), `#!/bin/sh
case "$1" in
  kestro-daemons) echo drived; echo camd ;;
  kestro-smartsoft-master) echo smartsoft-naming ;;
esac
`, 0o755);
    write(d('scripts', 'servicestate.sh'), `#!/bin/sh
echo "drived.service loaded active running Drive"
echo "camd.service loaded inactive dead Camera"
echo "smartsoft-naming.service loaded failed failed Naming"
`, 0o755);
    fakeScript(d('scripts', 'startstopservice.sh'), logs('startstop.log'));
    fakeScript(d('scripts', 'enableservice.sh'), logs('enable.log'));
    fakeScript(d('scripts', 'configure-eth.sh'), logs('eth.log'), 'echo "eth configured: $*"');
    fakeScript(d('scripts', 'configure-wlan.sh'), logs('wlan.log'), 'echo "wlan configured: $1 $2"');
    fakeScript(d('scripts', 'reloadconfig.sh'), logs('reload.log'));

    const settings = {
      Network: { kestro: `127.0.0.1:${this.callodPort}` },
      Login: { administrator: ADMIN_PASSWORD, operator: OPERATOR_PASSWORD },
      General: { configpath: d('etc-kestro') },
      Tessel: {
        path: path.join(this.binDir, 'tessel_interpreter'),
        programpath: d('programs'),
        globalVariableOutputInterval: '200',
      },
      Scripts: {
        listservices: d('scripts', 'listservices.sh'),
        servicestate: d('scripts', 'servicestate.sh'),
        startstopservice: d('scripts', 'startstopservice.sh'),
        enableservice: d('scripts', 'enableservice.sh'),
        configureeth: d('scripts', 'configure-eth.sh'),
        configurewlan: d('scripts', 'configure-wlan.sh'),
        reloadconfig: d('scripts', 'reloadconfig.sh'),
      },
      NetworkManager: { eth0: d('nm', 'eth0.nmconnection'), wlan0: d('nm', 'wlan0.nmconnection') },
    };
    if (this.tls) {
      const { certificate, privateKey } = makeCertificate(d('varnod'));
      this.certificatePem = fs.readFileSync(certificate, 'utf8');
      Object.assign(settings.Network, { certificate, privatekey: privateKey });
    }
    for (const [group, values] of Object.entries(this.extraSettings)) {
      settings[group] = { ...settings[group], ...values };
    }
    const text = Object.entries(settings)
      .map(([group, values]) => `[${group}]\n${Object.entries(values).map(([k, v]) => `${k}=${v}`).join('\n')}\n`)
      .join('\n');
    write(d('varnod', 'varnod.conf'), text);
  }

  async startCallod() {
    const out = fs.openSync(this.path('callod', 'output.txt'), 'a');
    this.callod = spawn(path.join(this.binDir, 'callod'), ['-v'], { cwd: this.path('callod'), stdio: ['ignore', out, out] });
    await waitForPort(this.callodPort, this.callod, 'callod');
  }

  async startVarnod() {
    const out = fs.openSync(this.path('varnod', 'output.txt'), 'a');
    this.varnod = spawn(path.join(this.binDir, 'varnod'), [
      '-v',
      `-conf=${this.path('varnod', 'varnod.conf')}`,
      `-httpserver=127.0.0.1:${this.varnodPort}`,
      `-resourcepath=${this.webDir}`,
    ], { cwd: this.path('varnod'), stdio: ['ignore', out, out] });
    await waitForPort(this.varnodPort, this.varnod, 'varnod');
  }

  get url() {
    return `${this.tls ? 'https' : 'http'}://127.0.0.1:${this.varnodPort}`;
  }

  // The SHA-256 of the certificate's public key, Base64: what Chromium's
  // --ignore-certificate-errors-spki-list takes to trust this key only.
  get spkiHash() {
    const key = new crypto.X509Certificate(this.certificatePem).publicKey;
    return crypto.createHash('sha256').update(key.export({ type: 'spki', format: 'der' })).digest('base64');
  }

  async start() {
    await this.prepare();
    await this.startCallod();
    await this.startVarnod();
  }

  static async stopChild(child) {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await ended;
    clearTimeout(timer);
  }

  async stopVarnod() {
    await Daemons.stopChild(this.varnod);
    this.varnod = null;
  }

  async stopCallod() {
    await Daemons.stopChild(this.callod);
    this.callod = null;
  }

  async stop() {
    await Daemons.stopChild(this.varnod);
    await Daemons.stopChild(this.callod);
    this.varnod = null;
    this.callod = null;
  }

  // Removes the temporary directory unless KEEP_BROWSER_TEST_DIR is set.
  cleanup() {
    if (process.env.KEEP_BROWSER_TEST_DIR) {
      console.log(`# test directory kept: ${this.dir}`);
      return;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // A request to varnod without the browser (over HTTPS trusting only the
  // test's certificate). Resolves to { status, type, body }. With stream
  // set, it resolves as soon as the head of a 200 reply is in and closes the
  // connection then (body empty): enough to see whether a stream opened; a
  // refusal is read whole.
  // headers: further request headers.
  request(method, pathname, { body, stream = false, headers = {} } = {}) {
    const client = this.tls ? https : http;
    return new Promise((resolve, reject) => {
      let answered = false;
      const request = client.request(`${this.url}${pathname}`, {
        method,
        ca: this.tls ? this.certificatePem : undefined,
        headers: body === undefined ? headers : { ...headers, 'Content-Length': Buffer.byteLength(body) },
      }, (response) => {
        answered = true;
        const head = { status: response.statusCode, type: response.headers['content-type'] || '' };
        if (stream && response.statusCode === 200) {
          request.destroy();
          resolve({ ...head, body: '' });
          return;
        }
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { text += chunk; });
        response.on('end', () => resolve({ ...head, body: text }));
        response.on('error', reject);
      });
      request.on('error', (error) => {
        if (!(stream && answered)) reject(error);
      });
      request.end(body);
    });
  }

  // GET of a /data path, for checks of the robot's state.
  async getJson(pathname, sid = 'browser-test-probe') {
    const { body } = await this.request('GET', `${pathname}?sid=${sid}`);
    return body ? JSON.parse(body) : null;
  }

  // Logs a session key in with a role and its password.
  async login(sid, role, password) {
    const { body } = await this.request('PUT', `/data/login?sid=${sid}`, { body: JSON.stringify({ role, password }) });
    return JSON.parse(body);
  }
}
