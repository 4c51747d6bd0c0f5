// The three-dimensional chamber: the two columns with their beams and scanned fields, the stage
// with the holder and its samples, the GIS nozzle, the needle, the cryo shield and the chamber
// wall. It follows every state put into the store, draws only on demand, picks holder places on a
// click and drives the stage so that a double-clicked place comes under the beams.
//
// The model works in millimetres with its origin at the coincidence point of the beams, z up.

import {
  BoxGeometry, BufferAttribute, BufferGeometry, CanvasTexture, CircleGeometry, Color, CylinderGeometry,
  DirectionalLight, DoubleSide, Group, HemisphereLight, Line, LineBasicMaterial, LineLoop, Mesh,
  MeshBasicMaterial, MeshStandardMaterial, PerspectiveCamera, Quaternion, Raycaster, RingGeometry, Scene,
  SphereGeometry, SRGBColorSpace, Vector2, Vector3, WebGLRenderer,
} from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import {
  applyOp, canonicalText, errorText, fetchChamberLayout, subscribeState,
} from './client.js';
import { degree, fixed } from './format.js';
import { latestRequest } from './senders.js';

const MM = 1e3;
export const SEM_COLOUR = 0x4bd8ed;
export const FIB_COLOUR = 0xf5b84b;
const WALL_PUMPED = 0x3d6a85;
const WALL_VENTED = 0xa05040;
const HIGHLIGHT = 0x2c6fa8;
const OVERVIEW_CAMERA = [95, -110, 70];
const OVERVIEW_TARGET = [0, 0, -4];
const SAMPLE_CAMERA_OFFSET = [4, -6, 4];
const CLICK_SLOP_PX = 4;
const Y_AXIS = new Vector3(0, 1, 0);

// Until the first layout arrives the nozzle and the needle come in along these directions.
const START_GIS_AXIS = new Vector3(-0.55, 0.55, 0.62).normalize();
const START_NEEDLE_AXIS = new Vector3(0.68, 0.45, 0.58).normalize();

/** The machine label's tooltip: column angle, working distances at the coincidence point, source. */
export function machineText(machine) {
  const source = machine.ion_source === 'gallium' ? 'Ga 离子源' : '等离子源';
  return `两镜筒夹角 ${fixed(machine.column_angle / degree, 1)}° · 共心点 SEM WD ${fixed(machine.sem_wd * MM, 1)} mm`
    + ` / FIB WD ${fixed(machine.fib_wd * MM, 1)} mm · ${source}`;
}

/** The cryo shield's colour [r, g, b] (working colour space) at shield temperature t (°C). */
export function shieldColour(t) {
  const k = Math.min(1, Math.max(0, (22 - t) / 210));
  return [0.6 - 0.2 * k, 0.6 + 0.15 * k, 0.65 + 0.3 * k];
}

/**
 * The absolute stage x and y (metres) that bring a holder place with centre [cx, cy] (metres,
 * holder frame) under the SEM, turned by the pretilt τ and the stage rotation ρ.
 */
export function moveTarget([cx, cy], rotation, pretilt) {
  const c = cy * Math.cos(pretilt);
  return {
    x: -(cx * Math.cos(rotation) - c * Math.sin(rotation)),
    y: -(cx * Math.sin(rotation) + c * Math.cos(rotation)),
  };
}

/** The four corners of a scanned field of width w and aspect (width/height) in the plane of u, v. */
export function outlineCorners(u, v, w, aspect) {
  const h = w / 2;
  const k = h / aspect;
  return [[-h, -k], [h, -k], [h, k], [-h, k]].map(([a, b]) => [
    u[0] * a + v[0] * b, u[1] * a + v[1] * b, u[2] * a + v[2] * b,
  ]);
}

/** Distance (mm) from the origin of the nozzle's near end: the served tip when inserted, else 15. */
export function nozzleDistance(gisTip, inserted) {
  const d = gisTip ? Math.hypot(gisTip.x, gisTip.y, gisTip.z) * MM : 0.25;
  return inserted ? d : 15;
}

function standard(color, { roughness = 0.5, metalness = 0.4, ...rest } = {}) {
  return new MeshStandardMaterial({ color, roughness, metalness, ...rest });
}

/** A cylinder whose own axis runs along z (top at +z). */
function verticalCylinder(radius, height, segments, material) {
  const geometry = new CylinderGeometry(radius, radius, height, segments);
  geometry.rotateX(Math.PI / 2);
  return new Mesh(geometry, material);
}

/** Turns a mesh whose own axis is +y onto the unit direction `axis`. */
function alignY(object, axis) {
  object.quaternion.copy(new Quaternion().setFromUnitVectors(Y_AXIS, axis));
}

/** One column: the cone with its narrow end at `distance` mm along the reversed beam, and the beam line. */
export function columnCone(direction, distance, colour) {
  const group = new Group();
  const r = direction.clone().negate().normalize();
  const cone = new Mesh(
    new CylinderGeometry(7, 2.2, 26, 32),
    standard(colour, { transparent: true, opacity: 0.35, roughness: 0.6, metalness: 0 }),
  );
  alignY(cone, r);
  cone.position.copy(r.clone().multiplyScalar(distance + 13));
  const line = new Line(
    new BufferGeometry().setFromPoints([r.clone().multiplyScalar(distance), new Vector3(0, 0, 0)]),
    new LineBasicMaterial({ color: colour }),
  );
  group.add(cone, line);
  return group;
}

/** A closed outline of a scanned field, always drawn on top; update(width, aspect) sets its corners. */
export function scanFieldOutline(u, v, colour) {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(new Float32Array(12), 3));
  const loop = new LineLoop(geometry, new LineBasicMaterial({ color: colour, depthTest: false }));
  loop.renderOrder = 10;
  loop.update = (width, aspect) => {
    const position = geometry.getAttribute('position');
    outlineCorners(u, v, width, aspect).forEach((p, i) => position.setXYZ(i, p[0], p[1], p[2]));
    position.needsUpdate = true;
    geometry.computeBoundingSphere();
  };
  return loop;
}

/** The test chip's top: a 3 mm square with a 0.25 mm grid and a centre cross, 256 px per mm. */
export function chipTexture(doc = document) {
  const canvas = doc.createElement('canvas');
  canvas.width = canvas.height = 768;
  const g = canvas.getContext('2d');
  g.fillStyle = '#5d6b7a';
  g.fillRect(0, 0, 768, 768);
  g.strokeStyle = '#8ea0b3';
  g.lineWidth = Math.max(1, 0.01 * 256);
  g.beginPath();
  for (let l = -1.5; l <= 1.5001; l += 0.25) {
    const px = (l + 1.5) * 256;
    g.moveTo(px, 0);
    g.lineTo(px, 768);
    g.moveTo(0, px);
    g.lineTo(768, px);
  }
  g.stroke();
  g.fillStyle = '#e5c66b';
  const length = 2 * 0.06 * 256;
  const width = Math.max(1.5, 0.006 * 256);
  g.fillRect(384 - length / 2, 384 - width / 2, length, width);
  g.fillRect(384 - width / 2, 384 - length / 2, width, length);
  const texture = new CanvasTexture(canvas);
  texture.colorSpace = SRGBColorSpace;
  texture.anisotropy = 8;
  return texture;
}

/** A TEM grid seen from above: film (unless none), copper bars at the mesh pitch and a rim. */
export function gridTexture(grid, doc = document) {
  const canvas = doc.createElement('canvas');
  canvas.width = canvas.height = 1024;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, 1024, 1024);
  const s = 1024 / (2 * grid.radius);
  if (grid.config?.film !== 'none') {
    g.fillStyle = 'rgba(60, 64, 70, 0.55)';
    g.fillRect(0, 0, 1024, 1024);
  }
  g.fillStyle = '#c08a4a';
  const p = grid.bar_pitch * s;
  const b = Math.max(1, grid.bar_width * s);
  if (p > 0) {
    for (let l = 512 % p; l < 1024; l += p) {
      g.fillRect(l - b / 2, 0, b, 1024);
      g.fillRect(0, l - b / 2, 1024, b);
    }
  }
  g.strokeStyle = '#c08a4a';
  g.lineWidth = 1024 * 0.03;
  g.beginPath();
  g.arc(512, 512, 512 - 15.36, 0, 2 * Math.PI);
  g.stroke();
  const texture = new CanvasTexture(canvas);
  texture.colorSpace = SRGBColorSpace;
  return texture;
}

/** The holder's objects from a served layout, in drawing order; pickable ones carry a place. */
export function holderObjects(holder, doc = document) {
  const objects = [];
  const plateTop = holder.plate_top * MM;
  const plateHeight = (holder.plate_top - holder.pocket_bottom) * MM + 0.6;
  const plate = verticalCylinder(holder.plate_radius * MM, plateHeight, 64, standard(0x9aa7b5));
  plate.position.z = plateTop - plateHeight / 2;
  objects.push(plate);

  const chipSide = 2 * holder.chip_half * MM;
  const side = () => standard(0x4a5563);
  const top = standard(0xffffff, { map: chipTexture(doc), roughness: 0.35, metalness: 0.2 });
  // Box faces: +x, −x, +y, −y, +z (top), −z.
  const chip = new Mesh(new BoxGeometry(chipSide, chipSide, -plateTop), [side(), side(), side(), side(), top, side()]);
  chip.position.set(holder.chip_centre[0] * MM, holder.chip_centre[1] * MM, plateTop / 2);
  chip.userData.place = { name: '测试芯片', centre: holder.chip_centre };
  objects.push(chip);

  const target = new Mesh(
    new BoxGeometry(2 * holder.pt_target_half[0] * MM, 2 * holder.pt_target_half[1] * MM, -plateTop),
    standard(0xc9ccd4),
  );
  target.position.set(holder.pt_target_centre[0] * MM, holder.pt_target_centre[1] * MM, plateTop / 2);
  target.userData.place = { name: 'Pt 靶', centre: holder.pt_target_centre };
  objects.push(target);

  holder.grids.forEach((grid, k) => {
    const group = new Group();
    group.position.set(grid.centre[0] * MM, grid.centre[1] * MM, 0);
    const pocket = new Mesh(new CircleGeometry(grid.clip_outer * MM, 48), new MeshBasicMaterial({ color: 0x1a222c }));
    pocket.position.z = plateTop + 0.01;
    const disc = new Mesh(
      new CircleGeometry(grid.radius * MM, 64),
      standard(0xffffff, { map: gridTexture(grid, doc), transparent: true, metalness: 0.5, roughness: 0.4, side: DoubleSide }),
    );
    const ring = new Mesh(
      new RingGeometry(grid.clip_inner * MM, grid.clip_outer * MM, 48),
      standard(0xb0b6c0, { metalness: 0.7, roughness: 0.3, side: DoubleSide }),
    );
    ring.position.z = grid.clip_top * MM;
    group.add(pocket, disc, ring);
    if (grid.tissue) {
      const [[tx, ty, tz], [hx, hy, hz]] = grid.tissue;
      const block = new Mesh(new SphereGeometry(1, 32, 16), standard(0xc98a8a, { roughness: 0.8, metalness: 0 }));
      block.scale.set(hx * MM, hy * MM, hz * MM);
      block.position.set(tx * MM, ty * MM, tz * MM);
      group.add(block);
    }
    group.userData.place = { name: `Grid ${k + 1}`, centre: grid.centre, ring };
    objects.push(group);
  });
  return objects;
}

/** Releases the geometries, materials and textures under `root`. */
function release(root) {
  root.traverse((object) => {
    object.geometry?.dispose();
    const materials = Array.isArray(object.material) ? object.material : [object.material];
    for (const material of materials) {
      if (!material) continue;
      material.map?.dispose();
      material.dispose();
    }
  });
}

function setEmissive(object, hex) {
  if (!object) return;
  const materials = Array.isArray(object.material) ? object.material : [object.material];
  for (const material of materials) material?.emissive?.setHex(hex);
}

/** The first place met walking up from a hit object, stopping before `root`. */
export function placeOf(object, root) {
  for (let o = object; o && o !== root; o = o.parent) {
    if (o.userData?.place) return o;
  }
  return null;
}

/**
 * Returns follow(samples): fetches the chamber layout when the samples differ from those of the
 * layout last applied and hands it to apply(layout). The samples are remembered only once their
 * layout has been applied, so a failed fetch is tried again with the next state; a reply that a
 * newer fetch has overtaken is dropped; the samples of the fetch on its way are not asked again.
 */
export function makeLayoutFollower(fetchLayout, apply) {
  let appliedText = '';
  let fetchingText = null;
  const ask = latestRequest();
  return function follow(samples) {
    const text = canonicalText(samples);
    if (text === appliedText || text === fetchingText) return;
    const current = ask();
    fetchingText = text;
    Promise.resolve(fetchLayout()).then(
      (layout) => {
        if (!current()) return;
        fetchingText = null;
        appliedText = text;
        apply(layout);
      },
      () => {
        if (current()) fetchingText = null;
      },
    );
  };
}

/**
 * Builds the chamber view in `element` (the chamber pane's view). `semAspect` and `fibAspect`
 * return the beam views' width/height when called. Returns {setMode}.
 */
export function ChamberView(element, { semAspect = () => 1, fibAspect = () => 1 } = {}) {
  const doc = element.ownerDocument;
  const label = doc.createElement('div');
  label.className = 'chamber-label';
  label.dataset.chamberLabel = '';
  label.textContent = 'ⓘ 机器';
  const pick = doc.createElement('div');
  pick.className = 'chamber-pick';
  pick.hidden = true;

  let renderer;
  try {
    renderer = new WebGLRenderer({ antialias: true });
  } catch (error) {
    // Without WebGL the pane says why and the rest of the page carries on.
    element.append(label, pick);
    pick.textContent = `三维视图不可用：${errorText(error)}`;
    pick.hidden = false;
    return { setMode() {} };
  }
  renderer.setPixelRatio(Math.min(globalThis.devicePixelRatio || 1, 2));
  const canvas = renderer.domElement;
  element.prepend(canvas);
  element.append(label, pick);

  const scene = new Scene();
  scene.background = new Color(0x070d14);
  scene.add(new HemisphereLight(0xcfe3ff, 0x1a2230, 1.6));
  const sun = new DirectionalLight(0xffffff, 1.6);
  sun.position.set(40, -30, 80);
  scene.add(sun);

  const wallMaterial = new MeshBasicMaterial({ color: WALL_PUMPED, wireframe: true, transparent: true, opacity: 0.12 });
  const wall = new Mesh(new CylinderGeometry(55, 55, 80, 48, 1, true), wallMaterial);
  wall.rotation.x = Math.PI / 2;
  wall.position.z = 5;
  const marker = new Mesh(new SphereGeometry(0.08, 16, 8), new MeshBasicMaterial({ color: 0xffffff }));
  const columns = new Group();
  const shieldMaterial = standard(0x8fb8d8, { transparent: true, opacity: 0.45, side: DoubleSide, metalness: 0.6, roughness: 0.3 });
  const shield = new Mesh(new RingGeometry(2, 9, 48), shieldMaterial);
  shield.position.z = 2.2;
  shield.visible = false;
  const nozzle = new Mesh(new CylinderGeometry(0.15, 0.15, 30, 16), standard(0xb4e06b, { metalness: 0.6, roughness: 0.3 }));
  const needle = new Mesh(new CylinderGeometry(0.12, 0.02, 25, 16), standard(0xd0d6de, { metalness: 0.8, roughness: 0.25 }));

  const tiltGroup = new Group();
  const translationGroup = new Group();
  const rotationGroup = new Group();
  const pretiltGroup = new Group();
  const holderGroup = new Group();
  const base = verticalCylinder(32, 6, 64, standard(0x3b4756));
  base.position.z = -6.5 - 3;
  const table = verticalCylinder(16, 2, 64, standard(0x56657a));
  table.position.z = -4.4 - 1;
  const rotationMarker = new Mesh(new BoxGeometry(3, 1.2, 0.3), new MeshBasicMaterial({ color: SEM_COLOUR }));
  rotationMarker.position.set(14, 0, -4.25);
  tiltGroup.add(translationGroup);
  translationGroup.add(base, rotationGroup);
  rotationGroup.add(table, rotationMarker, pretiltGroup);
  pretiltGroup.add(holderGroup);
  scene.add(wall, marker, columns, shield, nozzle, needle, tiltGroup);

  const camera = new PerspectiveCamera(40, 1, 0.01, 2000);
  camera.up.set(0, 0, 1);
  camera.position.set(...OVERVIEW_CAMERA);
  const controls = new OrbitControls(camera, canvas);
  controls.target.set(...OVERVIEW_TARGET);
  controls.update();

  const view = {
    machineText: '',
    selected: null,
    mode: 'overview',
    lastHolder: new Vector3(0, 0, 0),
    press: null,
    gisAxis: START_GIS_AXIS.clone(),
    gisTip: null,
    needleAxis: START_NEEDLE_AXIS.clone(),
    rotation: 0,
    pretilt: 0,
    outlines: null,
  };

  function draw() {
    const width = element.clientWidth;
    const height = element.clientHeight;
    if (width === 0 || height === 0) return;
    renderer.setSize(width, height, false);
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
    renderer.render(scene, camera);
  }

  function rebuildColumns(machine) {
    for (const child of [...columns.children]) {
      columns.remove(child);
      release(child);
    }
    const a = machine.column_angle;
    const semDirection = new Vector3(0, 0, -1);
    const fibDirection = new Vector3(0, Math.sin(a), -Math.cos(a));
    columns.add(columnCone(semDirection, machine.sem_wd * MM, SEM_COLOUR));
    columns.add(columnCone(fibDirection, machine.fib_wd * MM, FIB_COLOUR));
    const sem = scanFieldOutline([1, 0, 0], [0, 1, 0], SEM_COLOUR);
    const fib = scanFieldOutline([1, 0, 0], [0, Math.cos(a), Math.sin(a)], FIB_COLOUR);
    columns.add(sem, fib);
    view.outlines = { sem, fib };
    label.title = machineText(machine);
  }

  function orientNozzleAndNeedle() {
    alignY(nozzle, view.gisAxis);
    alignY(needle, view.needleAxis);
  }

  function holderFollow() {
    tiltGroup.updateMatrixWorld(true);
    const p = pretiltGroup.getWorldPosition(new Vector3());
    if (view.mode === 'sample') {
      camera.position.add(p.clone().sub(view.lastHolder));
      controls.target.copy(p);
    }
    view.lastHolder.copy(p);
  }

  function select(object) {
    if (view.selected) setEmissive(view.selected.userData.place.ring ?? view.selected, 0x000000);
    view.selected = object;
    if (object) {
      setEmissive(object.userData.place.ring ?? object, HIGHLIGHT);
      pick.textContent = `已选 ${object.userData.place.name} · 双击移过去`;
      pick.hidden = false;
    } else {
      pick.textContent = '';
      pick.hidden = true;
    }
    draw();
  }

  function applyLayout(layout) {
    for (const child of [...holderGroup.children]) {
      holderGroup.remove(child);
      release(child);
    }
    for (const object of holderObjects(layout.holder, doc)) holderGroup.add(object);
    select(null);
    const v = (o) => new Vector3(o.x, o.y, o.z);
    view.gisAxis = v(layout.gis_axis);
    view.gisTip = layout.gis_tip;
    view.needleAxis = v(layout.needle_axis);
    orientNozzleAndNeedle();
    draw();
  }

  function applyState(s) {
    const machineJson = canonicalText(s.machine);
    if (machineJson !== view.machineText) {
      view.machineText = machineJson;
      rebuildColumns(s.machine);
    }
    const pose = s.specimen;
    tiltGroup.rotation.x = pose.tilt;
    translationGroup.position.set(pose.x * MM, pose.y * MM, pose.z * MM);
    rotationGroup.rotation.z = pose.rotation;
    pretiltGroup.rotation.x = pose.pretilt;
    view.rotation = pose.rotation;
    view.pretilt = pose.pretilt;

    followHolder(s.samples);

    shield.visible = Boolean(s.systems.shield_in);
    shieldMaterial.color.setRGB(...shieldColour(s.systems.shield_temperature));
    wallMaterial.color.setHex(s.systems.vacuum === 'pumped' ? WALL_PUMPED : WALL_VENTED);

    view.outlines.sem.update(s.electron.horizontal_field_width * MM, semAspect());
    view.outlines.fib.update(s.ion.horizontal_field_width * MM, fibAspect());

    const inserted = s.gis.some((port) => port.inserted);
    nozzle.position.copy(view.gisAxis.clone().multiplyScalar(nozzleDistance(view.gisTip, inserted) + 15));
    const [tx, ty, tz] = s.manipulator.tip;
    needle.position.set(tx * MM, ty * MM, tz * MM).add(view.needleAxis.clone().multiplyScalar(12.5));

    holderFollow();
    controls.update();
    draw();
  }

  const followHolder = makeLayoutFollower(fetchChamberLayout, applyLayout);

  const raycaster = new Raycaster();
  function pickAt(event) {
    const rect = canvas.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) return null;
    const ndc = new Vector2(
      ((event.clientX - rect.left) / rect.width) * 2 - 1,
      -((event.clientY - rect.top) / rect.height) * 2 + 1,
    );
    tiltGroup.updateMatrixWorld(true);
    raycaster.setFromCamera(ndc, camera);
    for (const hit of raycaster.intersectObject(holderGroup, true)) {
      const found = placeOf(hit.object, holderGroup);
      if (found) return found;
    }
    return null;
  }

  canvas.addEventListener('pointerdown', (e) => {
    view.press = [e.clientX, e.clientY];
  });
  canvas.addEventListener('click', (e) => {
    if (view.press === null) return;
    if (Math.hypot(e.clientX - view.press[0], e.clientY - view.press[1]) > CLICK_SLOP_PX) return;
    select(pickAt(e));
  });
  canvas.addEventListener('dblclick', async (e) => {
    const found = pickAt(e);
    if (!found) return;
    select(found);
    const { name, centre } = found.userData.place;
    const target = moveTarget(centre, view.rotation, view.pretilt);
    try {
      await applyOp({ op: 'move_stage', x: target.x, y: target.y });
      pick.textContent = `正在移到 ${name}`;
    } catch (error) {
      pick.textContent = errorText(error);
    }
    pick.hidden = false;
  });

  controls.addEventListener('change', draw);
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => draw()).observe(element);

  orientNozzleAndNeedle();
  nozzle.position.copy(view.gisAxis.clone().multiplyScalar(30));
  needle.position.copy(view.needleAxis.clone().multiplyScalar(12.5));
  subscribeState(applyState);

  function setMode(mode) {
    view.mode = mode;
    holderFollow();
    if (mode === 'overview') {
      camera.position.set(...OVERVIEW_CAMERA);
      controls.target.set(...OVERVIEW_TARGET);
    } else {
      controls.target.copy(view.lastHolder);
      camera.position.copy(view.lastHolder).add(new Vector3(...SAMPLE_CAMERA_OFFSET));
    }
    controls.update();
    draw();
  }

  draw();
  return { setMode };
}
