// Start of the page: tabs, the panel that is shown, the connection banner.
// Each panel module exports init(element), show() and hide(); a panel polls
// only while it is shown and the page is visible.

import { onConnectionChange } from './api.js';
import { onRobotLink } from './livereadings.js';
import { initSession, refreshRole, applyRoleGates } from './session.js';
import { setStatus, flashStatus } from './ui.js';
import * as robot from './panels/robot.js';
import * as drive from './panels/drive.js';
import * as camera from './panels/camera.js';
import * as config from './panels/config.js';
import * as programs from './panels/programs.js';
import * as services from './panels/services.js';
import * as network from './panels/network.js';

const panels = { robot, drive, camera, config, programs, services, network };
const PANEL_KEY = 'kestro.panel';

let activeName = null;
let shown = false; // whether the active panel's show() is in effect

function tabOf(name) {
  return document.getElementById(`tab-${name}`);
}

function syncShown() {
  const wanted = activeName !== null && document.visibilityState === 'visible';
  if (wanted === shown) return;
  shown = wanted;
  if (shown) panels[activeName].show();
  else panels[activeName].hide();
}

function selectPanel(name, { focus = false } = {}) {
  if (!panels[name]) name = 'robot';
  if (name === activeName) return;
  if (activeName !== null && shown) {
    panels[activeName].hide();
    shown = false;
  }
  for (const other of Object.keys(panels)) {
    const selected = other === name;
    const tab = tabOf(other);
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
    document.getElementById(`panel-${other}`).hidden = !selected;
  }
  activeName = name;
  sessionStorage.setItem(PANEL_KEY, name);
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
  if (focus) tabOf(name).focus();
  syncShown();
}

function initTabs() {
  const names = Object.keys(panels);
  const tablist = document.querySelector('[role="tablist"]');
  tablist.addEventListener('click', (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab) selectPanel(tab.dataset.panel);
  });
  // Arrow keys, Home and End move between the tabs.
  tablist.addEventListener('keydown', (event) => {
    const index = names.indexOf(activeName);
    let next = null;
    if (event.key === 'ArrowRight') next = names[(index + 1) % names.length];
    else if (event.key === 'ArrowLeft') next = names[(index + names.length - 1) % names.length];
    else if (event.key === 'Home') next = names[0];
    else if (event.key === 'End') next = names[names.length - 1];
    if (next) {
      event.preventDefault();
      selectPanel(next, { focus: true });
    }
  });
  window.addEventListener('hashchange', () => selectPanel(location.hash.slice(1)));
}

// The banner shows whether varnod answers and, while a panel's live readings
// report it, whether varnod is connected to the robot.
let robotLost = false;

function showConnected(banner) {
  banner.dataset.state = robotLost ? 'robot-lost' : 'online';
  banner.textContent = robotLost ? 'Robot connection lost' : 'Connected';
}

function initConnectionBanner() {
  const banner = document.getElementById('connection');
  const global = document.getElementById('global-status');
  onConnectionChange((online, error) => {
    if (online) {
      showConnected(banner);
      flashStatus(global, 'Connection to the robot restored.');
      // The robot may have restarted and forgotten this tab's login.
      refreshRole().catch(() => {});
    } else {
      banner.dataset.state = 'offline';
      banner.textContent = `${error} – retrying …`;
      setStatus(global, `${error}. The page keeps trying and resumes by itself.`, 'error');
    }
  });
}

// A notice while varnod has lost its connection to the robot, and when it is
// back (as the live readings of the shown panel report it).
function initRobotLinkNotice() {
  const banner = document.getElementById('connection');
  const notice = document.getElementById('robot-link');
  onRobotLink((connected, previous) => {
    robotLost = connected === false;
    if (banner.dataset.state !== 'offline' && banner.dataset.state !== 'connecting') showConnected(banner);
    if (connected === false) {
      setStatus(notice, 'Robot connection lost: the robot\'s web service cannot reach its drive and sensors, so '
        + 'the readings shown are not current and drive commands have no effect. Reconnecting …', 'error');
    } else if (connected === true && previous === false) {
      flashStatus(notice, 'Robot connection back: the readings are current again.', 'ok', 8000);
    } else if (notice.dataset.kind === 'error') {
      // Nobody watches the connection now (the panel was left).
      setStatus(notice, '');
    }
  });
}

function start() {
  // A page loaded from the address a network change applied takes over the
  // session of the page that made the change, and opens the Network panel.
  network.arrivedToConfirm();
  for (const [name, panel] of Object.entries(panels)) {
    panel.init(document.getElementById(`panel-${name}`));
  }
  initTabs();
  initConnectionBanner();
  initRobotLinkNotice();
  initSession();
  applyRoleGates(document);
  // The banner turns to "Connected" on the first answer; later changes come
  // through onConnectionChange.
  const markConnected = () => {
    const banner = document.getElementById('connection');
    if (banner.dataset.state === 'connecting') showConnected(banner);
  };
  refreshRole()
    .then(markConnected)
    .catch((error) => {
      if (error.kind !== 'network') markConnected();
    });
  document.addEventListener('visibilitychange', syncShown);
  const initial = location.hash.slice(1) || sessionStorage.getItem(PANEL_KEY) || 'robot';
  selectPanel(initial);
}

start();
