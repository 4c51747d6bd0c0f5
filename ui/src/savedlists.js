// Saved lists: named snapshots the trainee wants to come back to, kept in the user's data folder
// as one JSON array per list. The box reads its list once when it is built and rewrites it whole
// after every change; it never writes a list it has not read, so a failed or unfinished read can
// never replace the file with an empty list, and the writes of one box go out one at a time.

import { errorText, loadList, saveList } from './client.js';
import { makeCoalescer } from './senders.js';
import { patternFields, patternShapes, patternStore } from './patternstore.js';

/** The box's name for an item saved without one: the hint without its "…" and the next number. */
export function defaultItemName(placeholder, count) {
  return `${placeholder.replace(/…$/, '')} ${count + 1}`;
}

/**
 * Appends a saved-list box to `container`. Options: list, title, placeholder, empty, capture()
 * (the data to save, or null/undefined for nothing), apply(data) (may return a promise) and
 * describe(data). Returns {ready}: a promise that settles once the first read has been handled.
 */
export function SavedList(container, { list, title, placeholder, empty, capture, apply, describe }) {
  const doc = container.ownerDocument;
  const positions = title === '位置列表';
  const goText = positions ? '移到' : '载入';
  const itemTitle = `双击：${positions ? '移到这个位置' : '载入这组图形'}`;

  const box = doc.createElement('fieldset');
  box.className = 'saved-list';
  const legend = doc.createElement('legend');
  legend.textContent = title;
  const row = doc.createElement('div');
  const name = doc.createElement('input');
  name.placeholder = placeholder;
  const save = doc.createElement('button');
  save.textContent = '保存当前';
  row.append(name, save);
  const itemList = doc.createElement('ul');
  const note = doc.createElement('div');
  note.className = 'muted';
  box.append(legend, row, itemList, note);
  container.append(box);

  let items = [];
  let loaded = false;
  let loading = null;

  const showNote = (text) => {
    if (note.textContent !== text) note.textContent = text;
  };

  const store = makeCoalescer(({ items: snapshot }) => saveList(list, snapshot), {
    onError: (error) => showNote(errorText(error)),
  });
  const storeItems = () => store({ items: structuredClone(items) });

  function read() {
    if (loading === null) {
      loading = loadList(list).then(
        (reply) => {
          items = Array.isArray(reply) ? reply : [];
          loaded = true;
          showNote('');
        },
        (error) => {
          showNote(errorText(error));
        },
      ).finally(() => {
        loading = null;
        draw();
      });
    }
    return loading;
  }

  /** Runs a change only on a list that has been read; an unread list is read again first. */
  async function change(body) {
    if (!loaded) await read();
    if (!loaded) return;
    if (body() === false) return;
    draw();
    storeItems();
  }

  function describeSafely(data) {
    try {
      return describe(data);
    } catch {
      return '';
    }
  }

  async function go(item) {
    try {
      await apply(item.data);
      showNote('');
    } catch (error) {
      showNote(errorText(error));
    }
  }

  function itemButton(text, titleText, onClick) {
    const b = doc.createElement('button');
    b.textContent = text;
    if (titleText) b.title = titleText;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      onClick();
    });
    return b;
  }

  function draw() {
    if (items.length === 0) {
      const li = doc.createElement('li');
      li.className = 'muted';
      li.textContent = empty;
      itemList.replaceChildren(li);
      return;
    }
    itemList.replaceChildren(...items.map((item) => {
      const li = doc.createElement('li');
      li.title = itemTitle;
      const itemName = doc.createElement('span');
      itemName.className = 'saved-name';
      itemName.textContent = String(item?.name ?? '');
      const desc = doc.createElement('span');
      desc.className = 'saved-desc muted';
      desc.textContent = describeSafely(item?.data);
      li.append(
        itemName,
        desc,
        itemButton(goText, '', () => go(item)),
        itemButton('更新', '用当前的覆盖', () => change(() => {
          const data = capture();
          if (data == null) return false;
          item.data = data;
          return true;
        })),
        itemButton('✕', '删除', () => change(() => {
          const index = items.indexOf(item);
          if (index < 0) return false;
          items.splice(index, 1);
          return true;
        })),
      );
      li.addEventListener('dblclick', (e) => {
        if (e.target.closest?.('button')) return;
        go(item);
      });
      return li;
    }));
  }

  function saveCurrent() {
    change(() => {
      const data = capture();
      if (data == null) return false;
      const given = name.value.trim();
      items.push({ name: given === '' ? defaultItemName(placeholder, items.length) : given, data });
      name.value = '';
      return true;
    });
  }

  save.addEventListener('click', saveCurrent);
  name.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') saveCurrent();
  });

  draw();
  return { ready: read() };
}

/** The patterns of the store as a set keeps them: without their page ids. */
export function patternSetOf(patterns) {
  return patterns.map(patternFields);
}

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isPoint = (v) => Array.isArray(v) && v.length === 2 && v.every(isFiniteNumber);
const isUnset = (v) => v === undefined || v === null;

// What each field of a stored pattern must hold, with the text that names the fault.
const PATTERN_CHECKS = [
  ['shape', (v) => patternShapes.some((s) => s.shape === v), '不是已知的形状'],
  ['centre', isPoint, '应为两个有限的数'],
  ['size', (v) => isPoint(v) && v[0] > 0 && v[1] >= 0, '应为两个数，宽大于 0、高不小于 0'],
  ['rotation', isFiniteNumber, '应为有限的数'],
  ['application', (v) => typeof v === 'string' && v !== '', '应为应用文件名'],
  ['depth', (v) => isFiniteNumber(v) && v > 0, '应为大于 0 的数'],
  ['dwell_time', (v) => isUnset(v) || (isFiniteNumber(v) && v > 0), '应为空或大于 0 的数'],
  ['overlap', (v) => isUnset(v) || isFiniteNumber(v), '应为空或有限的数'],
  ['refresh_time', (v) => isFiniteNumber(v) && v >= 0, '应为不小于 0 的数'],
];

/**
 * Why a stored pattern set cannot be loaded (a list file may have been edited by hand), or null
 * when every one of its patterns is whole. The first fault found is named with its pattern's
 * place in the set.
 */
export function patternSetFault(data) {
  if (!Array.isArray(data)) return '这一项不是图形组';
  if (data.length === 0) return '图形组是空的';
  for (const [i, p] of data.entries()) {
    if (p === null || typeof p !== 'object' || Array.isArray(p)) return `第 ${i + 1} 个图形不是对象`;
    for (const [key, ok, why] of PATTERN_CHECKS) {
      if (!ok(p[key])) return `第 ${i + 1} 个图形的 ${key} ${why}`;
    }
  }
  return null;
}

/** The box of saved pattern sets ("pattern-sets"), as the patterning tab shows it. */
export function PatternSetList(container, store = patternStore) {
  return SavedList(container, {
    list: 'pattern-sets',
    title: '图形库',
    placeholder: '图形组名…',
    empty: '还没有保存的图形组',
    capture: () => (store.patterns.length > 0 ? patternSetOf(store.patterns) : null),
    apply: (data) => {
      // A faulty set is refused whole, before anything changes, so the patterns on the view stay.
      const fault = patternSetFault(data);
      if (fault !== null) throw `没有载入这组图形：${fault}`;
      store.loadPatternSet(data.map(patternFields));
    },
    describe: (data) => (Array.isArray(data) ? `${data.length} 个图形` : ''),
  });
}
