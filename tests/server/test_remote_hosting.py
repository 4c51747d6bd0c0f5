"""How a process hosts the remote-control server, seen from outside: quorin-host's ready line,
the status text, the standard-error line when serving ends, and the addresses it must not
serve. Each case is its own host process."""
import os
import signal
import unittest

import grpc

import quorin_pb2 as pb
import quorin_pb2_grpc as pb_grpc
from quorin_host import Host

STOPPED = "gRPC server on {} stopped: {}\n"
INVALID = "invalid socket address syntax"


def get_state(address):
    with grpc.insecure_channel(address) as channel:
        return pb_grpc.MicroscopeStub(channel).GetState(pb.GetStateRequest(), timeout=30)


class Hosting(unittest.TestCase):
    def test_serves_and_reports_its_end(self):
        with Host("127.0.0.1:0") as host:
            self.assertRegex(host.ready, r"^quorin-host grpc=127\.0\.0\.1:\d+ status=gRPC 127\.0\.0\.1:0 · CPU$")
            self.assertNotEqual(host.grpc, "127.0.0.1:0")
            self.assertTrue(get_state(host.grpc).HasField("stage"))
            self.assertEqual(host.stderr(), "")
            code = host.stop(signal.SIGTERM)
        self.assertEqual(code, 0)
        self.assertEqual(host.stderr(), STOPPED.format("127.0.0.1:0", "server shut down"))

    def test_the_end_of_standard_input_stops_it(self):
        with Host("[::1]:0") as host:
            self.assertRegex(host.grpc, r"^\[::1\]:\d+$")
            self.assertTrue(get_state(host.grpc).HasField("stage"))
            host.proc.stdin.close()
            self.assertEqual(host.proc.wait(timeout=30), 0)
        self.assertEqual(host.stderr(), STOPPED.format("[::1]:0", "server shut down"))

    def test_the_end_of_standard_input_stops_it_during_a_grab(self):
        # Work under way when the input ends still lets the host exit.
        with Host() as host:
            channel = grpc.insecure_channel(host.grpc)
            try:
                stub = pb_grpc.MicroscopeStub(channel)
                future = stub.GrabImage.future(pb.GrabImageRequest(beam=pb.BEAM_ION, width=1024, height=1024),
                                               timeout=60)
                host.proc.stdin.close()
                self.assertEqual(host.proc.wait(timeout=60), 0)
                future.cancel()
            finally:
                channel.close()

    def test_renders_on_the_gpu_when_the_build_has_one(self):
        # Software Vulkan counts as a GPU here (QUORIN_GPU_ALLOW_CPU=1), as in the GPU tests.
        env = {"QUORIN_GPU_ALLOW_CPU": "1", "LP_NUM_THREADS": "2"}
        with Host(env=env, renderer=None) as host:
            if os.environ.get("QUORIN_HOST_GPU") == "1":
                self.assertRegex(host.status, r"^gRPC 127\.0\.0\.1:0 · GPU \S.*$")
            else:
                self.assertEqual(host.status, "gRPC 127.0.0.1:0 · CPU")
            with grpc.insecure_channel(host.grpc) as channel:
                image = pb_grpc.MicroscopeStub(channel).GrabImage(
                    pb.GrabImageRequest(beam=pb.BEAM_ELECTRON, width=64, height=48), timeout=120)
            self.assertEqual((image.width, image.height, len(image.pixels)), (64, 48, 64 * 48))
            self.assertGreater(len(set(image.pixels)), 1)
        # QUORIN_RENDERER=cpu keeps the CPU path in the same build.
        with Host(env=env, renderer="cpu") as host:
            self.assertEqual(host.status, "gRPC 127.0.0.1:0 · CPU")

    def test_a_second_host_on_the_same_port_fails_and_the_first_serves_on(self):
        with Host("127.0.0.1:0") as first:
            with Host(first.grpc) as second:
                error = "transport error: failed to listen on {}: Address already in use (os error 98)".format(first.grpc)
                self.assertEqual(second.grpc, None)
                self.assertEqual(second.status, "gRPC {} 未启动：{}".format(first.grpc, error))
                self.assertEqual(second.stop(), 0)
                # Read whole once the host has exited.
                self.assertEqual(second.stderr(), STOPPED.format(first.grpc, error))
            self.assertTrue(get_state(first.grpc).HasField("stage"))

    def test_addresses_it_does_not_serve(self):
        not_loopback = ("{} is not a loopback address and remote control has no authentication; "
                        "set QUORIN_GRPC_ALLOW_REMOTE=1 to serve other hosts")
        cases = [
            ("localhost:50051", {}, INVALID, ""),
            ("", {}, INVALID, ""),
            ("0.0.0.0:0", {}, not_loopback.format("0.0.0.0:0"), ""),
            ("0.0.0.0:0", {"QUORIN_GRPC_ALLOW_REMOTE": "yes"}, not_loopback.format("0.0.0.0:0"), ""),
            # Allowed, but not an address of this machine: warned about, then the bind fails.
            ("192.0.2.1:0", {"QUORIN_GRPC_ALLOW_REMOTE": "1"},
             "transport error: failed to listen on 192.0.2.1:0: Cannot assign requested address (os error 99)",
             "warning: remote control on 192.0.2.1:0 has no authentication: any host that reaches this port "
             "can drive the simulator\n"),
        ]
        for address, env, error, warning in cases:
            with self.subTest(address=address, env=env):
                with Host(address, env) as host:
                    self.assertEqual(host.ready, "quorin-host status=gRPC {} 未启动：{}".format(address, error))
                    self.assertEqual(host.stop(signal.SIGINT), 0)
                self.assertEqual(host.stderr(), warning + STOPPED.format(address, error))


if __name__ == "__main__":
    unittest.main(verbosity=2)
