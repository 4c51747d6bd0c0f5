// A MicroscopeState shaped like the simulator's default, with only the fields the page reads.
export function beamState(beam) {
  const ion = beam === 'ion';
  return {
    beam,
    voltage: ion ? 30000 : 5000,
    current: ion ? 1e-10 : 5e-11,
    working_distance: ion ? 0.0165 : 0.004,
    horizontal_field_width: 2e-4,
    stigmator: [0, 0],
    beam_shift: [0, 0],
    scan_rotation: 0,
    on: true,
    blanked: false,
    dwell_time: 1e-7,
    line_integration: 1,
    resolution: [1536, 1024],
    brightness: 0.35,
    contrast: 0.5,
    species: ion ? 'xe' : null,
    detector: ion ? 'ice' : 'etd',
    mode: 'se',
    active: true,
    switching: false,
  };
}

export function state(changes = {}) {
  const s = {
    stage: { x: 0, y: 0, z: 0.004, tilt: 0, rotation: 0 },
    stage_target: { x: 0, y: 0, z: 0.004, tilt: 0, rotation: 0 },
    moving: false,
    electron: beamState('electron'),
    ion: beamState('ion'),
    patterning: null,
    gis: ['pt_dep', 'c_dep', 'w_dep', 'ins_dep', 'enh_etch'].map((gas) => ({ gas, inserted: false, open: false })),
    manipulator: { status: 'retracted', carrying: false, touch: false },
    touch: null,
    machine: { preset: 'helios_hydra', column_angle: (52 * Math.PI) / 180, ion_source: 'plasma', tilt_range: [-0.17453292519943295, 1.0471975511965976] },
    systems: { vacuum: 'pumped', sleeping: false, stage_temperature: 22, devitrified: false, dewar_level: 0.8, homed: true },
    pending: [],
  };
  return Object.assign(s, changes);
}
