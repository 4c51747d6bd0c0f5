import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Group, Raycaster, Vector3 } from 'three';
import {
  chipTexture, columnCone, gridTexture, holderObjects, machineText, moveTarget, nozzleDistance, outlineCorners,
  placeOf, shieldColour,
} from '../../src/chamber.js';

const near = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;

/** A document whose canvases record what is drawn on them. */
function recordingDocument() {
  return {
    createElement() {
      const ops = [];
      const context = new Proxy({ ops }, {
        get(target, key) {
          if (key === 'ops') return ops;
          if (key in target) return target[key];
          return (...args) => ops.push([key, ...args]);
        },
        set(target, key, value) {
          ops.push([`=${String(key)}`, value]);
          return true;
        },
      });
      return { width: 0, height: 0, getContext: () => context, ops };
    },
  };
}

// The layout the simulator serves for the default samples (grid 2 with tissue).
function layout(film = 'holey', tissue = true) {
  const grid = (centre, mesh, load) => ({
    centre, radius: 0.0015, clip_inner: 0.0013, clip_outer: 0.00175, clip_top: 0.00025,
    bar_pitch: 0.0254 / mesh, bar_width: 3.7e-5, config: { mesh, film, load },
    tissue: load === 'tissue' ? [[0, 0, 6e-5], [2.2e-4, 1.6e-4, 7e-5]] : null,
  });
  return {
    plate_radius: 0.01, plate_top: -0.0004, pocket_bottom: -0.0015, chip_centre: [-0.006, 0], chip_half: 0.0015,
    pt_target_centre: [0, 0.0023], pt_target_half: [0.00025, 0.00015],
    grids: [grid([0, 0], 200, 'cells'), grid([0.006, 0], 200, tissue ? 'tissue' : 'empty')],
  };
}

test('the machine tooltip gives the angle and working distances to one decimal and the source', () => {
  const cases = [
    [{ column_angle: (52 * Math.PI) / 180, sem_wd: 0.004, fib_wd: 0.0165, ion_source: 'plasma' },
      '两镜筒夹角 52.0° · 共心点 SEM WD 4.0 mm / FIB WD 16.5 mm · 等离子源'],
    [{ column_angle: (54 * Math.PI) / 180, sem_wd: 0.005, fib_wd: 0.012, ion_source: 'gallium' },
      '两镜筒夹角 54.0° · 共心点 SEM WD 5.0 mm / FIB WD 12.0 mm · Ga 离子源'],
    [{ column_angle: 0.9, sem_wd: 0.00425, fib_wd: 0.01649, ion_source: 'plasma' },
      '两镜筒夹角 51.6° · 共心点 SEM WD 4.3 mm / FIB WD 16.5 mm · 等离子源'],
  ];
  for (const [machine, text] of cases) assert.equal(machineText(machine), text);
});

test('the shield turns from grey-blue at room temperature to light blue when cold', () => {
  const cases = [[22, [0.6, 0.6, 0.65]], [100, [0.6, 0.6, 0.65]], [-188, [0.4, 0.75, 0.95]], [-196, [0.4, 0.75, 0.95]], [-83, [0.5, 0.675, 0.8]]];
  for (const [t, rgb] of cases) shieldColour(t).forEach((c, i) => assert.ok(near(c, rgb[i]), `${t} °C: ${shieldColour(t)}`));
});

test('a double-clicked place is brought under the beams through the rotation and the pretilt', () => {
  const cases = [
    ['chip, no rotation', [-0.006, 0], 0, 0, 0.006, 0],
    ['chip, rotation 90°', [-0.006, 0], Math.PI / 2, 0, 0, 0.006],
    ['Pt target, no rotation', [0, 0.0023], 0, 0, 0, -0.0023],
    ['Pt target, pretilt 60°', [0, 0.0023], 0, Math.PI / 3, 0, -0.00115],
    ['grid 2, rotation 180°', [0.006, 0], Math.PI, 0, 0.006, 0],
  ];
  for (const [name, centre, rotation, pretilt, x, y] of cases) {
    const t = moveTarget(centre, rotation, pretilt);
    assert.ok(near(t.x, x, 1e-15) && near(t.y, y, 1e-15), `${name}: ${JSON.stringify(t)}`);
  }
});

test('a scan-field outline spans the width and the width over the aspect, in its own plane', () => {
  const a = (52 * Math.PI) / 180;
  const v = [0, Math.cos(a), Math.sin(a)];
  const corners = outlineCorners([1, 0, 0], v, 0.2, 1.5);
  const expect = [[-0.1, -1 / 15], [0.1, -1 / 15], [0.1, 1 / 15], [-0.1, 1 / 15]];
  corners.forEach(([x, y, z], i) => {
    assert.ok(near(x, expect[i][0]) && near(y, expect[i][1] * v[1]) && near(z, expect[i][1] * v[2]), `corner ${i}`);
    // Perpendicular to the FIB beam (0, sin a, −cos a).
    assert.ok(near(y * Math.sin(a) - z * Math.cos(a), 0), `corner ${i} off the plane`);
  });
});

test('the nozzle comes to the served tip when a port is inserted and stays 15 mm out otherwise', () => {
  const tip = { x: -0.5529383808728129 * 0.00025, y: 0.5529383808728129 * 0.00025, z: 0.6233123566202617 * 0.00025 };
  assert.ok(near(nozzleDistance(tip, true), 0.25));
  assert.equal(nozzleDistance(tip, false), 15);
  assert.equal(nozzleDistance(null, true), 0.25);
});

test('a column cone ends at the working distance along the reversed beam', () => {
  const a = (52 * Math.PI) / 180;
  const beam = new Vector3(0, Math.sin(a), -Math.cos(a));
  const group = columnCone(beam, 16.5, 0xf5b84b);
  const [cone, line] = group.children;
  assert.equal(group.children.length, 2);
  cone.updateMatrixWorld(true);
  const narrow = new Vector3(0, -13, 0).applyMatrix4(cone.matrixWorld);
  const expected = beam.clone().negate().multiplyScalar(16.5);
  assert.ok(narrow.distanceTo(expected) < 1e-9, `narrow end at ${narrow.toArray()}`);
  const wide = new Vector3(0, 13, 0).applyMatrix4(cone.matrixWorld);
  assert.ok(wide.length() > narrow.length(), 'the wide end points outward');
  const points = line.geometry.getAttribute('position');
  assert.ok(new Vector3().fromBufferAttribute(points, 0).distanceTo(expected) < 1e-6);
  assert.equal(new Vector3().fromBufferAttribute(points, 1).length(), 0);
});

test('the holder is built from the layout, and picking looks through the plate to a place', () => {
  const doc = recordingDocument();
  const holder = new Group();
  for (const object of holderObjects(layout(), doc)) holder.add(object);
  const [plate, chip, target, grid1, grid2] = holder.children;
  assert.equal(holder.children.length, 5);
  assert.deepEqual([plate.position.z, plate.geometry.parameters.height], [-0.4 - 1.7 / 2, 1.7000000000000002]);
  assert.deepEqual(chip.position.toArray(), [-6, 0, -0.2]);
  assert.equal(chip.material.length, 6);
  assert.ok(chip.material[4].map, 'the chip texture is on the top face');
  assert.deepEqual([grid1.userData.place.name, grid2.userData.place.name], ['Grid 1', 'Grid 2']);
  assert.equal(grid1.children.length, 3, 'a grid without tissue has no block');
  assert.equal(grid2.children.length, 4);
  assert.deepEqual(grid2.children[3].scale.toArray().map((x) => +x.toFixed(9)), [0.22, 0.16, 0.07]);
  assert.equal(grid1.userData.place.ring, grid1.children[2]);
  assert.equal(target.userData.place.name, 'Pt 靶');

  holder.updateMatrixWorld(true);
  const ray = new Raycaster();
  const pickFromAbove = (x, y) => {
    ray.set(new Vector3(x, y, 50), new Vector3(0, 0, -1));
    for (const hit of ray.intersectObject(holder, true)) {
      const found = placeOf(hit.object, holder);
      if (found) return found.userData.place.name;
    }
    return null;
  };
  const cases = [[-6, 0, '测试芯片'], [0, 2.3, 'Pt 靶'], [0.5, 0.5, 'Grid 1'], [6, -1, 'Grid 2'], [3, -6, null], [30, 30, null]];
  for (const [x, y, name] of cases) assert.equal(pickFromAbove(x, y), name, `(${x}, ${y})`);
});

test('the chip and grid textures draw their lines, film and rim', () => {
  const doc = recordingDocument();
  const chipCanvas = chipTexture(doc).image;
  const moves = chipCanvas.ops.filter(([op]) => op === 'moveTo');
  assert.equal(moves.length, 26, '13 lines each way');
  assert.deepEqual(moves.slice(0, 2), [['moveTo', 0, 0], ['moveTo', 0, 0]]);
  assert.deepEqual(moves.at(-2), ['moveTo', 768, 0]);
  assert.ok(chipCanvas.ops.some((op) => op[0] === '=lineWidth' && op[1] === 2.56));

  const holey = gridTexture(layout().grids[0], doc).image.ops;
  const bare = gridTexture(layout('none').grids[0], doc).image.ops;
  const film = (ops) => ops.some((op) => op[0] === '=fillStyle' && op[1] === 'rgba(60, 64, 70, 0.55)');
  assert.equal(film(holey), true);
  assert.equal(film(bare), false, 'a grid without film shows only bars and rim');
  const bars = bare.filter(([op]) => op === 'fillRect');
  // Pitch 127 µm over a 3 mm disc: 1024/3e-3 × 1.27e-4 ≈ 43.35 px, one bar through the centre.
  const pitch = 0.0254 / 200 * (1024 / 0.003);
  assert.ok(bars.some(([, x, , w]) => near(x + w / 2, 512, 1e-9)), 'a bar runs through the centre');
  assert.equal(bars.length, 2 * Math.ceil((1024 - (512 % pitch)) / pitch));
  assert.ok(bare.some((op) => op[0] === 'arc' && op[3] === 512 - 15.36));
});

test('a chamber layout is remembered only once applied, and a late one is dropped', async () => {
  const { makeLayoutFollower } = await import('../../src/chamber.js');
  const { flush } = await import('./bridge.js');
  const calls = [];
  const applied = [];
  const follow = makeLayoutFollower(
    () => new Promise((resolve, reject) => { calls.push({ resolve, reject }); }),
    (layout) => applied.push(layout),
  );
  const a = { grid1: 'a' };
  const b = { grid1: 'b' };
  follow(a);
  follow(a);
  assert.equal(calls.length, 1, 'the samples on their way are not asked for again');
  await flush();
  calls[0].reject('layout failed');
  await flush();
  follow(a);
  await flush();
  assert.equal(calls.length, 2, 'a failed fetch is tried again with the next state');
  follow(b);
  await flush();
  assert.equal(calls.length, 3);
  calls[2].resolve('layout b');
  await flush();
  calls[1].resolve('layout a');
  await flush();
  assert.deepEqual(applied, ['layout b'], 'the overtaken reply is dropped');
  follow(b);
  await flush();
  assert.equal(calls.length, 3, 'applied samples are not fetched again');
  follow(a);
  await flush();
  assert.equal(calls.length, 4);
});

test('the same samples with their keys in another order are not fetched again', async () => {
  const { makeLayoutFollower } = await import('../../src/chamber.js');
  const { flush } = await import('./bridge.js');
  let calls = 0;
  const follow = makeLayoutFollower(() => { calls += 1; return Promise.resolve('layout'); }, () => {});
  follow({ grid1: { load: 'cells', mesh: 200, film: 'holey' }, grid2: { load: 'tissue', mesh: 300, film: 'none' } });
  await flush();
  follow({ grid2: { film: 'none', load: 'tissue', mesh: 300 }, grid1: { film: 'holey', load: 'cells', mesh: 200 } });
  await flush();
  assert.equal(calls, 1, 'a frame\'s sorted keys are the same samples');
  follow({ grid1: { film: 'holey', load: 'cells', mesh: 200 }, grid2: { film: 'none', load: 'tissue', mesh: 400 } });
  await flush();
  assert.equal(calls, 2, 'a real change is fetched');
});
