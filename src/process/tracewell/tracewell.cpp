// The logging facade: one standard-output sink for the whole process, and `logger`.
#include "kit.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace py = pybind11;
using kit::arg;
using kit::star;
using kit::starstar;

namespace {

constexpr const char* kFormat = "<green>{time}</green> | <level>{level}</level> | <cyan>{message}</cyan>";

// Records in flight through the facade. loguru hands a record to the sinks it had when the call
// began, and drops it at a sink that has been removed meanwhile: a new facade therefore removes
// the old sinks only once every call that may have begun before its own sink was added is done.
// Calls are counted per generation; a construction starts a new one and waits for the old to end.
class InFlight {
public:
    // Held for the length of one forwarded call.
    class Call {
    public:
        explicit Call(InFlight& f) : f_(f) {
            std::lock_guard<std::mutex> lock(f_.mutex_);
            slot_ = f_.generation_ & 1;
            ++f_.count_[slot_];
        }
        ~Call() {
            std::lock_guard<std::mutex> lock(f_.mutex_);
            if (--f_.count_[slot_] == 0) f_.done_.notify_all();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        InFlight& f_;
        unsigned slot_;
    };

    // Starts a new generation and waits (without the interpreter lock, so that the calls can end)
    // for the calls of the one before; a call stuck in a sink is waited for a bounded time only.
    void drain() {
        kit::without_gil([this] {
            std::lock_guard<std::mutex> one_at_a_time(drain_mutex_);
            std::unique_lock<std::mutex> lock(mutex_);
            unsigned old = generation_++ & 1;
            done_.wait_for(lock, std::chrono::seconds(2), [&] { return count_[old] == 0; });
        });
    }

private:
    std::mutex mutex_, drain_mutex_;
    std::condition_variable done_;
    unsigned generation_ = 0;
    unsigned long count_[2] = {0, 0};
};

InFlight& in_flight() {
    static InFlight* f = new InFlight();  // never destroyed: calls may still run at exit
    return *f;
}

// Forwards to the global logger's method of the same name, looked up on each call.
kit::Body forward(const char* method, bool with_level) {
    return [method, with_level](kit::Call& c) -> py::object {
        InFlight::Call counted(in_flight());
        py::object target = c.self().attr("_logger").attr(method);
        py::tuple args = c["args"];
        py::dict kwargs = c["kwargs"];
        if (with_level) {
            target(c["level"], c["message"], *args, **kwargs);
        } else {
            target(c["message"], *args, **kwargs);
        }
        return py::none();
    };
}

py::object init(kit::Call& c) {
    py::object global_logger = c.global("_loguru_logger");
    // The new sink goes in before the old ones go, so that a record of another thread never meets
    // a logger without any sink. diagnose=False: loguru's default prints the values of local
    // variables in every traceback, and a robot's locals include its passwords.
    py::object own = global_logger.attr("add")(c.global("sys").attr("stdout"), py::arg("level") = "DEBUG",
                                               py::arg("format") = kFormat, py::arg("diagnose") = false);
    in_flight().drain();
    // loguru numbers its sinks in the order they are added: every sink there was before is one of
    // the lower numbers (most of them long gone, which remove reports as a ValueError).
    py::object remove = global_logger.attr("remove");
    for (long id = 0, last = own.cast<long>(); id < last; ++id)
        kit::except(
            PyExc_ValueError, [&] { remove(id); }, [] {});
    c.self().attr("_logger") = global_logger;
    return py::none();
}

py::object make_rpa_logger(py::module_& m) {
    kit::ClassBuilder cls(m, "RpaLogger");
    cls.def("__init__", {arg("self")}, init);
    for (const char* level : {"debug", "info", "warning", "error", "exception"})
        cls.def(level, {arg("self"), arg("message"), star("args"), starstar("kwargs")}, forward(level, false));
    cls.def("log", {arg("self"), arg("level"), arg("message"), star("args"), starstar("kwargs")}, forward("log", true));
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(tracewell, m) {
    kit::bind_imports(m, {{"_loguru_logger", "loguru", "logger"}, {"sys", "sys"}});
    m.attr("__all__") = kit::str_list({"logger"});
    m.attr("RpaLogger") = make_rpa_logger(m);
    m.attr("logger") = m.attr("RpaLogger")();
}
