// Forms built from the robot's configuration trees: arrays of nodes with
// "name" and "_children" (files, groups) and item nodes with "value", "type"
// ("input" or "select") and, for selects, "params". The network trees add a
// "tag" text per item that decides when the item is shown (see visibility).
// The form edits a copy of the tree, which is what gets sent back.

import { h, uniqueId } from './ui.js';
import { gate } from './session.js';

function isItem(node) {
  return node && typeof node === 'object' && 'value' in node;
}

function tagWords(node) {
  return typeof node.tag === 'string'
    ? node.tag.split(',').map((w) => w.trim()).filter(Boolean)
    : [];
}

// A select with a tag defines a switch of the form. Its words are either its
// own choices ("master", "client") or, when the tag holds one word per choice
// that differs from the choices ("eth1_enabled,eth1_disabled" for "true",
// "false"), those words in the order of the choices.
function selectWords(node) {
  const params = Array.isArray(node.params) ? node.params.map(String) : [];
  const words = tagWords(node);
  const mapped = words.length === params.length && params.length > 0 && words.every((w) => !params.includes(w));
  return {
    words: mapped ? words : params,
    current: () => (mapped ? words[params.indexOf(String(node.value))] : String(node.value)),
  };
}

// An item is shown when, for every switch whose words its tag mentions, the
// switch's current word is among them. Tags that mention no switch's word
// (such as "eth0_enabled", which nothing switches) do not hide the item.
export function isVisible(node, switches) {
  const words = tagWords(node);
  if (words.length === 0) return true;
  for (const sw of switches) {
    if (sw.node === node) continue;
    const mentioned = words.filter((w) => sw.words.includes(w));
    if (mentioned.length > 0 && !mentioned.includes(sw.current())) return false;
  }
  return true;
}

function control(node, { minRole, label, onInput }) {
  const id = uniqueId('field');
  const value = node.value === null || node.value === undefined ? '' : String(node.value);
  let input;
  if (node.type === 'select') {
    const params = Array.isArray(node.params) ? node.params.map(String) : [];
    const options = params.map((p) => h('option', { value: p, selected: p === value }, p));
    if (!params.includes(value)) {
      options.unshift(h('option', { value, selected: true }, value === '' ? '(not set)' : `${value} (current)`));
    }
    input = h('select', { id }, options);
    input.value = value;
  } else {
    const secret = /^(psk|password|passphrase)$/i.test(String(node.name));
    input = h('input', { id, type: secret ? 'password' : 'text', value, spellcheck: 'false', autocomplete: 'off' });
    input.value = value;
  }
  input.dataset.minRole = String(minRole);
  input.addEventListener(node.type === 'select' ? 'change' : 'input', () => {
    node.value = input.value;
    onInput(node, input);
  });
  gate(input);
  const row = h('div', { class: 'form-row' }, h('label', { for: id }, label), input);
  if (input.type === 'password') {
    const show = h('button', { type: 'button', class: 'small', 'aria-pressed': 'false', 'aria-controls': id }, 'Show');
    show.addEventListener('click', () => {
      const visible = input.type === 'password';
      input.type = visible ? 'text' : 'password';
      show.setAttribute('aria-pressed', String(visible));
      show.textContent = visible ? 'Hide' : 'Show';
    });
    row.append(show);
  }
  return { row, input };
}

function baseName(path) {
  const text = String(path || '');
  return text.slice(text.lastIndexOf('/') + 1) || text;
}

// Builds the form for a tree (an array of nodes) into container. Returns
// { tree, changes(), items } where tree is the edited copy.
//   minRole: the role needed to edit; level: 'file' for the configuration
//   tree (top nodes are files), 'group' for a tree of groups, 'flat' for a
//   list of items.
export function buildTreeForm(container, nodes, { minRole, level = 'group', onChange = () => {} } = {}) {
  const tree = JSON.parse(JSON.stringify(Array.isArray(nodes) ? nodes : []));
  const original = new Map();
  const items = [];
  const switches = [];

  const updateVisibility = () => {
    for (const { node, row } of items) row.hidden = !isVisible(node, switches);
  };

  const onInput = (node, input) => {
    input.dataset.changed = String(node.value) !== original.get(node) ? '1' : '';
    if (switches.some((sw) => sw.node === node)) updateVisibility();
    onChange();
  };

  const itemRow = (node) => {
    original.set(node, node.value === null || node.value === undefined ? '' : String(node.value));
    const { row, input } = control(node, { minRole, label: String(node.name ?? ''), onInput });
    items.push({ node, row, input });
    if (node.type === 'select' && tagWords(node).length > 0) {
      switches.push({ node, ...selectWords(node) });
    }
    return row;
  };

  const children = (node) => (Array.isArray(node._children) ? node._children : []);

  const groupBox = (node, className, legend) => {
    const box = h('fieldset', { class: className }, h('legend', {}, legend));
    for (const child of children(node)) {
      if (isItem(child)) box.append(itemRow(child));
      else if (child && typeof child === 'object') box.append(groupBox(child, 'tree-group', String(child.name ?? '')));
    }
    return box;
  };

  const parts = [];
  for (const node of tree) {
    if (!node || typeof node !== 'object') continue;
    if (isItem(node)) {
      parts.push(itemRow(node));
    } else if (level === 'file') {
      const box = groupBox(node, 'tree-file', h('span', {}, baseName(node.name), ' ', h('small', {}, String(node.name ?? ''))));
      parts.push(box);
    } else {
      parts.push(groupBox(node, 'tree-group', String(node.name ?? '')));
    }
  }
  container.replaceChildren(...parts);
  updateVisibility();

  return {
    tree,
    items,
    changes: () => items.filter(({ node }) => String(node.value) !== original.get(node)).length,
  };
}
