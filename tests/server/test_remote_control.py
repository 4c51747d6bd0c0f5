"""A Python gRPC client against one quorin-host: every method, the status codes and texts,
unknown paths, bytes that do not decode, large frames, the packed presets, and liveness
under many clients."""
import math
import struct
import subprocess
import threading
import unittest

import grpc

import quorin_pb2 as pb
import quorin_pb2_grpc as pb_grpc
from quorin_host import Host

SERVICE = "/quorin.v1.Microscope/"
BIG = 256 << 20


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def key(field, wire_type):
    return varint(field << 3 | wire_type)


def read_fields(data):
    """The top-level fields of encoded bytes as (number, wire type, value) in order."""
    fields, i = [], 0
    while i < len(data):
        k, n = 0, 0
        while True:
            b = data[i]
            i += 1
            k |= (b & 0x7F) << (7 * n)
            n += 1
            if b < 0x80:
                break
        number, wt = k >> 3, k & 7
        if wt == 0:
            v, n = 0, 0
            while True:
                b = data[i]
                i += 1
                v |= (b & 0x7F) << (7 * n)
                n += 1
                if b < 0x80:
                    break
        elif wt == 1:
            v = data[i:i + 8]
            i += 8
        elif wt == 2:
            length, n = 0, 0
            while True:
                b = data[i]
                i += 1
                length |= (b & 0x7F) << (7 * n)
                n += 1
                if b < 0x80:
                    break
            v = data[i:i + length]
            i += length
        else:
            raise ValueError("unexpected wire type %d" % wt)
        fields.append((number, wt, v))
    return fields


class RemoteControl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        # Runs even when the rest of the set-up fails.
        cls.addClassCleanup(cls.host.stop)
        assert cls.host.grpc, cls.host.ready
        cls.channel = grpc.insecure_channel(cls.host.grpc)
        cls.addClassCleanup(cls.channel.close)
        cls.big_channel = grpc.insecure_channel(
            cls.host.grpc, options=[("grpc.max_receive_message_length", BIG)])
        cls.addClassCleanup(cls.big_channel.close)
        cls.stub = pb_grpc.MicroscopeStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.big_channel.close()
        code = cls.host.stop()
        assert code == 0, (code, cls.host.stderr())

    def raw(self, path, body=b"", timeout=30, channel=None):
        call = (channel or self.channel).unary_unary(path)
        return call(body, timeout=timeout)

    def assertStatus(self, fn, code, details):
        with self.assertRaises(grpc.RpcError) as ctx:
            fn()
        self.assertEqual(ctx.exception.code(), code)
        self.assertEqual(ctx.exception.details() or "", details)

    # ---- every method once ----

    def test_every_method_answers(self):
        s = self.stub
        st = s.GetState(pb.GetStateRequest())
        self.assertEqual(st.electron.beam, pb.BEAM_ELECTRON)
        self.assertEqual(st.ion.beam, pb.BEAM_ION)
        self.assertEqual(st.machine.preset, "helios_hydra")
        self.assertTrue(st.HasField("samples") and st.samples.HasField("grid1"))

        st = s.MoveStage(pb.MoveStageRequest(x=0.001, y=-0.0005))
        self.assertAlmostEqual(st.stage_target.x, 0.001)
        self.assertAlmostEqual(st.stage_target.y, -0.0005)
        s.StopStage(pb.StopStageRequest())
        st = s.SetPretilt(pb.SetPretiltRequest(pretilt=0.1))
        self.assertAlmostEqual(st.specimen.pretilt, 0.1)
        st = s.SetBeam(pb.SetBeamRequest(beam=pb.BEAM_ELECTRON, brightness=0.45, contrast=0.55))
        self.assertAlmostEqual(st.electron.brightness, 0.45)
        self.assertAlmostEqual(st.electron.contrast, 0.55)
        wd = st.electron.sample_distance
        st = s.SetFocus(pb.SetFocusRequest(beam=pb.BEAM_ELECTRON, working_distance=wd))
        self.assertAlmostEqual(st.electron.working_distance, wd)
        st = s.LinkZ(pb.LinkZRequest())
        self.assertIn(st.link, (pb.LINK_STATE_ROUGH, pb.LINK_STATE_CORRECT))
        st = s.SetFieldWidth(pb.SetFieldWidthRequest(beam=pb.BEAM_ION, horizontal_field_width=5e-5))
        self.assertAlmostEqual(st.ion.horizontal_field_width, 5e-5)
        st = s.RunAutoFunction(pb.RunAutoFunctionRequest(
            beam=pb.BEAM_ELECTRON, function=pb.AUTO_FUNCTION_CONTRAST_BRIGHTNESS))
        self.assertEqual(st.electron.beam, pb.BEAM_ELECTRON)

        presets = s.GetPresets(pb.GetPresetsRequest(beam=pb.BEAM_ION))
        self.assertGreater(len(presets.currents), 0)
        self.assertGreater(len(presets.species), 0)

        st = s.StartPatterning(pb.StartPatterningRequest(patterns=[
            pb.Pattern(shape=pb.PATTERN_SHAPE_RECTANGLE, size=pb.Vec2(x=2e-6, y=1e-6), depth=1e-7,
                       application="si")], speed=10))
        self.assertTrue(st.HasField("patterning"))
        self.assertEqual(st.patterning.count, 1)
        self.assertIn("patterning", st.pending)
        st = s.StopPatterning(pb.StopPatterningRequest())
        self.assertFalse(st.HasField("patterning"))

        st = s.SetGas(pb.SetGasRequest(gas=pb.GAS_PT_DEP, heat=True))
        self.assertEqual(st.gis[0].heat, pb.HEAT_HEATING)
        st = s.FastForward(pb.FastForwardRequest(which=["gis_heating"]))
        self.assertEqual(st.gis[0].heat, pb.HEAT_WARM)
        st = s.SputterCoat(pb.SputterCoatRequest(seconds=10, current_ma=20))
        self.assertIn("platinum_sputter", [c.material for c in st.coatings])

        st = s.Needle(pb.NeedleRequest(action=pb.NEEDLE_ACTION_INSERT))
        st = s.FastForward(pb.FastForwardRequest())
        self.assertTrue(st.manipulator.status)
        z = st.manipulator.tip_z
        st = s.NeedleMove(pb.NeedleMoveRequest(z=1e-5, relative=True))
        st = s.FastForward(pb.FastForwardRequest(which=["needle"]))
        self.assertAlmostEqual(st.manipulator.tip_z, z + 1e-5, delta=1e-9)
        st = s.Needle(pb.NeedleRequest(action=pb.NEEDLE_ACTION_RETRACT))
        s.FastForward(pb.FastForwardRequest())

        st = s.SetSamples(pb.SetSamplesRequest(samples=pb.SpecimenConfig(
            grid1=pb.GridConfig(mesh=300, film=2, load=1), grid2=pb.GridConfig(mesh=400)), clear_edits=True))
        self.assertEqual(st.samples.grid1.mesh, 300)
        self.assertEqual(st.samples.grid1.film, 2)
        self.assertEqual(st.samples.grid2.mesh, 400)

        machine = pb.Machine(preset="tescan", column_angle=0.95, sem_wd=0.005, fib_wd=0.016,
                             ion_source="gallium", tilt_min=-0.5, tilt_max=1.2)
        st = s.SetMachine(pb.SetMachineRequest(machine=machine))
        self.assertEqual(st.machine, machine)
        self.assertEqual(st.ion.species, pb.SPECIES_GA)

        st = s.System(pb.SystemRequest(action=pb.SYSTEM_ACTION_HOME_STAGE))
        s.FastForward(pb.FastForwardRequest(which=["stage"]))
        st = s.GetState(pb.GetStateRequest())
        self.assertTrue(st.systems.homed)

        image = s.GrabImage(pb.GrabImageRequest(beam=pb.BEAM_ION, width=64, height=48))
        self.assertEqual((image.beam, image.width, image.height), (pb.BEAM_ION, 64, 48))
        self.assertEqual(len(image.pixels), 64 * 48)
        self.assertGreater(image.pixel_size, 0)
        self.assertTrue(image.HasField("state"))
        self.assertEqual(image.state.machine.preset, "tescan")

    # ---- status codes and texts ----

    def test_refusals_carry_their_codes_and_texts(self):
        s = self.stub
        IA, OOR, FP = grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.OUT_OF_RANGE, grpc.StatusCode.FAILED_PRECONDITION
        long_name = "é" * 150  # 300 bytes
        cases = [
            (lambda: s.SetBeam(pb.SetBeamRequest()), IA, "beam must be BEAM_ELECTRON or BEAM_ION"),
            (lambda: s.RunAutoFunction(pb.RunAutoFunctionRequest(beam=1, function=4)), IA, "unknown auto function"),
            (lambda: s.GetPresets(pb.GetPresetsRequest(beam=3)), IA, "beam must be BEAM_ELECTRON or BEAM_ION"),
            (lambda: s.SetSamples(pb.SetSamplesRequest()), IA, "samples required"),
            (lambda: s.SetSamples(pb.SetSamplesRequest(samples=pb.SpecimenConfig(grid1=pb.GridConfig(film=5)))),
             IA, "unknown film"),
            (lambda: s.SetMachine(pb.SetMachineRequest()), IA, "machine required"),
            (lambda: s.SetMachine(pb.SetMachineRequest(machine=pb.Machine(preset="Custom"))), IA,
             "unknown preset Custom"),
            (lambda: s.System(pb.SystemRequest()), IA, "action required"),
            (lambda: s.System(pb.SystemRequest(action=7)), IA, "unknown action"),
            (lambda: s.Needle(pb.NeedleRequest(action=9)), IA, "unknown needle action"),
            (lambda: s.SetGas(pb.SetGasRequest(gas=6)), IA, "gas required"),
            (lambda: s.FastForward(pb.FastForwardRequest(which=["stage", "Stage"])), IA, "unknown pending kind Stage"),
            (lambda: s.StartPatterning(pb.StartPatterningRequest(patterns=[pb.Pattern()])), IA,
             "unknown pattern shape"),
            (lambda: s.StartPatterning(pb.StartPatterningRequest(patterns=[pb.Pattern(shape=1, application="SI")])),
             IA, "unknown application file SI"),
            # Client text quoted in an error is cut at 200 bytes, at a character boundary.
            (lambda: s.StartPatterning(pb.StartPatterningRequest(patterns=[
                pb.Pattern(shape=1, application=long_name)])), IA, "unknown application file " + "é" * 100 + "…"),
            # Numbers that are not finite never reach the simulator.
            (lambda: s.SetPretilt(pb.SetPretiltRequest(pretilt=math.nan)), IA, "pretilt must be finite"),
            (lambda: s.MoveStage(pb.MoveStageRequest(x=math.inf)), IA, "x must be finite"),
            (lambda: s.SetBeam(pb.SetBeamRequest(beam=2, stigmator=pb.Vec2(y=-math.inf))), IA,
             "stigmator.y must be finite"),
            (lambda: s.StartPatterning(pb.StartPatterningRequest(
                patterns=[pb.Pattern(shape=1, depth=1e-7), pb.Pattern(shape=1, depth=math.nan)])), IA,
             "patterns[1].depth must be finite"),
            (lambda: s.GrabImage(pb.GrabImageRequest(beam=1, dwell_time=math.inf)), IA, "dwell_time must be finite"),
            # The simulator's own refusals.
            (lambda: s.GrabImage(pb.GrabImageRequest(beam=1, frames=65)), OOR,
             "frames = 65 超出允许范围 [1, 64]（SI 单位）"),
            (lambda: s.GrabImage(pb.GrabImageRequest(beam=2, width=8193, height=20000)), OOR,
             "width = 8193 超出允许范围 [16, 8192]（SI 单位）"),
            (lambda: s.MoveStage(pb.MoveStageRequest(x=0.1)), OOR, "x = 0.1 超出允许范围 [-0.055, 0.055]（SI 单位）"),
            (lambda: s.SputterCoat(pb.SputterCoatRequest()), OOR, "seconds = 0 超出允许范围 [1, 600]（SI 单位）"),
            (lambda: s.Needle(pb.NeedleRequest(action=pb.NEEDLE_ACTION_PLACE_DOWN)), FP, "针上没有带着块"),
        ]
        for i, (fn, code, details) in enumerate(cases):
            with self.subTest(i=i, details=details):
                self.assertStatus(fn, code, details)

    def test_grab_defaults(self):
        presets = self.stub.GetPresets(pb.GetPresetsRequest(beam=pb.BEAM_ELECTRON))
        w, h = presets.widths[0], presets.heights[0]
        st = self.stub.SetBeam(pb.SetBeamRequest(beam=pb.BEAM_ELECTRON, resolution_width=w, resolution_height=h))
        self.assertEqual((st.electron.resolution_width, st.electron.resolution_height), (w, h))
        # 0 in either size: the beam's own scan size for both; a dwell time of -1: the beam's own.
        image = self.stub.GrabImage(pb.GrabImageRequest(beam=pb.BEAM_ELECTRON, width=0, height=300, dwell_time=-1))
        self.assertEqual((image.width, image.height), (w, h))
        self.assertEqual(len(image.pixels), w * h)

    # ---- paths, framing and bytes ----

    def test_unknown_paths_answer_unimplemented_without_a_message(self):
        for path in [SERVICE + "getstate", SERVICE + "GetState/", SERVICE, SERVICE + "Nope",
                     "/quorin.v1.microscope/GetState", "/grpc.health.v1.Health/Check"]:
            with self.subTest(path=path):
                self.assertStatus(lambda: self.raw(path), grpc.StatusCode.UNIMPLEMENTED, "")
        # A query part is dropped before routing.
        reply = self.raw(SERVICE + "GetState?a=1")
        self.assertTrue(pb.MicroscopeState.FromString(reply).HasField("stage"))

    def test_unknown_path_on_the_wire(self):
        # The server answers without reading the request and may reset the stream after its
        # answer: curl then ends with 92 (stream not closed cleanly) after printing it.
        run = subprocess.run(
            ["curl", "-s", "-i", "--http2-prior-knowledge", "-X", "POST", "-H", "content-type: application/grpc",
             "-H", "te: trailers", "--data-binary", "", "http://%s%sgetstate" % (self.host.grpc, SERVICE)],
            capture_output=True, timeout=30)
        self.assertIn(run.returncode, (0, 92), run.stderr)
        out = run.stdout.decode()
        head, _, body = out.partition("\r\n\r\n")
        lines = [l.lower() for l in head.split("\r\n")]
        self.assertEqual(lines[0].strip(), "http/2 200")
        self.assertIn("content-type: application/grpc", lines)
        self.assertIn("grpc-status: 12", lines)
        self.assertFalse([l for l in lines if l.startswith("grpc-message")], lines)
        self.assertEqual(body, "")

    def test_bytes_that_do_not_decode(self):
        prefix = "failed to decode Protobuf message: "
        cases = [
            ("SetPretilt", key(1, 0) + varint(5),
             "SetPretiltRequest.pretilt: invalid wire type: Varint (expected SixtyFourBit)"),
            ("GetState", key(0, 0) + varint(1), "invalid tag value: 0"),
            ("FastForward", key(1, 2) + varint(1) + b"\xff",
             "FastForwardRequest.which: invalid string value: data is not UTF-8 encoded"),
            ("StartPatterning",
             key(1, 2) + varint(16) + key(2, 2) + varint(14) + key(1, 1) + struct.pack("<d", 1) + key(2, 1) + b"\0" * 4,
             "Vec2.y: Pattern.centre: StartPatterningRequest.patterns: buffer underflow"),
            ("GetState", key(99, 3) * 101 + key(99, 4) * 101, "recursion limit reached"),
        ]
        for method, body, text in cases:
            with self.subTest(method=method, text=text):
                self.assertStatus(lambda: self.raw(SERVICE + method, body), grpc.StatusCode.INTERNAL, prefix + text)
        # Unknown fields are skipped; an empty body is the all-default request.
        st = pb.MicroscopeState.FromString(self.raw(SERVICE + "GetState", key(99, 5) + b"abcd" + key(7, 0) + b"\x01"))
        self.assertTrue(st.HasField("stage"))
        self.assertStatus(lambda: self.raw(SERVICE + "SetBeam", b""), grpc.StatusCode.INVALID_ARGUMENT,
                          "beam must be BEAM_ELECTRON or BEAM_ION")

    def test_requests_above_4_mib_are_refused(self):
        body = key(99, 2) + varint(5 << 20) + b"\0" * (5 << 20)
        with self.assertRaises(grpc.RpcError) as ctx:
            self.raw(SERVICE + "GetState", body)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assertTrue(self.stub.GetState(pb.GetStateRequest()).HasField("stage"))

    def test_a_call_without_a_request_message(self):
        call = self.channel.stream_unary(SERVICE + "GetState")
        self.assertStatus(lambda: call(iter([]), timeout=30), grpc.StatusCode.INTERNAL, "Missing request message.")

    def test_compressed_requests_are_refused(self):
        with self.assertRaises(grpc.RpcError) as ctx:
            self.stub.GetState(pb.GetStateRequest(), compression=grpc.Compression.Gzip, timeout=30)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_metadata_changes_nothing_and_none_comes_back(self):
        plain = self.stub.GetState(pb.GetStateRequest())
        reply, call = self.stub.GetState.with_call(
            pb.GetStateRequest(), metadata=[("authorization", "Bearer nothing"), ("x-custom", "1")])
        self.assertEqual(reply.machine, plain.machine)
        for k, _ in list(call.initial_metadata()) + list(call.trailing_metadata()):
            self.assertTrue(k.startswith("grpc-"), k)

    # ---- replies ----

    def test_large_frame_needs_a_raised_receive_limit(self):
        # A blanked beam renders no signal, so a frame above gRPC's 4 MiB default costs little.
        self.stub.SetBeam(pb.SetBeamRequest(beam=pb.BEAM_ION, blanked=True))
        try:
            request = pb.GrabImageRequest(beam=pb.BEAM_ION, width=2100, height=2100).SerializeToString()
            with self.assertRaises(grpc.RpcError) as ctx:
                self.raw(SERVICE + "GrabImage", request, timeout=300)
            self.assertEqual(ctx.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
            image = pb.Image.FromString(self.raw(SERVICE + "GrabImage", request, timeout=300, channel=self.big_channel))
            self.assertEqual((image.width, image.height, len(image.pixels)), (2100, 2100, 2100 * 2100))
            self.assertTrue(image.state.HasField("stage"))
        finally:
            self.stub.SetBeam(pb.SetBeamRequest(beam=pb.BEAM_ION, blanked=False))

    def test_presets_are_packed(self):
        for beam in (pb.BEAM_ELECTRON, pb.BEAM_ION):
            with self.subTest(beam=beam):
                raw = self.raw(SERVICE + "GetPresets", pb.GetPresetsRequest(beam=beam).SerializeToString())
                fields = read_fields(raw)
                numbers = [f for f, _, _ in fields]
                for f in range(1, 7):
                    self.assertLessEqual(numbers.count(f), 1, f)  # one run per packed list
                for f, wt, v in fields:
                    self.assertEqual(wt, 2)
                presets = pb.Presets.FromString(raw)
                self.assertEqual(len(presets.widths), len(presets.heights))
                self.assertGreater(len(presets.voltages), 0)
                self.assertGreater(len(presets.detectors), 0)
                if beam == pb.BEAM_ELECTRON:
                    self.assertNotIn(6, numbers)
                else:
                    self.assertIn(6, numbers)

    # ---- many clients ----

    def test_two_clients_at_once_both_get_their_state(self):
        results = {}

        def move(name, x):
            stub = pb_grpc.MicroscopeStub(grpc.insecure_channel(self.host.grpc))
            results[name] = stub.MoveStage(pb.MoveStageRequest(x=x), timeout=60)

        threads = [threading.Thread(target=move, args=(n, x)) for n, x in (("a", 0.002), ("b", 0.003))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertAlmostEqual(results["a"].stage_target.x, 0.002)
        self.assertAlmostEqual(results["b"].stage_target.x, 0.003)
        final = self.stub.GetState(pb.GetStateRequest()).stage_target.x
        self.assertIn(round(final, 6), (0.002, 0.003))

    def test_server_stays_live_under_heavy_calls(self):
        done = []
        errors = []
        channel = grpc.insecure_channel(self.host.grpc)

        def heavy(i):
            stub = pb_grpc.MicroscopeStub(channel)
            try:
                if i % 8 == 0:
                    stub.RunAutoFunction(pb.RunAutoFunctionRequest(beam=1, function=3), timeout=600)
                else:
                    stub.GrabImage(pb.GrabImageRequest(beam=1 + i % 2, width=64, height=64), timeout=600)
                done.append(i)
            except grpc.RpcError as e:
                errors.append(e)

        # 32 clients, each with one call that renders; they queue for the image lane.
        workers = [threading.Thread(target=heavy, args=(i,)) for i in range(32)]
        for w in workers:
            w.start()
        try:
            for _ in range(3):
                # Answered by the frame itself, without waiting for the pool.
                self.assertStatus(lambda: self.raw(SERVICE + "Nope", timeout=5), grpc.StatusCode.UNIMPLEMENTED, "")
                self.assertStatus(lambda: self.raw(SERVICE + "SetPretilt", key(1, 0) + b"\x01", timeout=5),
                                  grpc.StatusCode.INTERNAL,
                                  "failed to decode Protobuf message: SetPretiltRequest.pretilt: "
                                  "invalid wire type: Varint (expected SixtyFourBit)")
                self.assertStatus(lambda: self.stub.SetBeam(pb.SetBeamRequest(), timeout=5),
                                  grpc.StatusCode.INVALID_ARGUMENT, "beam must be BEAM_ELECTRON or BEAM_ION")
        finally:
            for w in workers:
                w.join()
            channel.close()
        self.assertEqual(errors, [])
        self.assertEqual(len(done), 32)


if __name__ == "__main__":
    unittest.main(verbosity=2)
