// A test-only module that exercises the runtime kit across the boundary in both directions.
#include "kit.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace py = pybind11;
using kit::arg;
using kit::kw_only;
using kit::star;
using kit::starstar;

namespace {

// Each boundary helper with Python callables for its steps, so a test can fail any of them.
void def_boundary_helpers(py::module_& m) {
    // except types: work() ; handler(e) receives the exception and what sys.exc_info() shows.
    m.attr("except_") = kit::function(m, "except_", {arg("types"), arg("work"), arg("handler")}, [](kit::Call& c) {
        py::object work = c["work"], handler = c["handler"];
        return kit::except(
            c["types"], [&] { return work(); },
            [&](py::error_already_set& e) -> py::object {
                return handler(e.value(), py::module_::import("sys").attr("exc_info")()[py::int_(1)]);
            });
    });
    m.attr("finally_") = kit::function(m, "finally_", {arg("work"), arg("cleanup")}, [](kit::Call& c) {
        py::object work = c["work"], cleanup = c["cleanup"];
        return kit::finally([&] { return work(); }, [&] { cleanup(); });
    });
    m.attr("best_effort") = kit::function(m, "best_effort", {arg("cleanup")}, [](kit::Call& c) -> py::object {
        py::object cleanup = c["cleanup"];
        kit::best_effort([&] { cleanup(); });
        return py::none();
    });
    m.attr("best_effort_cpp_error") = kit::function(m, "best_effort_cpp_error", {}, [](kit::Call&) -> py::object {
        kit::best_effort([] { throw std::runtime_error("from C++"); });
        return py::none();
    });
    m.attr("with_keys_held") =
        kit::function(m, "with_keys_held", {arg("keys"), arg("press"), arg("release"), arg("work")}, [](kit::Call& c) {
            py::object press = c["press"], release = c["release"], work = c["work"];
            return kit::with_keys_held(
                c["keys"], [&](py::handle key) { press(key); }, [&](py::handle key) { release(key); },
                [&] { return work(); });
        });
    // Waits up to `seconds` for a byte on `fd` without the lock: what another thread can only write
    // while the lock is let go.
    m.attr("read_without_gil") = kit::function(m, "read_without_gil", {arg("fd"), arg("seconds")}, [](kit::Call& c) {
        int fd = c["fd"].cast<int>();
        int ms = static_cast<int>(c["seconds"].cast<double>() * 1000);
        std::string got = kit::without_gil([&] {
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (poll(&p, 1, ms) != 1 || read(fd, &byte, 1) != 1) return std::string("nothing");
            return std::string(1, byte);
        });
        return py::object(py::bytes(got));
    });
    m.attr("fail_without_gil") = kit::function(m, "fail_without_gil", {}, [](kit::Call&) -> py::object {
        kit::without_gil([] { throw std::out_of_range("no lock"); });
        return py::none();
    });
    // A short wait without the lock, called in a loop by daemon threads while the interpreter exits.
    m.attr("nap_without_gil") = kit::function(m, "nap_without_gil", {}, [](kit::Call&) -> py::object {
        kit::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        return py::none();
    });
}

}  // namespace

PYBIND11_MODULE(_kit_probe, m) {
    m.attr("TARGET") = py::str("original");

    kit::ClassBuilder greeter(m, "Greeter");
    greeter.doc("A greeter.");
    greeter.attr("greeting", py::str("Hello, "));
    greeter.def("__init__", {arg("self"), arg("name"), kw_only("punct").def("!")}, [](kit::Call& c) {
        c.self().attr("name") = c["name"];
        c.self().attr("punct") = c["punct"];
        return py::none();
    });
    // Calls `prefix` through the object, so a Python subclass's override is what runs.
    greeter.def(
        "greet", {arg("self")},
        [](kit::Call& c) -> py::object {
            py::object self = c.self();
            return self.attr("prefix")() + self.attr("name") + self.attr("punct");
        },
        "Say hello.", py::module_::import("builtins").attr("str"));
    greeter.def("prefix", {arg("self")}, [](kit::Call& c) -> py::object { return c.self().attr("greeting"); });
    greeter.def("collect",
                {arg("self"), arg("a"), arg("b").def(2), star("rest"), kw_only("k").def(py::none()), starstar("extra")},
                [](kit::Call& c) -> py::object {
                    return py::make_tuple(c["a"], c["b"], c["rest"], c["k"], c["extra"]);
                });
    // The cheapest method there is, for measuring the call itself.
    greeter.def("nothing", {arg("self")}, [](kit::Call&) -> py::object { return py::none(); });
    greeter.def_static("twice", {arg("x")}, [](kit::Call& c) -> py::object { return c["x"] * py::int_(2); });
    greeter.def_class("make", {arg("cls")}, [](kit::Call& c) -> py::object { return c.self()(py::str("made")); });
    greeter.property(
        "shout", [](kit::Call& c) -> py::object { return c.self().attr("name").attr("upper")(); },
        [](kit::Call& c) -> py::object {
            c.self().attr("name") = c["value"].attr("lower")();
            return py::none();
        });
    greeter.def("__init_subclass__", {arg("cls"), starstar("kwargs")}, [](kit::Call& c) -> py::object {
        py::object super = py::module_::import("builtins").attr("super");
        py::dict kwargs = c["kwargs"];
        super(c.owner(), c.self()).attr("__init_subclass__")(**kwargs);
        c.self().attr("registered") = py::bool_(true);
        return py::none();
    });
    m.attr("Greeter") = greeter.build();

    py::object abc = py::module_::import("abc");
    kit::ClassBuilder shape(m, "Shape", py::tuple(), abc.attr("ABCMeta"));
    shape.def("area", {arg("self")}, [](kit::Call&) -> py::object { return py::none(); });
    shape.ns()["area"] = abc.attr("abstractmethod")(shape.ns()["area"]);
    m.attr("Shape") = shape.build();

    m.attr("lookup") = kit::function(m, "lookup", {}, [](kit::Call& c) -> py::object { return c.global("TARGET"); });

    // Calls fn; when it raises, raises RuntimeError("relayed") as an `except` block would.
    m.attr("relay") = kit::function(m, "relay", {arg("fn")}, [](kit::Call& c) -> py::object {
        try {
            c["fn"]();
        } catch (py::error_already_set& e) {
            kit::Handling handling(e);
            kit::raise(PyExc_RuntimeError, "relayed");
        }
        return py::none();
    });
    // Calls fn; when it raises, returns what traceback.format_exc() and sys.exc_info() see.
    m.attr("handled_view") = kit::function(m, "handled_view", {arg("fn")}, [](kit::Call& c) -> py::object {
        try {
            c["fn"]();
        } catch (py::error_already_set& e) {
            kit::Handling handling(e);
            py::object text = py::module_::import("traceback").attr("format_exc")();
            return py::make_tuple(text, py::module_::import("sys").attr("exc_info")()[py::int_(1)]);
        }
        return py::none();
    });
    kit::bind_imports(m, {{"json", "json"},
                          {"dumps", "json", "dumps"},
                          {"sibling_logger", "tracewell", "logger", kit::Origin::sibling},
                          {"winreg", "winreg", nullptr, kit::Origin::platform}});
    // Calls fn; when it raises, raises the same error again from inside the handler.
    m.attr("rethrow") = kit::function(m, "rethrow", {arg("fn")}, [](kit::Call& c) -> py::object {
        try {
            c["fn"]();
        } catch (py::error_already_set& e) {
            kit::Handling handling(e);
            throw;
        }
        return py::none();
    });
    // Calls fn; when it raises, restores the error, drops it and raises the same error object again.
    m.attr("restore_twice") = kit::function(m, "restore_twice", {arg("fn")}, [](kit::Call& c) -> py::object {
        try {
            c["fn"]();
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_Clear();
            throw;
        }
        return py::none();
    });
    // A body that lets a failed C call pass and returns a value all the same.
    m.attr("returns_with_error_set") = kit::function(m, "returns_with_error_set", {}, [](kit::Call&) -> py::object {
        PyErr_SetString(PyExc_KeyError, "left behind");
        return py::int_(1);
    });
    m.attr("as_int") = kit::function(m, "as_int", {arg("value")},
                                     [](kit::Call& c) -> py::object { return py::int_(c["value"].cast<int>()); });
    m.attr("as_utf8") = kit::function(m, "as_utf8", {arg("value")}, [](kit::Call& c) -> py::object {
        return py::int_(kit::utf8(c["value"]).size());
    });
    m.attr("refuse") = kit::function(m, "refuse", {arg("value")}, [](kit::Call& c) -> py::object {
        kit::raise(PyExc_ValueError, kit::text("refused: ", c["value"], " (", std::string("end"), ")"));
    });
    m.attr("builtin_of") = kit::function(m, "builtin_of", {arg("name")}, [](kit::Call& c) -> py::object {
        return kit::builtin(kit::utf8(c["name"]).c_str());
    });
    // Runs work() with resource closed on every way out; returns what work returned.
    m.attr("closing") = kit::function(m, "closing", {arg("resource"), arg("work")}, [](kit::Call& c) -> py::object {
        py::object work = c["work"];
        return kit::closing(c["resource"], [&](const py::object&) { return work(); });
    });
    // A C++ error thrown inside closing reaches the C++ caller as itself, the resource closed.
    m.attr("closing_cpp_error") =
        kit::function(m, "closing_cpp_error", {arg("resource")}, [](kit::Call& c) -> py::object {
            try {
                kit::closing(c["resource"], [](const py::object&) { throw std::out_of_range("from C++"); });
            } catch (const std::out_of_range& e) {
                return py::str(e.what());
            }
            return py::none();
        });
    m.attr("call_global") = kit::function(m, "call_global", {arg("name")}, [](kit::Call& c) -> py::object {
        return c.global(kit::utf8(c["name"]).c_str())();
    });
    m.attr("positional") = kit::function(m, "positional", {kit::pos_only("a"), arg("b").def(0)},
                                         [](kit::Call& c) -> py::object { return py::make_tuple(c["a"], c["b"]); });
    // Public methods of AroundMeta's classes run between the object's `_enter` and `_leave`.
    m.attr("around") = kit::method_wrapper_maker(m, "around", "_enter", "_leave");
    m.attr("AroundMeta") = kit::wrapping_metaclass(m, "AroundMeta", "around");
    m.attr("cpp_error") = kit::function(m, "cpp_error", {arg("kind")}, [](kit::Call& c) -> py::object {
        std::string kind = py::str(c["kind"]);
        if (kind == "value") throw py::value_error("from pybind11");
        if (kind == "std") throw std::runtime_error("from std");
        kit::raise(PyExc_KeyError, "raised");
    });
    m.attr("platform_module") = kit::function(m, "platform_module", {arg("name")}, [](kit::Call& c) -> py::object {
        return kit::platform_module(py::str(c["name"]).cast<std::string>().c_str());
    });

    def_boundary_helpers(m);
}
