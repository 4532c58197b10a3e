#include "kit.hpp"

#include <frameobject.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace kit {

using namespace literals;

// What a kit function knows once it is built: its parameters and body, and their layout worked
// out once, so that a call only copies argument pointers.
struct Record {
    // Holds the defaults, annotations and closure as strong references, which is why fn_traverse
    // and fn_clear reach into it.
    Spec spec;
    std::vector<py::object> names;  // the parameter names, interned
    // For the parameters (a, b=1, *, c) this is 2 and `required` is 1; c counts in neither.
    size_t positional = 0;          // the first `positional` parameters take positional arguments
    size_t required = 0;            // of those, the ones without a default
    // An index into the parameters, as is `var_kw`; -1 stands for no such parameter.
    ptrdiff_t var_pos = -1;
    ptrdiff_t var_kw = -1;
    bool has_kw_only = false;
    // Points at text from std::source_location, which lasts as long as the program, so no copy is
    // kept.
    const char* file = "";
    unsigned line = 0;
};

namespace {

// The Python object behind a kit function. PyObject_GC_New leaves the fields after the head unset,
// so function() has to fill a field added here before it starts tracking, and fn_traverse,
// fn_clear or fn_dealloc has to learn about it if it owns a reference.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* annotations;
    PyObject* globals;
    // The class the function was defined in, null until ClassBuilder::build sets it. Class and
    // function then refer to each other, a cycle that the garbage collector breaks through
    // fn_traverse and fn_clear.
    PyObject* owner;
    PyObject* signature;      // set explicitly through __signature__
    PyObject* own_signature;  // built from the parameters on first use
    PyObject* code;           // the code object its traceback entries name, made on first error
    PyObject* weakreflist;
    Record* record;
};

PyTypeObject* function_type();

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// An exact type test; a null handle gives false instead of being dereferenced.
bool is_kit_function(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == function_type(); }

void set_owner(py::handle fn, py::handle cls) {
    if (!is_kit_function(fn)) return;
    // The macro stores the new reference before it drops the old one, so code run by that release
    // finds a valid slot.
    Py_XSETREF(as_fn(fn.ptr())->owner, Py_NewRef(cls.ptr()));
}

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// C++ text as a Python str; bytes that are not UTF-8 (text from the system) are kept as the
// surrogates Python's own os functions use for them.
py::object decode(std::string_view text) { return from_utf8(text); }

void set_error_text(PyObject* type, const char* text) {
    // Text from a C++ exception may hold bytes that are not UTF-8: a stray byte ff becomes the
    // four characters \xff instead of making the decoding fail.
    PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
    if (!message) return;  // the decoding error stands instead
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// pybind11 refuses a value it cannot convert with a RuntimeError; a Python function refuses a
// value of the wrong type with TypeError, naming the type.
void set_conversion_error(FunctionObject* f, const char* what) {
    std::string_view text(what);
    std::string type_name = "unknown";
    auto open = text.find("<class '");
    if (open != std::string_view::npos) {
        auto close = text.find("'>", open);
        // The opening mark "<class '" is 8 characters long, so "<class 'int'>" yields int. Without
        // both marks the name stays "unknown".
        if (close != std::string_view::npos) type_name = std::string(text.substr(open + 8, close - open - 8));
    }
    if (f) {
        PyErr_Format(PyExc_TypeError, "%U() got a value of unsupported type '%s'", f->qualname, type_name.c_str());
    } else {
        PyErr_Format(PyExc_TypeError, "got a value of unsupported type '%s'", type_name.c_str());
    }
}

// Makes `e` the pending error. pybind11 refuses to restore one error twice (it would end the
// process from inside a handler): an error raised again after that is restored from its parts.
void restore(py::error_already_set& e) {
    try {
        e.restore();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
    }
}

// Turns the C++ exception being handled into the pending Python error.
void set_python_error(FunctionObject* f = nullptr) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        restore(e);
    } catch (py::cast_error& e) {
        set_conversion_error(f, e.what());
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_error_text(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// ---- traceback entries ----

// The innermost kit call of this thread, so that Handling can name it.
thread_local Call* current_call = nullptr;

// Returns a borrowed reference to the cached code object, or null with an error pending. The
// comparison with co_qualname below is what notices that the cached one is out of date.
PyObject* code_of(FunctionObject* f) {
    // Made again only when __qualname__ was changed since.
    if (f->code && PyUnicode_Compare(reinterpret_cast<PyCodeObject*>(f->code)->co_qualname, f->qualname) == 0)
        return f->code;
    PyCodeObject* empty = PyCode_NewEmpty(f->record->file, "function", static_cast<int>(f->record->line));
    if (!empty) return nullptr;
    PyObject* named = nullptr;
    try {
        // The qualified name, so that the entry reads "in Bizdays.adjust"; replace() takes any
        // str, where PyCode_NewEmpty would need it as UTF-8.
        py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
        py::handle qualname(f->qualname);
        named = code.attr("replace")(py::arg("co_name") = qualname, py::arg("co_qualname") = qualname).release().ptr();
    } catch (py::error_already_set& e) {
        restore(e);
        return nullptr;
    }
    // A frame made earlier holds its own reference to the old code object, so replacing it here
    // does not disturb that frame.
    Py_XSETREF(f->code, named);
    return f->code;
}

}  // namespace

// Owns the Call of one invocation: it is the thread's current call while it lives.
struct CallScope {
    Call call;
    CallScope(const Record& record, py::object* values, PyObject* function) : call(record, values, function) {
        call.outer_ = current_call;
        current_call = &call;
    }
    ~CallScope() {
        current_call = call.outer_;
        // A thread ended at exit unwinds without the lock: the frame is left to the process's end.
        if (PyGILState_Check()) Py_XDECREF(call.frame_);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    static PyObject* function_of(Call& c) { return c.function_; }

    // The frame standing for this call in tracebacks, or null (with no error left) if it cannot be made.
    static PyObject* frame_of(Call& c) {
        // Kept for the rest of the call once made, because with_entry recognises its own earlier
        // entry by the identity of this frame.
        if (!c.frame_) {
            FunctionObject* f = as_fn(c.function_);
            PyObject* code = code_of(f);
            if (code && f->globals && PyDict_Check(f->globals))
                c.frame_ = reinterpret_cast<PyObject*>(
                    PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), f->globals, nullptr));
            if (!c.frame_) PyErr_Clear();
        }
        return c.frame_;
    }

    // `tb` with this call's entry in front, unless it is there already (an error caught and raised
    // again keeps one entry, as a Python frame does). Takes and returns a reference.
    static PyObject* with_entry(Call& c, PyObject* tb) {
        if (tb && PyTraceBack_Check(tb) &&
            reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_frame) == c.frame_ && c.frame_)
            return tb;
        PyObject* frame = frame_of(c);
        if (!frame) return tb;
        PyObject* entry =
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type), "OOii", tb ? tb : Py_None, frame, -1,
                                  PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame)));
        if (!entry) {
            PyErr_Clear();
            return tb;
        }
        Py_XDECREF(tb);
        return entry;
    }

    // Adds the entry to the pending error, as the interpreter does for a frame the error leaves.
    static void add_entry_to_pending(Call& c) {
        PyObject *type, *value, *tb;
        // Fetching also clears the pending error. That matters because frame_of and with_entry may
        // call PyErr_Clear, which would otherwise wipe out the error being extended.
        PyErr_Fetch(&type, &value, &tb);
        if (!type) return;
        PyErr_NormalizeException(&type, &value, &tb);
        // Raised from C++ after a Handling added the entry: the exception holds the traceback.
        if (!tb && value) tb = PyException_GetTraceback(value);
        tb = with_entry(c, tb);
        // The exception takes its own reference to the traceback, while PyErr_Restore below takes
        // over all three of ours, so nothing is released here.
        if (value && tb) PyException_SetTraceback(value, tb);
        PyErr_Restore(type, value, tb);
    }

    // Adds the entry to an exception caught in C++, as a Python frame's except block sees it.
    static void add_entry_to_caught(Call& c, PyObject* value) {
        // PyException_GetTraceback gives a new reference, with_entry consumes it and hands one
        // back, and the release at the end settles that one.
        PyObject* tb = with_entry(c, PyException_GetTraceback(value));
        if (tb) PyException_SetTraceback(value, tb);
        Py_XDECREF(tb);
    }
};

namespace {

// ---- binding ----

[[noreturn]] void throw_pending() { throw py::error_already_set(); }

std::string quoted_list(const std::vector<std::string>& names) {
    // CPython's wording: 'a', 'b' and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the last
        // "and".
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// For the parameters (a, b=1) and three arguments the message reads "takes from 1 to 2 positional
// arguments but 3 were given". The singular "argument" is kept for exactly one parameter that has
// no default.
[[noreturn]] void too_many_positional(FunctionObject* f, size_t given) {
    const Record& r = *f->record;
    size_t npos = r.positional;
    std::string takes = (r.required == npos) ? std::to_string(npos)
                                             : "from " + std::to_string(r.required) + " to " + std::to_string(npos);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zu %s given", f->qualname, takes.c_str(),
                 (npos == 1 && r.required == npos) ? "" : "s", given, given == 1 ? "was" : "were");
    throw_pending();
}

// With kind "positional" and two names: "f() missing 2 required positional arguments: 'a' and
// 'b'".
[[noreturn]] void missing(FunctionObject* f, const std::vector<std::string>& names, const char* kind) {
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", f->qualname, names.size(), kind,
                 names.size() == 1 ? "" : "s", quoted_list(names).c_str());
    throw_pending();
}

// The parameter a keyword names, or -1. Names written in the source are interned, as are most
// keywords, so the pointer test settles nearly every case.
ptrdiff_t keyword_index(const Record& r, PyObject* key, bool positional_only_too) {
    const auto& params = r.spec.params;
    // The first pass compares pointers over the whole list, the second compares text. A key built
    // at run time, which may not be interned, is therefore still found, and a key that matches
    // nothing costs both passes.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < params.size(); ++i) {
            Kind kind = params[i].kind;
            // The names of *args and **kwargs are left out, since a keyword cannot address them:
            // args=1 is an extra or unexpected keyword.
            bool named = kind == Kind::positional_or_keyword || kind == Kind::keyword_only ||
                         (positional_only_too && kind == Kind::positional_only);
            if (!named) continue;
            PyObject* name = r.names[i].ptr();
            if (pass == 0 ? name == key : PyUnicode_Compare(name, key) == 0) return static_cast<ptrdiff_t>(i);
        }
    }
    return -1;
}

// The positional arguments past the named ones, for *args.
py::object rest_of(PyObject* const* args, size_t from, size_t to) {
    py::object rest = checked(PyTuple_New(static_cast<Py_ssize_t>(to > from ? to - from : 0)));
    for (size_t i = from; i < to; ++i)
        PyTuple_SET_ITEM(rest.ptr(), static_cast<Py_ssize_t>(i - from), Py_NewRef(args[i]));
    return rest;
}

// Binds the arguments of a vectorcall to the parameters, following the interpreter's rules.
void bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, py::object* values) {
    const Record& r = *f->record;
    const auto& params = r.spec.params;
    const size_t given = static_cast<size_t>(nargs);
    if (given > r.positional && r.var_pos < 0) too_many_positional(f, given);
    const size_t take = given < r.positional ? given : r.positional;
    for (size_t i = 0; i < take; ++i) values[i] = borrow(args[i]);
    if (r.var_pos >= 0) values[r.var_pos] = rest_of(args, r.positional, given);
    // The common call: every parameter given by position.
    if (!kwnames && take == params.size()) return;

    PyObject* extra = nullptr;
    py::object extra_owner;
    if (r.var_kw >= 0) {
        extra_owner = checked(PyDict_New());
        extra = extra_owner.ptr();
        values[r.var_kw] = extra_owner;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            throw_pending();
        }
        ptrdiff_t found = keyword_index(r, key, false);
        if (found < 0) {
            if (extra) {
                checked(PyDict_SetItem(extra, key, value));
                continue;
            }
            if (keyword_index(r, key, true) >= 0) {
                PyErr_Format(PyExc_TypeError,
                             "%U() got some positional-only arguments passed as keyword arguments: '%U'", f->qualname,
                             key);
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
            }
            throw_pending();
        }
        if (values[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
            throw_pending();
        }
        values[found] = borrow(value);
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params.size(); ++i) {
        if (values[i]) continue;
        if (params[i].default_value) {
            values[i] = params[i].default_value;
        } else if (params[i].kind == Kind::keyword_only) {
            missing_kw.push_back(params[i].name);
        } else {
            missing_pos.push_back(params[i].name);
        }
    }
    if (!missing_pos.empty()) missing(f, missing_pos, "positional");
    if (!missing_kw.empty()) missing(f, missing_kw, "keyword-only");
}

// Enough for every function of the modules; more parameters take a heap block.
constexpr size_t kInlineValues = 8;

// ---- the interpreter's exit ----
//
// Once finalization has begun, CPython ends a daemon thread that asks for the lock (pthread_exit).
// The unwind runs the destructors of the C++ frames on that thread's stack without the lock, and
// a kit body's objects freed then corrupt the interpreter the main thread is tearing down. So by
// then no thread is left inside a kit call: just before the interpreter finalizes (the kit's
// atexit callback), the threads inside kit calls get a moment to reach a point where they can stop
// for good without unwinding anything (the start of a kit call, the end of a wait without the
// lock), and stop there, the lock let go, until the process ends.

std::atomic<bool> exiting{false};
// Threads inside a kit call and not waiting without the lock: the ones still to reach a stop.
std::atomic<long> threads_in_calls{0};
thread_local long call_depth = 0;
thread_local bool exit_thread = false;  // the thread that runs the interpreter's exit goes on
constexpr auto kSettleAtExit = std::chrono::seconds(1);

bool must_stop() { return exiting.load(std::memory_order_acquire) && !exit_thread; }

// Never returns: the process ends around this thread. The lock is not held.
[[noreturn]] void stop_for_good() {
    for (;;) pause();
}

// At the start of a kit call, the lock held.
void stop_if_exiting() {
    if (!must_stop()) return;
    if (call_depth > 0) threads_in_calls.fetch_sub(1);
    PyEval_SaveThread();
    stop_for_good();
}

struct InCall {
    InCall() {
        if (call_depth++ == 0) threads_in_calls.fetch_add(1);
    }
    ~InCall() {
        if (--call_depth == 0) threads_in_calls.fetch_sub(1);
    }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
};

// The kit's atexit callback, on the exiting thread with the lock: lets the other threads reach
// their stops, for a bounded time (a thread busy in a long Python call is not waited for).
void settle_threads_at_exit() {
    exit_thread = true;
    exiting.store(true, std::memory_order_release);
    const long own = call_depth > 0 ? 1 : 0;
    PyThreadState* saved = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kSettleAtExit;
    while (threads_in_calls.load() > own && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(saved);
}

// Registered with the first kit function, so that it runs after the atexit callbacks of whatever
// uses the kit (a toast's close, registered later, still has its thread).
void settle_at_exit_once() {
    static bool registered = false;
    if (registered) return;
    py::module_::import("atexit").attr("register")(py::cpp_function(settle_threads_at_exit));
    // A forked child holds only the thread that forked: the others' calls are not its own.
    pthread_atfork(nullptr, nullptr, [] { threads_in_calls.store(call_depth > 0 ? 1 : 0); });
    registered = true;
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_fn(self);
    const Record& r = *f->record;
    const size_t n = r.spec.params.size();
    py::object inline_values[kInlineValues];
    std::unique_ptr<py::object[]> spilled;
    py::object* values = inline_values;
    if (n > kInlineValues) {
        spilled.reset(new (std::nothrow) py::object[n]);
        if (!spilled) return PyErr_NoMemory();
        values = spilled.get();
    }
    stop_if_exiting();
    InCall in_call;
    // A body calling itself through C (a patched global, a partial) has no Python frame to count:
    // count it here, as the interpreter counts calls, so that it ends in RecursionError.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    struct Leave {
        // The count lives in the thread state, reached through the lock: a thread ended at exit
        // unwinds without it.
        ~Leave() {
            if (PyGILState_Check()) Py_LeaveRecursiveCall();
        }
    } leave;
    CallScope scope(r, values, self);
    try {
        bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, values);
        py::object result = r.spec.body(scope.call);
        // A body that let a failed C call pass would hand back a value with an error still set,
        // which breaks whatever Python runs next: report it where it happened instead.
        if (PyErr_Occurred()) {
            result = py::object();
            _PyErr_FormatFromCause(PyExc_SystemError, "%U() returned a result with an exception set", f->qualname);
            throw_pending();
        }
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (abi::__forced_unwind&) {
        // A thread ended at exit that did not reach a stop in time (see above): the unwind passes
        // here without the lock, so the references are left, not dropped, and it goes on to the
        // thread's end.
        for (size_t i = 0; i < n; ++i) (void)values[i].release();
        throw;
    } catch (...) {
        set_python_error(f);
        CallScope::add_entry_to_pending(scope.call);
        return nullptr;
    }
}

// Functions bind to instances as methods, and stay themselves when read from the class.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Cls.method gives the function itself, while obj.method gives a bound method that passes obj
    // as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self); }

// Reports the references that can form cycles. The name and qualified name are strings and cannot.
// What a body's C++ lambda captures is not visited, so a Python object that may lead back to the
// function belongs in the closure.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->owner);
    Py_VISIT(f->signature);
    Py_VISIT(f->own_signature);
    Py_VISIT(f->code);
    if (f->record) {
        for (auto& p : f->record->spec.params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(f->record->spec.return_annotation.ptr());
        Py_VISIT(f->record->spec.closure.ptr());
    }
    return 0;
}

// Breaks cycles for the collector, and fn_dealloc uses it as well. The name and qualified name
// stay, because the function may still be reached while its cycle is taken apart, and get_name,
// fn_repr and the error messages use them without a null test.
int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->own_signature);
    Py_CLEAR(f->code);
    if (f->record) {
        for (auto& p : f->record->spec.params) {
            p.default_value = py::object();
            p.annotation = py::object();
        }
        f->record->spec.return_annotation = py::object();
        f->record->spec.closure = py::object();
    }
    return 0;
}

void fn_dealloc(PyObject* self) {
    FunctionObject* f = as_fn(self);
    // Untracking comes first, so that a collection started by the releases below does not visit a
    // half-emptied object. Weak references are cleared while the fields are still in place.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    // Destroys the body along with its captures, and the interned parameter names.
    delete f->record;
    f->record = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }

int set_str_slot(PyObject*& slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_str_slot(as_fn(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_slot(as_fn(self)->qualname, value, "__qualname__");
}

// The remaining slots take any object, and deleting them sets None, as for Python functions.
#define KIT_ANY_SLOT(field)                                                 \
    PyObject* get_##field(PyObject* self, void*) {                          \
        PyObject* v = as_fn(self)->field;                                   \
        return Py_NewRef(v ? v : Py_None);                                  \
    }                                                                       \
    int set_##field(PyObject* self, PyObject* value, void*) {               \
        Py_XSETREF(as_fn(self)->field, Py_NewRef(value ? value : Py_None)); \
        return 0;                                                           \
    }
KIT_ANY_SLOT(doc)
KIT_ANY_SLOT(module)
#undef KIT_ANY_SLOT

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    // Made on the first read after it was cleared and then kept, so that entries a caller adds to
    // the dict stay. If the dict cannot be made, null is returned with the error pending.
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(as_fn(self)->annotations);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_fn(self)->annotations, Py_NewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = as_fn(self)->globals;
    return Py_NewRef(g ? g : Py_None);
}

py::object own_signature(FunctionObject* f) {
    if (f->own_signature) return borrow(f->own_signature);
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const auto& p : f->record->spec.params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::positional_only: kind = "POSITIONAL_ONLY"; break;
            case Kind::positional_or_keyword: kind = "POSITIONAL_OR_KEYWORD"; break;
            case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
            case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
            case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
        }
        params.append(Parameter(p.name, Parameter.attr(kind),
                                py::arg("default") = p.default_value ? p.default_value : empty,
                                py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    const auto& ret = f->record->spec.return_annotation;
    py::object signature = inspect.attr("Signature")(params, py::arg("return_annotation") =
                                                                 ret ? ret : inspect.attr("Signature").attr("empty"));
    f->own_signature = signature.inc_ref().ptr();
    return signature;
}

// inspect.signature stops at the first object that has __signature__, which every kit function
// has: follow __wrapped__ here, as inspect.unwrap does for a Python function, with its loop check.
py::object signature_of(PyObject* start) {
    py::object obj = borrow(start);
    // Holds references and not bare addresses, so that an object made on the fly by a __wrapped__
    // attribute cannot be freed and its address reused, which would look like a loop.
    std::vector<py::object> seen{obj};
    const size_t limit = static_cast<size_t>(Py_GetRecursionLimit());
    for (;;) {
        py::object next;
        if (is_kit_function(obj)) {
            FunctionObject* g = as_fn(obj.ptr());
            // An explicit signature further along the chain ends the walk. The one on the starting
            // function was already dealt with in get_signature.
            if (obj.ptr() != start && g->signature) return borrow(g->signature);
            // The result is borrowed, and null may mean either an absent key or a failed lookup;
            // PyErr_Occurred below tells them apart.
            PyObject* wrapped = g->dict ? PyDict_GetItemWithError(g->dict, "__wrapped__"_n.ptr()) : nullptr;
            if (!wrapped) {
                if (PyErr_Occurred()) throw_pending();
                return own_signature(g);
            }
            next = borrow(wrapped);
        } else {
            // Another kind of callable: inspect takes over where its own walk would stop.
            if (py::hasattr(obj, "__signature__"_n) || !py::hasattr(obj, "__wrapped__"_n))
                return py::module_::import("inspect").attr("signature")(obj);
            next = obj.attr("__wrapped__"_n);
        }
        for (const auto& s : seen) {
            // Comparing pointers finds a true loop; the length limit ends a chain that yields a
            // new object at every step and so does not repeat.
            if (s.ptr() == next.ptr() || seen.size() >= limit) {
                PyErr_Format(PyExc_ValueError, "wrapper loop when unwrapping %R", start);
                throw_pending();
            }
        }
        seen.push_back(next);
        obj = next;
    }
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (f->signature) return Py_NewRef(f->signature);
    try {
        return signature_of(self).release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_python_error(f);
        return nullptr;
    }
}
int set_signature(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_fn(self)->signature, Py_XNewRef(value));
    return 0;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "robokit.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fn_dealloc;
        t.tp_repr = fn_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags =
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        t.tp_getset = fn_getset;
        t.tp_descr_get = fn_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        checked(PyType_Ready(&type));
        ready = true;
    }
    return &type;
}

// The builtins a function's module sees, as the interpreter looks them up.
py::object lookup_builtin(py::handle key) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* v = builtins ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr;
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw_pending();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
    // The interpreter's NameError carries the name (for the "Did you mean" hint).
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Failing to attach the name merely loses the hint, so that failure is dropped and the
    // NameError stands.
    if (value && PyObject_SetAttrString(value, "name", key.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    throw_pending();
}

}  // namespace

// ---- results of the C API ----

py::object checked(PyObject* new_reference) {
    if (!new_reference) throw_pending();
    return py::reinterpret_steal<py::object>(new_reference);
}

int checked(int status) {
    if (status < 0) throw_pending();
    return status;
}

// ---- names ----

py::handle name(const char* text) {
    // Leaked on purpose: the names live as long as the process, and handles to them are kept.
    static auto* cache = new std::unordered_map<const char*, PyObject*>();
    auto it = cache->find(text);
    if (it != cache->end()) {
        const char* have = PyUnicode_AsUTF8(it->second);
        if (have && std::strcmp(have, text) == 0) return it->second;
        // The same address now holds other text (it was not a literal): the old name stays alive
        // for whoever holds it.
    }
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_pending();
    (*cache)[text] = s;
    return s;
}

// ---- Call ----

Call::Call(const Record& record, py::object* values, PyObject* function)
    : record_(record), values_(values), function_(function) {}

// Finds the value by the parameter's position in the list and returns a new reference. An unknown
// name is a mistake in the body; the logic_error reaches Python as a RuntimeError.
py::object Call::operator[](std::string_view name) const {
    const auto& params = record_.spec.params;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return values_[i];
    throw std::logic_error("kit: no parameter named " + std::string(name));
}

py::object Call::self() const {
    if (record_.spec.params.empty()) throw std::logic_error("kit: a function without parameters has no self");
    // The first parameter, whatever its name is.
    return values_[0];
}

py::object Call::global(const char* text) const { return global(name(text)); }

// Looks in the module's dict first and then in the builtins, as a global name in Python code does.
// The lookup is made at each use, so rebinding a name in the module affects the next call.
py::object Call::global(py::handle key) const {
    PyObject* globals = as_fn(function_)->globals;
    if (globals) {
        PyObject* v = PyDict_GetItemWithError(globals, key.ptr());  // borrowed
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw_pending();
    }
    return lookup_builtin(key);
}

py::object Call::owner() const {
    PyObject* o = as_fn(function_)->owner;
    // None for a function outside a class, and also for a method called while its class is still
    // being created.
    return borrow(o ? o : Py_None);
}

// The object handed to function() for the body's use; it is empty when none was given.
py::object Call::closure() const { return record_.spec.closure; }

py::object Call::function() const { return borrow(function_); }

// ---- functions ----

py::object function(py::module_& m, const std::string& qualname, std::vector<Param> params, Body body, const char* doc,
                    py::object return_annotation, py::object closure, std::source_location where) {
    PyTypeObject* type = function_type();
    settle_at_exit_once();
    auto record = std::make_unique<Record>();
    record->spec = Spec{std::move(params), std::move(body), std::move(return_annotation), std::move(closure)};
    record->file = where.file_name();
    record->line = where.line();
    Kind last = Kind::positional_only;
    const auto& ps = record->spec.params;
    for (size_t i = 0; i < ps.size(); ++i) {
        // The order a def statement enforces; binding relies on it.
        if (ps[i].kind < last) throw std::logic_error("kit: parameters of " + qualname + " out of order");
        last = ps[i].kind;
        record->names.push_back(checked(PyUnicode_InternFromString(ps[i].name.c_str())));
        switch (ps[i].kind) {
            case Kind::positional_only:
            case Kind::positional_or_keyword:
                ++record->positional;
                if (!ps[i].default_value) ++record->required;
                break;
            case Kind::var_positional: record->var_pos = static_cast<ptrdiff_t>(i); break;
            case Kind::keyword_only: record->has_kw_only = true; break;
            case Kind::var_keyword: record->var_kw = static_cast<ptrdiff_t>(i); break;
        }
    }
    auto dot = qualname.rfind('.');
    py::object name_obj = decode(dot == std::string::npos ? qualname : qualname.substr(dot + 1));
    py::object qualname_obj = decode(qualname);
    py::object doc_obj = doc ? decode(doc) : py::none();
    // __annotations__ as the interpreter fills it: parameters in order, then "return".
    py::dict ann;
    for (size_t i = 0; i < ps.size(); ++i)
        if (ps[i].annotation) ann[record->names[i]] = ps[i].annotation;
    if (record->spec.return_annotation) ann["return"] = record->spec.return_annotation;
    py::object module_name = m.attr("__name__");
    py::object globals = m.attr("__dict__");

    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_pending();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->signature = nullptr;
    f->own_signature = nullptr;
    f->code = nullptr;
    f->owner = nullptr;
    f->name = name_obj.release().ptr();
    f->qualname = qualname_obj.release().ptr();
    f->doc = doc_obj.release().ptr();
    f->module = module_name.release().ptr();
    f->globals = globals.release().ptr();
    f->annotations = ann.release().ptr();
    f->record = record.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// ---- classes ----

ClassBuilder::ClassBuilder(py::module_& m, std::string name, py::tuple bases, py::object metaclass)
    : m_(m), name_(std::move(name)), bases_(std::move(bases)), metaclass_(std::move(metaclass)) {
    // The class statement's own first entries.
    ns_["__module__"] = m_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const std::string& name, py::object annotation) {
    // The namespace holds the same dict that later calls add to. A class without annotations gets
    // no such entry.
    if (!ns_.contains("__annotations__")) ns_["__annotations__"] = annotations_;
    annotations_[py::str(name)] = std::move(annotation);
    return *this;
}

// Creates the function under the name "Class.name" and lists it for build(), but leaves it to the
// caller to put it, plain or wrapped, into the namespace.
py::object ClassBuilder::method(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                                py::object return_annotation, std::source_location where) {
    py::object f = function(m_, name_ + "." + name, std::move(params), std::move(body), doc,
                            std::move(return_annotation), py::object(), where);
    functions_.push_back(f);
    return f;
}

ClassBuilder& ClassBuilder::def(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                                py::object return_annotation, std::source_location where) {
    // type itself turns these three methods into static or class methods when they are plain
    // Python functions. A kit function is of another type, so the conversion has to happen here.
    if (name == "__new__")
        return def_static(name, std::move(params), std::move(body), doc, std::move(return_annotation), where);
    if (name == "__init_subclass__" || name == "__class_getitem__")
        return def_class(name, std::move(params), std::move(body), doc, std::move(return_annotation), where);
    ns_[py::str(name)] = method(name, std::move(params), std::move(body), doc, std::move(return_annotation), where);
    return *this;
}

ClassBuilder& ClassBuilder::def_static(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                                       py::object return_annotation, std::source_location where) {
    py::object f = method(name, std::move(params), std::move(body), doc, std::move(return_annotation), where);
    ns_[py::str(name)] = builtin("staticmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::def_class(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                                      py::object return_annotation, std::source_location where) {
    py::object f = method(name, std::move(params), std::move(body), doc, std::move(return_annotation), where);
    ns_[py::str(name)] = builtin("classmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter, const char* doc,
                                     std::source_location where) {
    py::object fget = method(name, {arg("self")}, std::move(getter), doc, py::object(), where);
    py::object fset = setter
                          ? method(name, {arg("self"), arg("value")}, std::move(setter), nullptr, py::object(), where)
                          : py::none();
    ns_[py::str(name)] = builtin("property")(fget, fset);
    return *this;
}

py::object ClassBuilder::build(py::dict kwargs) {
    py::object meta = metaclass_;
    if (!meta) {
        // The most derived metaclass of the bases, as the class statement picks it.
        meta = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
        for (auto base : bases_) {
            py::object bm = borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
            if (checked(PyObject_IsSubclass(bm.ptr(), meta.ptr()))) meta = bm;
        }
    }
    py::object cls = meta(py::str(name_), bases_, ns_, **kwargs);
    for (auto& f : functions_) set_owner(f, cls);
    return cls;
}

// ---- wrapping metaclasses ----

py::object method_wrapper_maker(py::module_& m, const std::string& name, std::string before, std::string after) {
    std::string wrapper_qualname = name + ".<locals>.wrapper";
    // The module, and functools.wraps for a module that binds no `wraps` of its own, are held
    // through the closure object, where the garbage collector sees them.
    Body make = [wrapper_qualname, before, after](Call& c) -> py::object {
        py::object func = c["func"];
        Body call = [before, after](Call& w) -> py::object {
            py::object self = w["self"];
            py::tuple args = w["args"];
            py::dict kwargs = w["kwargs"];
            self.attr(kit::name(before.c_str()))();
            py::object result = w.closure()(self, *args, **kwargs);
            if (!after.empty()) self.attr(kit::name(after.c_str()))();
            return result;
        };
        py::tuple held = c.closure();
        py::module_ module = py::reinterpret_borrow<py::module_>(held[0]);
        py::object wrapper = function(module, wrapper_qualname, {arg("self"), star("args"), starstar("kwargs")},
                                      std::move(call), nullptr, py::object(), func);
        // The module's own `wraps` when it binds one, so that patching it takes effect.
        py::dict globals = module.attr("__dict__");
        py::object wraps = globals.contains("wraps") ? py::object(globals["wraps"]) : py::object(held[1]);
        return wraps(func)(wrapper);
    };
    return function(m, name, {arg("func")}, std::move(make), nullptr, py::object(),
                    py::make_tuple(m, from_import("functools", "wraps")));
}

py::object wrapping_metaclass(py::module_& m, const std::string& name, std::string maker) {
    py::object type = borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    ClassBuilder meta(m, name, py::make_tuple(type));
    meta.def("__new__", {arg("cls"), arg("name"), arg("bases"), arg("attrs")}, [maker](Call& c) -> py::object {
        py::object wrap = c.global(maker.c_str());
        py::dict ns;
        for (auto item : py::reinterpret_borrow<py::object>(c["attrs"]).attr("items")()) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            py::object key = entry[0], value = entry[1];
            bool is_public = !kit::truthy(key.attr("startswith")("_"));
            ns[key] = (is_public && PyCallable_Check(value.ptr())) ? wrap(value) : value;
        }
        py::object cls = c["cls"];
        return c.global("super")(c.owner(), cls).attr("__new__")(cls, c["name"], c["bases"], ns);
    });
    return meta.build();
}

// ---- modules ----

py::object import_sibling(py::module_& m, const char* sibling, const char* name) {
    std::string modname = m.attr("__name__").cast<std::string>();
    auto dot = modname.rfind('.');
    std::string package = dot == std::string::npos ? "" : modname.substr(0, dot);
    py::dict globals;
    globals["__name__"] = py::str(modname);
    globals["__package__"] = py::str(package);
    py::list fromlist;
    fromlist.append(py::str(name));
    py::object module = checked(PyImport_ImportModuleLevel(sibling, globals.ptr(), globals.ptr(), fromlist.ptr(), 1));
    if (!py::hasattr(module, name))
        raise(PyExc_ImportError, text("cannot import name '", name, "' from '", package, ".", sibling, "'"));
    return module.attr(name);
}

py::object import(const char* name) { return py::module_::import(name); }

py::object from_import(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    std::string submodule = std::string(module) + "." + name;
    // Only a missing submodule reads as the statement's own error; a submodule that fails while
    // loading reports why.
    return except(
        PyExc_ModuleNotFoundError, [&] { return checked(PyImport_ImportModule(submodule.c_str())); },
        [&]() -> py::object { raise(PyExc_ImportError, text("cannot import name '", name, "' from '", module, "'")); });
}

py::object platform_module(const char* name) {
    return except(
        PyExc_ModuleNotFoundError, [&]() -> py::object { return py::module_::import(name); },
        [&](py::error_already_set& e) -> py::object {
            // Only the absence of the module itself (or of its package) selects the
            // stand-in; a real module that fails on a missing dependency of its own
            // reports that.
            py::object missing = e.value().attr("name");
            std::string wanted = name;
            std::string absent = missing.is_none() ? std::string() : utf8(missing);
            bool itself = absent == wanted || (!absent.empty() && wanted.rfind(absent + ".", 0) == 0);
            if (!itself) throw;
            return py::module_::import(("robokit.winshim." + wanted).c_str());
        });
}

// Imports in the order of the list and binds the results as module attributes, where Call::global
// finds them. The first failure stops the rest.
void bind_imports(py::module_& m, std::initializer_list<Import> imports) {
    for (const Import& i : imports) {
        switch (i.origin) {
            case Origin::platform: m.attr(i.name) = platform_module(i.module); break;
            case Origin::sibling: m.attr(i.name) = import_sibling(m, i.module, i.attr); break;
            // Without `attr` the module itself is bound; for a dotted name that is the submodule,
            // unlike the plain import statement, which binds the top package.
            case Origin::absolute: m.attr(i.name) = i.attr ? from_import(i.module, i.attr) : import(i.module); break;
        }
    }
}

py::object builtin(const char* text) { return lookup_builtin(name(text)); }

// ---- errors ----

void raise(py::handle type, const std::string& message) { raise(type, decode(message)); }

void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw_pending();
}

void raise_object(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetObject(exc.ptr(), nullptr);
    }
    throw_pending();
}

py::str text_of(std::initializer_list<Piece> pieces) {
    py::list parts;
    for (const Piece& p : pieces) {
        // A piece holding an object is turned into text by str(); others are C++ text. Joining
        // them as Python strings keeps characters that UTF-8 cannot encode, such as lone
        // surrogates.
        if (p.value_) {
            parts.append(checked(PyObject_Str(p.value_.ptr())));
        } else {
            parts.append(decode(p.text_));
        }
    }
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(py::str("").ptr(), parts.ptr())).release());
}

py::str from_utf8(std::string_view bytes, const char* errors) {
    return py::reinterpret_steal<py::str>(
        checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors)).release());
}

std::string utf8(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(value.ptr())->tp_name);
        throw_pending();
    }
    Py_ssize_t size = 0;
    // The length is fetched too, so that a NUL inside the text does not cut it short. A lone
    // surrogate cannot be encoded and raises UnicodeEncodeError.
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw_pending();
    return std::string(data, static_cast<size_t>(size));
}

void close(py::handle resource) { resource.attr("close"_n)(); }

// Makes a caught error the one being handled, as inside an except block: sys.exc_info() shows it,
// and an error raised meanwhile gets it as its context. Create it in the catch block and let it
// end there, since the destructor puts back the previous state.
Handling::Handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    PyObject* value = e.value().ptr();
    if (e.trace()) {
        PyObject* tb = PyException_GetTraceback(value);
        // Done just when the exception has no traceback of its own, so that entries already
        // attached to it are kept.
        if (tb == nullptr) PyException_SetTraceback(value, e.trace().ptr());
        Py_XDECREF(tb);
    }
    // The entry goes in before the error becomes visible to Python, so code that prints the
    // traceback from the handler sees this call. Outside a kit call there is nothing to add.
    if (current_call) CallScope::add_entry_to_caught(*current_call, value);
    PyErr_SetHandledException(value);
}

Handling::~Handling() {
    // A thread ended at exit unwinds without the lock: what was handled is left as it is.
    if (!PyGILState_Check()) return;
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// ---- boundary helpers ----

void print(py::handle value) { builtin("print")(value); }

// Reads the attribute from the time module at each call, so that a replaced time.sleep takes
// effect.
void sleep(py::handle seconds) { py::module_::import("time").attr("sleep"_n)(seconds); }

bool truthy(py::handle value) { return checked(PyObject_IsTrue(value.ptr())) == 1; }

bool contains(py::handle container, py::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

py::object floor_div(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// ---- keys held around an action ----

std::vector<py::object> key_names(py::handle keys) {
    std::vector<py::object> names;
    if (keys.is_none()) return names;
    if (PyUnicode_Check(keys.ptr())) {
        names.push_back(borrow(keys.ptr()));
        return names;
    }
    for (auto key : keys) names.push_back(borrow(key.ptr()));
    return names;
}

// ---- the interpreter lock ----

namespace {

// The end of a wait: a stop at exit (see "the interpreter's exit"), else the lock taken back. At
// exit the interpreter may end the thread right in PyEval_RestoreThread (pthread_exit): the thread
// stops there instead of unwinding frames whose objects it may not touch without the lock.
void take_lock_back(PyThreadState* saved, bool in_call) {
    if (must_stop()) stop_for_good();
    if (in_call) threads_in_calls.fetch_add(1);
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        stop_for_good();
    }
}

}  // namespace

void without_gil_call(void (*call)(void*), void* work) {
    // While it waits, a thread inside a kit call has reached a place where it can stop at exit.
    const bool in_call = call_depth > 0;
    PyThreadState* saved = PyEval_SaveThread();
    if (in_call) threads_in_calls.fetch_sub(1);
    try {
        call(work);
    } catch (abi::__forced_unwind&) {
        if (in_call) threads_in_calls.fetch_add(1);
        throw;  // ended from outside (a cancellation): the lock was let go and stays so
    } catch (...) {
        take_lock_back(saved, in_call);
        throw;
    }
    take_lock_back(saved, in_call);
}

py::list str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

}  // namespace kit
