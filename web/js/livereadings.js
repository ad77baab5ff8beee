// Live readings for a panel: from varnod's event stream (GET /data/stream,
// server-sent events) when varnod offers it, else by polling each reading's
// /data path. The stream also carries the state of varnod's connection to the
// robot (topic "connection"), which the page shows (onRobotLink).
//
// An EventSource that fails before its first event (varnod answered with no
// event stream, refused it because too many streams are open, or was not
// reached) is closed and the panel polls instead until it is hidden; when the
// connection to varnod comes back after a loss, the stream is tried again.
// A stream that breaks after it worked is reopened by the browser.

import { getJson, getText, streamUrl, onConnectionChange } from './api.js';
import { refreshRole } from './session.js';
import { Poller } from './ui.js';

// ---- the robot connection, as the stream reports it -----------------------

const robotLinkListeners = new Set();
let robotLink = null; // true, false, or null while no stream reports it

// listener(state, previous): state is true (connected), false (lost) or null
// (unknown: no open stream reports it).
export function onRobotLink(listener) {
  robotLinkListeners.add(listener);
}

function setRobotLink(state) {
  if (state === robotLink) return;
  const previous = robotLink;
  robotLink = state;
  for (const listener of robotLinkListeners) listener(state, previous);
}

// ---- one panel's readings -------------------------------------------------

// A stream counts as stalled when nothing came for this long (a quiet
// reading still changes its sequence number, and varnod sends a comment
// every second, which EventSource does not pass on).
const STALE_MS = 3000;

async function settle(tasks) {
  const results = await Promise.allSettled(tasks);
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

// An information text as its GET answers it: the robot's text when that is
// JSON, else the text as a JSON string; empty before the robot sent one.
function infoText(body) {
  if (body.trim() === '') return body;
  try {
    const value = JSON.parse(body);
    return typeof value === 'string' ? value : body;
  } catch {
    return body;
  }
}

export class LiveReadings {
  // readings: [{ topic, everyMs, text, show(value) }]. topic is the name of
  // the reading in the stream and its path below /data/; everyMs the polling
  // interval; text: the reading is a text (an information text), given to
  // show() as a string. show() throws when the value cannot be shown.
  // report(topic, error) gets every reading's failure, and null once it
  // was shown.
  constructor(readings, { report = () => {} } = {}) {
    this.readings = readings;
    this.report = report;
    this.running = false;
    this.mode = 'off'; // 'stream', 'polling' or 'off'
    this.source = null;
    this.pollers = [];
    this.pending = new Map(); // topic -> newest value not shown yet
    this.frame = 0;
    this.lastEventAt = 0;
    onConnectionChange((online) => {
      if (!online || !this.running) return;
      // varnod may have restarted: try the stream again if the panel polls
      // because it failed, or if the open one broke or has gone quiet.
      const quiet = performance.now() - this.lastEventAt > STALE_MS;
      if (this.mode === 'polling' || (this.source && this.source.readyState !== EventSource.OPEN) || quiet) {
        this.openStream();
      }
    });
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.openStream();
  }

  stop() {
    this.running = false;
    this.closeStream();
    this.stopPolling();
    this.mode = 'off';
    setRobotLink(null);
  }

  // ---- stream ----

  openStream() {
    this.closeStream();
    this.stopPolling();
    this.mode = 'stream';
    const topics = [...this.readings.map((r) => r.topic), 'connection'].join(',');
    const source = new EventSource(streamUrl(`/data/stream?topics=${topics}`));
    let events = 0;
    const received = (topic, data) => {
      events += 1;
      this.lastEventAt = performance.now();
      this.received(topic, data);
    };
    for (const { topic } of this.readings) {
      source.addEventListener(topic, (event) => received(topic, event.data));
    }
    source.addEventListener('connection', (event) => {
      received('connection', event.data);
      try {
        const value = JSON.parse(event.data);
        if (typeof value.connected === 'boolean') setRobotLink(value.connected);
      } catch {
        // not the object varnod sends: the state stays as it was
      }
    });
    source.onerror = () => {
      if (source !== this.source) return;
      if (events === 0 || source.readyState === EventSource.CLOSED) {
        this.fallBack();
        return;
      }
      // The stream broke; the browser reconnects by itself. Until then the
      // robot's state is unknown, and a quick request shows whether varnod
      // is still reachable (the page's connection banner).
      setRobotLink(null);
      refreshRole().catch(() => {});
    };
    this.source = source;
  }

  closeStream() {
    if (this.source) {
      this.source.close();
      this.source = null;
    }
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.pending.clear();
  }

  fallBack() {
    this.closeStream();
    setRobotLink(null);
    if (this.running) this.startPolling();
  }

  // Values are shown once per animation frame, the newest of each reading.
  received(topic, data) {
    this.pending.set(topic, data);
    if (!this.frame) {
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        const values = [...this.pending];
        this.pending.clear();
        for (const [name, text] of values) this.showData(name, text);
      });
    }
  }

  showData(topic, data) {
    const reading = this.readings.find((r) => r.topic === topic);
    if (!reading) return;
    try {
      const value = JSON.parse(data);
      if (reading.text) {
        // A text comes as a JSON string, or as the JSON value it holds.
        reading.show(typeof value === 'string' ? value : JSON.stringify(value));
      } else {
        reading.show(value);
      }
      this.report(topic, null);
    } catch (error) {
      this.report(topic, error);
    }
  }

  // ---- polling ----

  startPolling() {
    this.stopPolling();
    this.mode = 'polling';
    const groups = new Map();
    for (const reading of this.readings) {
      if (!groups.has(reading.everyMs)) groups.set(reading.everyMs, []);
      groups.get(reading.everyMs).push(reading);
    }
    for (const [everyMs, group] of groups) {
      const poller = new Poller(() => settle(group.map((reading) => this.poll(reading))), everyMs);
      this.pollers.push(poller);
      poller.start();
    }
  }

  stopPolling() {
    for (const poller of this.pollers) poller.stop();
    this.pollers = [];
  }

  // One reading by GET; its failure is reported and passed on to the poller.
  async poll(reading) {
    const path = `/data/${reading.topic}`;
    try {
      reading.show(reading.text ? infoText(await getText(path)) : await getJson(path));
      this.report(reading.topic, null);
    } catch (error) {
      this.report(reading.topic, error);
      throw error;
    }
  }
}
