// docs/openapi.json tried by a client that knows nothing else: every
// operation it describes is sent to a real callod (simulated robot) and
// varnod with the description's own examples, and each reply's status,
// content type and body are checked against what the description says,
// bodies with a JSON-schema validator (ajv). Once as admin, and once as a
// guest for the operations that need more. Service, network and restart
// scripts, systemctl and nmcli are fakes in the test's temporary folder.
// Run by CTest as "node openapi.test.mjs" with
//   KESTRO_BIN_DIR     folder of callod, varnod and tessel_interpreter
//   KESTRO_WEB_DIR     the front end (web/)
//   KESTRO_SOURCE_DIR  the source tree (docs/openapi.json, callod/callod.conf)

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv from 'ajv';

import { Daemons } from './support/daemons.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KESTRO_SOURCE_DIR || path.resolve(here, '../..');
const binDir = process.env.KESTRO_BIN_DIR || path.join(sourceDir, 'build', 'bin');
const webDir = process.env.KESTRO_WEB_DIR || path.join(sourceDir, 'web');
const api = JSON.parse(fs.readFileSync(path.join(sourceDir, 'docs', 'openapi.json'), 'utf8'));

const METHODS = ['get', 'put', 'post', 'delete'];
const SID = 'openapi-admin';
const GUEST_SID = 'openapi-guest';
const ROLE_RANK = { guest: 0, operator: 1, admin: 2 };
// Replies whose body goes on until the client leaves: only their head is read.
const STREAM_TYPES = ['text/event-stream', 'multipart/x-mixed-replace'];

// The object a "$ref" names inside the description.
function resolve(object) {
  if (!object || typeof object.$ref !== 'string') return object;
  const target = object.$ref.replace(/^#\//, '').split('/')
    .reduce((node, key) => node[key.replace(/~1/g, '/').replace(/~0/g, '~')], api);
  return resolve(target);
}

// The description's schemas as one JSON schema, so that each schema of an
// operation can refer to the shared ones.
const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
const withSharedRefs = (schema) => JSON.parse(JSON.stringify(schema)
  .replace(/"#\/components\/schemas\//g, '"shared#/definitions/'));
ajv.addSchema({ $id: 'shared', definitions: withSharedRefs(api.components.schemas) });

function schemaErrors(schema, value) {
  const validate = ajv.compile(withSharedRefs(schema));
  return validate(value) ? null : ajv.errorsText(validate.errors, { dataVar: 'body' });
}

function mediaType(type) {
  return (type || '').split(';')[0].trim().toLowerCase();
}

// The described content entry that a reply's content type falls under.
function contentFor(content, type) {
  const wanted = mediaType(type);
  for (const [key, entry] of Object.entries(content)) {
    const described = mediaType(key);
    if (described === wanted || described === '*/*'
        || (described.endsWith('/*') && wanted.startsWith(described.slice(0, -1)))) {
      return { key, entry };
    }
  }
  return null;
}

// Every operation of the description with its examples: method, path filled
// in, query, body.
function operations() {
  const list = [];
  for (const [template, item] of Object.entries(api.paths)) {
    for (const method of METHODS) {
      const operation = item[method];
      if (!operation) continue;
      const parameters = [...(item.parameters || []), ...(operation.parameters || [])].map(resolve);
      let target = template;
      const query = new URLSearchParams();
      for (const parameter of parameters) {
        assert.ok('example' in parameter, `${method} ${template}: parameter ${parameter.name} has no example`);
        if (parameter.in === 'path') {
          target = target.replace(`{${parameter.name}}`, String(parameter.example));
        } else if (parameter.in === 'query') {
          query.set(parameter.name, String(parameter.example));
        }
      }
      let body;
      let bodyType;
      if (operation.requestBody) {
        const [type, media] = Object.entries(resolve(operation.requestBody).content)[0];
        assert.ok('example' in media, `${method} ${template}: request body has no example`);
        bodyType = type;
        body = typeof media.example === 'string' && !type.includes('json') ? media.example : JSON.stringify(media.example);
      }
      list.push({ method, template, target, query, body, bodyType, operation, name: `${method.toUpperCase()} ${template}` });
    }
  }
  return list;
}

// What is wrong with a reply by the description; null when nothing is.
function mismatch(operation, reply) {
  const responses = operation.responses || {};
  const described = resolve(responses[String(reply.status)] || responses[`${String(reply.status)[0]}XX`]
    || responses.default);
  if (!described) {
    return `status ${reply.status} is not described (${Object.keys(responses).join(', ')}); body: ${reply.body.slice(0, 200)}`;
  }
  const content = described.content;
  if (!content) {
    if (reply.body !== '' || reply.type !== '') {
      return `status ${reply.status} is described without a body, but came with ${reply.type || 'no type'}: ${reply.body.slice(0, 200)}`;
    }
    return null;
  }
  if (reply.body === '' && reply.type !== '' && !STREAM_TYPES.includes(mediaType(reply.type))) {
    return `status ${reply.status} labels an empty body ${reply.type}`;
  }
  if (reply.body === '' && reply.type === '') {
    return described['x-may-be-empty'] ? null
      : `status ${reply.status} came empty, which its description (${Object.keys(content).join(', ')}) does not allow`;
  }
  const match = contentFor(content, reply.type);
  if (!match) {
    return `content type "${reply.type}" is not one of ${Object.keys(content).join(', ')}`;
  }
  const schema = match.entry.schema;
  if (!schema) return null;
  const type = mediaType(reply.type);
  if (type === 'application/json') {
    let value;
    try {
      value = JSON.parse(reply.body);
    } catch (error) {
      return `the body is no JSON (${error.message}): ${reply.body.slice(0, 200)}`;
    }
    const errors = schemaErrors(schema, value);
    return errors && `${errors}; body: ${reply.body.slice(0, 300)}`;
  }
  if (type.startsWith('text/') && !STREAM_TYPES.includes(type)) {
    const errors = schemaErrors(schema, reply.body);
    return errors && `${errors}; body: ${JSON.stringify(reply.body.slice(0, 200))}`;
  }
  return null;
}

// The order in which the operations run where one needs another: the
// program is uploaded first and renamed and removed last; the network
// changes are confirmed after they were made.
const SECOND_FINDS_IT_DONE = ['POST /data/remove', 'POST /data/networkconfirm'];

function runOrder(list) {
  const rank = (op) => {
    if (op.template === '/data/login') return 0;
    if (op.template === '/data/uploadProgram') return 1;
    if (op.template === '/data/renameprogram') return 3;
    if (op.template === '/data/remove') return 4;
    if (op.template === '/data/networkconfirm' && op.method !== 'get') return 4;
    return 2;
  };
  return [...list].sort((a, b) => rank(a) - rank(b));
}

describe('docs/openapi.json against the running daemons', { concurrency: false }, () => {
  let daemons;

  before(async () => {
    for (const program of ['callod', 'varnod', 'tessel_interpreter']) {
      assert.ok(fs.existsSync(path.join(binDir, program)), `${program} is not built in ${binDir}`);
    }
    daemons = new Daemons({ binDir, webDir, sourceDir });
    const fake = (name, text) => {
      const file = daemons.path('fakes', name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, `#!/bin/sh\n${text}\n`, { mode: 0o755 });
      return file;
    };
    // The passwords of the demo, which the description's login example uses.
    daemons.extraSettings = {
      Login: { administrator: 'admin', operator: 'operator' },
      Scripts: {
        systemctl: fake('systemctl', 'echo "* $2.service - fake unit"; echo "   Active: active (running)"'),
        nmcli: fake('nmcli', 'echo "GENERAL.DEVICE: $3"; echo "IP4.ADDRESS[1]: 192.168.10.20/24"'),
        wlan0available: daemons.path('fakes', 'wlan0-present'),
      },
      Services: { unitpath: daemons.path('fakes', 'units') },
      NetworkManager: { legacyiface: daemons.path('fakes', 'interfaces'), hostapd: daemons.path('fakes', 'hostapd.conf') },
    };
    await daemons.start();
    const login = await daemons.login(SID, 'admin', 'admin');
    assert.equal(login.message, 'Logged in as admin');
  });

  after(async () => {
    if (daemons) {
      await daemons.stop();
      daemons.cleanup();
    }
  });

  async function send(op, sid) {
    const query = new URLSearchParams(op.query);
    query.set('sid', sid);
    const streamed = Object.keys(resolve(op.operation.responses['200'])?.content || {})
      .some((key) => STREAM_TYPES.includes(mediaType(key)));
    return daemons.request(op.method.toUpperCase(), `${op.target}?${query}`,
      { body: op.body, stream: streamed, headers: op.bodyType ? { 'Content-Type': op.bodyType } : {} });
  }

  test('every example fits the schema it is an example of', () => {
    const wrong = [];
    for (const op of operations()) {
      const parameters = [...(api.paths[op.template].parameters || []), ...(op.operation.parameters || [])].map(resolve);
      for (const parameter of parameters) {
        const errors = parameter.schema && schemaErrors(parameter.schema, parameter.example);
        if (errors) wrong.push(`${op.name} parameter ${parameter.name}: ${errors}`);
      }
      if (op.operation.requestBody) {
        for (const [type, media] of Object.entries(resolve(op.operation.requestBody).content)) {
          const errors = media.schema && schemaErrors(media.schema, media.example);
          if (errors) wrong.push(`${op.name} body ${type}: ${errors}`);
        }
      }
    }
    assert.deepEqual(wrong, []);
  });

  test('every operation with its examples answers as described, as admin', async () => {
    const wrong = [];
    let tried = 0;
    for (const op of runOrder(operations())) {
      let reply = await send(op, SID);
      // The first image request attaches the camera, which answers "No
      // camera connected" until its first image has come.
      for (let tries = 0; op.template === '/cam0' && reply.status !== 200 && tries < 100; tries += 1) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        reply = await send(op, SID);
      }
      tried += 1;
      const problem = mismatch(op.operation, reply);
      if (problem) {
        wrong.push(`${op.name}: ${problem}`);
      } else if (reply.status >= 300 && !(SECOND_FINDS_IT_DONE.includes(op.name) && reply.status === 400)) {
        // The second removal finds the program gone, the second
        // confirmation no change waiting; every other example is one that
        // works.
        wrong.push(`${op.name}: its example was refused with ${reply.status}`);
      }
    }
    assert.ok(tried > 50, `only ${tried} operations described`);
    assert.deepEqual(wrong, []);
  });

  test('operations above guest answer a guest as described', async () => {
    const wrong = [];
    for (const op of runOrder(operations())) {
      if (ROLE_RANK[op.operation['x-role']] === 0) continue;
      const reply = await send(op, GUEST_SID);
      const problem = mismatch(op.operation, reply);
      if (problem) wrong.push(`${op.name}: ${problem}`);
      if (reply.status === 200 && reply.body !== '' && op.template !== '/cam0') {
        wrong.push(`${op.name}: a guest was served: ${reply.body.slice(0, 200)}`);
      }
    }
    assert.deepEqual(wrong, []);
  });
});
