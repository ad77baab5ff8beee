// callod and varnod for the browser tests, started the way scripts/run-demo.sh
// starts them (callod with callod.conf and a callod_user.conf that sets its
// port, varnod with -conf=, -httpserver= and -resourcepath=), on free
// loopback ports in a temporary directory. The settings add what the tests
// need: a configuration folder with an annotated file, fake service and
// network scripts that log their arguments, and a connection file.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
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

export class Daemons {
  constructor({ binDir, webDir, sourceDir }) {
    this.binDir = binDir;
    this.webDir = webDir;
    this.sourceDir = sourceDir;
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
    return `http://127.0.0.1:${this.varnodPort}`;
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

  // GET through plain HTTP (no browser), for checks of the robot's state.
  async getJson(pathname, sid = 'browser-test-probe') {
    const response = await fetch(`${this.url}${pathname}?sid=${sid}`);
    const text = await response.text();
    return text ? JSON.parse(text) : null;
  }
}
