/*
 * Turns each request of the Microscope service into a Prepared: either a refusal or a piece of
 * work to run later. A handler checks and converts its message without calling the backend; only
 * the returned work does that, and it encodes the answer or maps the error to a gRPC status.
 * Handlers share FiniteCheck for numbers, refuse for rejections and state_call for operations
 * answered with the microscope state, while presets and images build their own work.
 * microscope_methods ties each handler to its full gRPC path and request type, and gateway_backend
 * supplies the calls into the gateway.
 */
#include "server/methods.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "server/convert.hpp"
#include "server/reply.hpp"

namespace quorin::server {
namespace {

using google::protobuf::Message;

constexpr std::string_view kBeamCheck = "beam must be BEAM_ELECTRON or BEAM_ION";

// Any other number gives no value, and the handlers that call this then refuse with kBeamCheck
// before they look at the remaining fields.
std::optional<Beam> beam_of(int wire) {
    if (wire == pb::BEAM_ELECTRON) return Beam::Electron;
    if (wire == pb::BEAM_ION) return Beam::Ion;
    return std::nullopt;
}

// The name of the first number that is not finite, in the order they are checked.
class FiniteCheck {
public:
    // An empty bad_ means that nothing has failed yet, so names must not be empty. The order of
    // the calls decides which field is reported: with x infinite and tilt NaN, move_stage answers
    // "x must be finite".
    void operator()(std::string_view name, double v) {
        if (bad_.empty() && !std::isfinite(v)) bad_ = name;
    }
    // A field that was not sent has no number to judge and passes.
    void operator()(std::string_view name, const std::optional<double>& v) {
        if (v) (*this)(name, *v);
    }
    // Checks both components under their own names: for the prefix "stigmator", an infinite second
    // value gives "stigmator.y must be finite".
    void operator()(const std::string& prefix, const std::optional<std::array<double, 2>>& v) {
        if (v) {
            (*this)(prefix + ".x", (*v)[0]);
            (*this)(prefix + ".y", (*v)[1]);
        }
    }
    // OK, or the refusal of the first number that is not finite.
    grpc::Status status() const { return bad_.empty() ? grpc::Status::OK : convert::invalid(bad_ + " must be finite"); }

private:
    std::string bad_;
};

// A refusal has an empty work function, and its lane is General even for requests whose accepted
// work takes an image slot.
Prepared refuse(grpc::Status s) { return Prepared{std::move(s), {}, WorkPool::Lane::General}; }
Prepared refuse(std::string_view text) { return refuse(convert::invalid(std::string(text))); }

// Work that submits `op` and replies with the state the simulator answers.
Prepared state_call(const Backend& backend, Operation op, WorkPool::Lane lane = WorkPool::Lane::General) {
    // The work owns op and a copy of the submit function, so it depends on neither the request nor
    // the backend reference after the handler returns. It moves op out when it runs, which is why
    // the lambda is mutable and why it can be run only once.
    return Prepared{{}, [submit = backend.submit, op = std::move(op)]() mutable -> Outcome {
                        Result<Reply> r = submit(std::move(op));
                        // An error from the simulator leaves as a status with an empty body; state
                        // is taken from the reply only after this test.
                        if (!r) return {convert::to_status(r.error()), {}};
                        const MicroscopeState state = std::move(*r).into_state();
                        return {grpc::Status::OK, encode(convert::state_to_pb(state))};
                    },
                    lane};
}

template <class Request>
using Handler = Prepared (*)(const Request&, const Backend&);

// For "GetState" the path is "/quorin.v1.Microscope/GetState". The default instance tells the
// caller which message type to pass; the cast in the lambda does not check it, so handing over
// another type is undefined behaviour. The lambda keeps its own copy of backend.
template <class Request>
Method method(std::string_view name, Handler<Request> handle, const Backend& backend) {
    return Method{"/quorin.v1.Microscope/" + std::string(name), &Request::default_instance(),
                  [handle, backend](const Message& m) { return handle(static_cast<const Request&>(m), backend); }};
}

Prepared get_state(const pb::GetStateRequest&, const Backend& b) {
    Prepared p = state_call(b, op::GetState{});
    // Set here because state_call also serves the operations that change the microscope and has no
    // parameter for this.
    p.read_only = true;
    return p;
}

Prepared move_stage(const pb::MoveStageRequest& r, const Backend& b) {
    StageMove move;
    // Only axes present in the request are copied. Reading an absent one would give 0, which could
    // not be told from a request to go to 0.
    if (r.has_x()) move.x = r.x();
    if (r.has_y()) move.y = r.y();
    if (r.has_z()) move.z = r.z();
    if (r.has_tilt()) move.tilt = r.tilt();
    if (r.has_rotation()) move.rotation = r.rotation();
    move.relative = r.relative();
    FiniteCheck finite;
    finite("x", move.x);
    finite("y", move.y);
    finite("z", move.z);
    finite("tilt", move.tilt);
    finite("rotation", move.rotation);
    // The numbers are tested before the operation is built, so a NaN or an infinity never reaches
    // submit.
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::MoveStage{move});
}

Prepared stop_stage(const pb::StopStageRequest&, const Backend& b) { return state_call(b, op::StopStage{}); }

Prepared link_z(const pb::LinkZRequest&, const Backend& b) { return state_call(b, op::LinkZ{}); }

Prepared set_pretilt(const pb::SetPretiltRequest& r, const Backend& b) {
    FiniteCheck finite;
    // There is no presence test here: a request without a pretilt reads as 0 and is accepted.
    finite("pretilt", r.pretilt());
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SetPretilt{r.pretilt()});
}

Prepared set_beam(const pb::SetBeamRequest& r, const Backend& b) {
    const auto beam = beam_of(r.beam());
    if (!beam) return refuse(kBeamCheck);
    ColumnUpdate u = convert::column_update_from_pb(r);
    // Runs on the converted update, where a field that was not sent is skipped. An update with no
    // fields at all passes these checks and is still submitted.
    FiniteCheck finite;
    finite("voltage", u.voltage);
    finite("current", u.current);
    finite("working_distance", u.working_distance);
    finite("horizontal_field_width", u.horizontal_field_width);
    finite("stigmator", u.stigmator);
    finite("beam_shift", u.beam_shift);
    finite("scan_rotation", u.scan_rotation);
    finite("dwell_time", u.dwell_time);
    finite("brightness", u.brightness);
    finite("contrast", u.contrast);
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SetBeam{*beam, std::move(u)});
}

Prepared run_auto_function(const pb::RunAutoFunctionRequest& r, const Backend& b) {
    const auto beam = beam_of(r.beam());
    if (!beam) return refuse(kBeamCheck);
    // The wire numbers 1 to 3 become 0 to 2 in the cast below, so AutoFunction has to keep the
    // order of the wire enum. Testing the range first keeps the cast from producing a value
    // outside it.
    if (r.function() < 1 || r.function() > 3) return refuse("unknown auto function");
    // An auto function grabs trial frames: it takes an image slot.
    return state_call(b, op::AutoFunction{*beam, static_cast<AutoFunction>(r.function() - 1)}, WorkPool::Lane::Image);
}

Prepared get_presets(const pb::GetPresetsRequest& r, const Backend& b) {
    const auto beam = beam_of(r.beam());
    if (!beam) return refuse(kBeamCheck);
    // Presets come from their own backend function, not through submit, so no operation is
    // created. The beam is captured by value because the local optional is gone by the time the
    // work runs.
    return Prepared{{}, [presets = b.presets, beam = *beam]() -> Outcome {
                        Result<Presets> p = presets(beam);
                        if (!p) return {convert::to_status(p.error()), {}};
                        return {grpc::Status::OK, encode(convert::presets_to_pb(*p))};
                    },
                    WorkPool::Lane::General, true};
}

Prepared start_patterning(const pb::StartPatterningRequest& r, const Backend& b) {
    // Sized in advance so that each pattern is converted in place. The first one that fails to
    // convert ends the request with its own status; an empty list passes through and is submitted
    // as such.
    std::vector<Pattern> patterns(static_cast<std::size_t>(r.patterns_size()));
    for (int i = 0; i < r.patterns_size(); ++i) {
        grpc::Status s = convert::pattern_from_pb(r.patterns(i), patterns[static_cast<std::size_t>(i)]);
        if (!s.ok()) return refuse(std::move(s));
    }
    // Positive infinity is greater than 0, so it is kept here and refused below as "speed must be
    // finite".
    const double speed = r.speed() > 0 ? r.speed() : 1.0;  // NaN and anything not positive: 1
    FiniteCheck finite;
    // Starts only after every pattern has converted, so a conversion error in a later pattern is
    // reported ahead of a number that this check would refuse in an earlier one.
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const Pattern& p = patterns[i];
        // The index counts from 0 as in the request: a NaN height in the third pattern gives
        // "patterns[2].size.y must be finite".
        const std::string at = "patterns[" + std::to_string(i) + "].";
        finite(at + "centre.x", p.centre[0]);
        finite(at + "centre.y", p.centre[1]);
        finite(at + "size.x", p.size[0]);
        finite(at + "size.y", p.size[1]);
        finite(at + "depth", p.depth);
        finite(at + "rotation", p.rotation);
        finite(at + "dwell_time", p.dwell_time);
        finite(at + "overlap", p.overlap);
        finite(at + "refresh_time", p.refresh_time);
    }
    finite("speed", speed);
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::StartPatterning{std::move(patterns), speed});
}

Prepared stop_patterning(const pb::StopPatterningRequest&, const Backend& b) {
    return state_call(b, op::StopPatterning{});
}

Prepared set_samples(const pb::SetSamplesRequest& r, const Backend& b) {
    // Reading an absent message field gives a default instance, so without this test an empty
    // request would be converted as if default samples had been sent.
    if (!r.has_samples()) return refuse("samples required");
    SpecimenConfig samples;
    if (grpc::Status s = convert::samples_from_pb(r.samples(), samples); !s.ok()) return refuse(std::move(s));
    return state_call(b, op::SetSamples{samples, r.clear_edits()});
}

Prepared set_machine(const pb::SetMachineRequest& r, const Backend& b) {
    // As for samples, an absent machine would otherwise be read as one with default fields.
    if (!r.has_machine()) return refuse("machine required");
    Machine m;
    if (grpc::Status s = convert::machine_from_pb(r.machine(), m); !s.ok()) return refuse(std::move(s));
    FiniteCheck finite;
    finite("machine.column_angle", m.column_angle);
    finite("machine.sem_wd", m.sem_wd);
    finite("machine.fib_wd", m.fib_wd);
    // The two ends of the range are checked under separate names, so that the refusal says which
    // of them is wrong.
    finite("machine.tilt_min", m.tilt_range[0]);
    finite("machine.tilt_max", m.tilt_range[1]);
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SetMachine{m});
}

Prepared system(const pb::SystemRequest& r, const Backend& b) {
    // Only the cryo action reads further fields of the request; for the others anything else that
    // was sent is ignored.
    switch (r.action()) {
    case pb::SYSTEM_ACTION_UNSPECIFIED: return refuse("action required");
    case pb::SYSTEM_ACTION_PUMP: return state_call(b, op::Pump{});
    case pb::SYSTEM_ACTION_VENT: return state_call(b, op::Vent{});
    case pb::SYSTEM_ACTION_SLEEP: return state_call(b, op::Sleep{});
    case pb::SYSTEM_ACTION_WAKE_UP: return state_call(b, op::WakeUp{});
    case pb::SYSTEM_ACTION_HOME_STAGE: return state_call(b, op::HomeStage{});
    case pb::SYSTEM_ACTION_CRYO: {
        CryoUpdate u;
        // Copies just the fields that were sent, so that the update does not carry a 0 or false
        // nobody asked for.
        if (r.has_n2_flow()) u.n2_flow = r.n2_flow();
        if (r.has_heat_exchanger_in()) u.heat_exchanger_in = r.heat_exchanger_in();
        if (r.has_shield_in()) u.shield_in = r.shield_in();
        if (r.has_refill_dewar()) u.refill_dewar = r.refill_dewar();
        FiniteCheck finite;
        finite("n2_flow", u.n2_flow);
        if (!finite.status().ok()) return refuse(finite.status());
        return state_call(b, op::SetCryo{u});
    }
    // The wire can carry a number that has no case here, so this branch can be reached by a
    // decoded request.
    default: return refuse("unknown action");
    }
}

Prepared fast_forward(const pb::FastForwardRequest& r, const Backend& b) {
    std::vector<Pending> which;
    // Conversion happens in the handler, so a bad entry refuses the whole request and no part of
    // the list is submitted.
    if (grpc::Status s = convert::pending_from_pb(r.which(), which); !s.ok()) return refuse(std::move(s));
    return state_call(b, op::FastForward{std::move(which)});
}

Prepared set_gas(const pb::SetGasRequest& r, const Backend& b) {
    // Wire numbers 1 to 5 map to 0 to 4 in the cast at the end, so Gas must keep the wire order.
    // Both 0 and 6 are refused, with the same text.
    if (r.gas() < 1 || r.gas() > 5) return refuse("gas required");
    GasUpdate u;
    if (r.has_heat()) u.heat = r.heat();
    if (r.has_insert()) u.insert = r.insert();
    if (r.has_open()) u.open = r.open();
    if (r.has_flow()) u.flow = r.flow();
    if (r.has_temperature()) u.temperature = r.temperature();
    FiniteCheck finite;
    finite("flow", u.flow);
    finite("temperature", u.temperature);
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SetGas{static_cast<Gas>(r.gas() - 1), u});
}

Prepared sputter_coat(const pb::SputterCoatRequest& r, const Backend& b) {
    // Finiteness is the only test made here. A zero or negative value goes on to submit, and an
    // error from there returns through state_call.
    FiniteCheck finite;
    finite("seconds", r.seconds());
    finite("current_ma", r.current_ma());
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SputterCoat{r.seconds(), r.current_ma()});
}

Prepared needle(const pb::NeedleRequest& r, const Backend& b) {
    switch (r.action()) {
    case pb::NEEDLE_ACTION_INSERT: return state_call(b, op::NeedleInsert{});
    case pb::NEEDLE_ACTION_RETRACT: return state_call(b, op::NeedleRetract{});
    case pb::NEEDLE_ACTION_STOP: return state_call(b, op::NeedleStop{});
    case pb::NEEDLE_ACTION_ROTATE: {
        // The rotation is checked only for the action that uses it: a NaN sent along with an
        // insert does not refuse the insert.
        FiniteCheck finite;
        finite("rotation", r.rotation());
        if (!finite.status().ok()) return refuse(finite.status());
        return state_call(b, op::NeedleRotate{r.rotation()});
    }
    case pb::NEEDLE_ACTION_LIFT_OUT: return state_call(b, op::LiftOut{});
    case pb::NEEDLE_ACTION_PLACE_DOWN: return state_call(b, op::PlaceDown{});
    case pb::NEEDLE_ACTION_ADAPTOR_ON: return state_call(b, op::NeedleAdaptor{true});
    case pb::NEEDLE_ACTION_ADAPTOR_OFF: return state_call(b, op::NeedleAdaptor{false});
    // Every action without a case ends here, whereas system has a separate text for the
    // unspecified one.
    default: return refuse("unknown needle action");
    }
}

Prepared needle_move(const pb::NeedleMoveRequest& r, const Backend& b) {
    op::NeedleMove m;
    // As in move_stage, an absent axis must not turn into a target of 0. An absent relative, by
    // contrast, simply reads as false.
    if (r.has_x()) m.x = r.x();
    if (r.has_y()) m.y = r.y();
    if (r.has_z()) m.z = r.z();
    m.relative = r.relative();
    FiniteCheck finite;
    finite("x", m.x);
    finite("y", m.y);
    finite("z", m.z);
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, m);
}

Prepared set_focus(const pb::SetFocusRequest& r, const Backend& b) {
    const auto beam = beam_of(r.beam());
    if (!beam) return refuse(kBeamCheck);
    FiniteCheck finite;
    // The distance has no presence test, so leaving it out submits 0, unlike in set_beam, where an
    // absent field stays out of the update.
    finite("working_distance", r.working_distance());
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SetFocus{*beam, r.working_distance()});
}

Prepared set_field_width(const pb::SetFieldWidthRequest& r, const Backend& b) {
    const auto beam = beam_of(r.beam());
    if (!beam) return refuse(kBeamCheck);
    FiniteCheck finite;
    finite("horizontal_field_width", r.horizontal_field_width());
    if (!finite.status().ok()) return refuse(finite.status());
    return state_call(b, op::SetFieldWidth{*beam, r.horizontal_field_width()});
}

Prepared grab_image(const pb::GrabImageRequest& r, const Backend& b) {
    const auto beam = beam_of(r.beam());
    if (!beam) return refuse(kBeamCheck);
    ImageRequest request;
    request.beam = *beam;
    request.width = r.width();
    request.height = r.height();
    if (r.dwell_time() > 0) request.dwell_time = r.dwell_time();  // NaN and anything not positive: the beam's own
    // A count of 0, which is also what an absent field reads as, keeps the default of
    // ImageRequest. Width and height are passed on as sent, 0 included.
    if (r.frames() != 0) request.frames = r.frames();
    FiniteCheck finite;
    // The test above lets only positive values through, so of the values a client can send,
    // positive infinity is the one refused here.
    finite("dwell_time", request.dwell_time);
    if (!finite.status().ok()) return refuse(finite.status());
    // Unlike the work of state_call, this builds its operation from the captured request at each
    // run and leaves the capture unchanged.
    return Prepared{{}, [submit = b.submit, request]() -> Outcome {
                        Result<Reply> reply = submit(op::GrabImage{request});
                        if (!reply) return {convert::to_status(reply.error()), {}};
                        std::optional<Image> image = std::move(*reply).into_image();
                        // A successful reply need not hold an image; one without it is answered as
                        // an internal error instead of reading an empty optional.
                        if (!image) return {grpc::Status(grpc::StatusCode::INTERNAL, "no image"), {}};
                        return {grpc::Status::OK, image_reply(std::move(*image))};
                    },
                    WorkPool::Lane::Image, true};
}

}  // namespace

// Both functions hold a shared pointer, so the gateway lives at least as long as any method that
// carries a copy of this backend.
Backend gateway_backend(std::shared_ptr<Gateway> gateway) {
    return Backend{[gateway](Operation op) { return gateway->submit(std::move(op)); },
                   [gateway](Beam beam) { return gateway->presets(beam); }};
}

std::vector<Method> microscope_methods(Backend backend) {
    // Refers to the parameter, which ends with this function; that works because method copies the
    // backend into each lambda.
    const Backend& b = backend;
    std::vector<Method> m;
    m.reserve(21);
    // The compiler checks that the request type fits the handler, but not the name: a misspelt one
    // compiles and yields a different path. The count reserved above only avoids reallocation.
    m.push_back(method<pb::GetStateRequest>("GetState", get_state, b));
    m.push_back(method<pb::MoveStageRequest>("MoveStage", move_stage, b));
    m.push_back(method<pb::StopStageRequest>("StopStage", stop_stage, b));
    m.push_back(method<pb::LinkZRequest>("LinkZ", link_z, b));
    m.push_back(method<pb::SetPretiltRequest>("SetPretilt", set_pretilt, b));
    m.push_back(method<pb::SetBeamRequest>("SetBeam", set_beam, b));
    m.push_back(method<pb::RunAutoFunctionRequest>("RunAutoFunction", run_auto_function, b));
    m.push_back(method<pb::GetPresetsRequest>("GetPresets", get_presets, b));
    m.push_back(method<pb::StartPatterningRequest>("StartPatterning", start_patterning, b));
    m.push_back(method<pb::StopPatterningRequest>("StopPatterning", stop_patterning, b));
    m.push_back(method<pb::SetSamplesRequest>("SetSamples", set_samples, b));
    m.push_back(method<pb::SetMachineRequest>("SetMachine", set_machine, b));
    m.push_back(method<pb::SystemRequest>("System", system, b));
    m.push_back(method<pb::FastForwardRequest>("FastForward", fast_forward, b));
    m.push_back(method<pb::SetGasRequest>("SetGas", set_gas, b));
    m.push_back(method<pb::SputterCoatRequest>("SputterCoat", sputter_coat, b));
    m.push_back(method<pb::NeedleRequest>("Needle", needle, b));
    m.push_back(method<pb::NeedleMoveRequest>("NeedleMove", needle_move, b));
    m.push_back(method<pb::SetFocusRequest>("SetFocus", set_focus, b));
    m.push_back(method<pb::SetFieldWidthRequest>("SetFieldWidth", set_field_width, b));
    m.push_back(method<pb::GrabImageRequest>("GrabImage", grab_image, b));
    return m;
}

}  // namespace quorin::server
