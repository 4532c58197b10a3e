// Stand-in for pywin32's win32com.client on X11: Dispatch("WScript.Shell").Run, which runs the
// browser launch script and nothing else.
//
// The script is parsed, never handed to a shell: it may hold only blank lines, "@echo off" and one
// `start "" "program" "arg" ...` line, and the command interpreter's quoting is undone exactly as
// the script's writer applied it, so the program receives the writer's arguments byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit.hpp"

namespace py = pybind11;

namespace {

struct Shell {};

[[noreturn]] void refuse(const std::string& why) {
    kit::raise(PyExc_ValueError, kit::text("WScript.Shell.Run (stand-in) runs only the browser launch script: ", why));
}

// Inside a batch file "%%" stands for one percent sign; a single one would start a variable
// expansion, which the writer never leaves in.
std::string undo_percent(const std::string& text, int line) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            refuse("line " + std::to_string(line) + " holds a single percent sign, which cmd would expand");
        }
    }
    return out;
}

// A run of backslashes right before a closing quote is written doubled, so that it does not
// escape the quote; backslashes anywhere else are literal.
std::string undo_trailing_backslashes(const std::string& text, int line) {
    std::size_t run = 0;
    while (run < text.size() && text[text.size() - 1 - run] == '\\') ++run;
    if (run % 2) refuse("line " + std::to_string(line) + " has an odd run of backslashes before a closing quote");
    return text.substr(0, text.size() - run / 2);
}

// `start "" "program"  "arg" "arg" ...`: every token quoted, no quote inside one.
std::vector<std::string> parse_start(const std::string& line, int number) {
    std::size_t i = line.find_first_not_of(' ');
    i += 5;  // "start"
    std::vector<std::string> tokens;
    while (i < line.size()) {
        std::size_t blanks = line.find_first_not_of(' ', i);
        if (blanks == std::string::npos) break;
        if (blanks == i) refuse("line " + std::to_string(number) + " lacks a blank between two arguments");
        i = blanks;
        if (line[i] != '"') refuse("line " + std::to_string(number) + " holds an argument that is not quoted");
        std::size_t close = line.find('"', i + 1);
        if (close == std::string::npos) refuse("line " + std::to_string(number) + " holds an unclosed quote");
        tokens.push_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
    }
    if (tokens.size() < 2 || !tokens[0].empty())
        refuse("line " + std::to_string(number) + " must be start \"\" \"program\" followed by quoted arguments");
    std::vector<std::string> argv{undo_percent(tokens[1], number)};
    for (std::size_t t = 2; t < tokens.size(); ++t)
        argv.push_back(undo_trailing_backslashes(undo_percent(tokens[t], number), number));
    return argv;
}

std::vector<std::string> parse_script(const std::string& text) {
    std::vector<std::string> argv;
    int number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The program path would end at the NUL and the rest of the line be lost unseen.
        if (line.find('\0') != std::string::npos) refuse("line " + std::to_string(number) + " holds a NUL character");
        std::size_t first = line.find_first_not_of(' ');
        std::string body = first == std::string::npos ? "" : line.substr(first);
        if (body.empty() || body == "@echo off") continue;
        if (body.rfind("start ", 0) == 0) {
            if (!argv.empty()) refuse("line " + std::to_string(number) + " is a second start line");
            argv = parse_start(line, number);
            continue;
        }
        refuse("line " + std::to_string(number) + " is neither blank, @echo off nor a start line");
    }
    if (argv.empty()) refuse("the script has no start line");
    return argv;
}

std::string base_name(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_chrome(const std::string& program) {
    auto named = [](std::string name) {
        name = kit::lower(name);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
        for (const char* known : {"chrome", "chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                  "google-chrome-beta", "google-chrome-unstable"})
            if (name == known) return true;
        return false;
    };
    if (named(base_name(program))) return true;
    char resolved[PATH_MAX];
    return realpath(program.c_str(), resolved) && named(base_name(resolved));
}

// Starts the program in its own session, not as our child, with nothing of ours but the
// environment. Returns the errno of a failed start, 0 once the program runs.
int spawn_detached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t middle = fork();
    if (middle < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (middle == 0) {
        setsid();
        pid_t program = fork();
        if (program != 0) _exit(program < 0 ? 1 : 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        execvp(args[0], args.data());
        int e = errno;
        ssize_t written = write(report[1], &e, sizeof e);
        (void)written;
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without a word when exec succeeds.
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof error) return error;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EAGAIN;
    return 0;
}

// A text argument as a Python function takes one: TypeError for anything but str, and the codec's
// own UnicodeEncodeError, naming the argument, for text that `encode` cannot carry.
py::bytes encoded_argument(py::handle value, const char* function, const char* name, bool file_name) {
    if (!PyUnicode_Check(value.ptr()))
        kit::raise(PyExc_TypeError, kit::text(function, "() argument '", name, "' must be str, not ",
                                              py::type::handle_of(value).attr("__name__")));
    // A file name takes the file system's encoding, lone surrogates from undecodable bytes included.
    return kit::except(
        PyExc_UnicodeEncodeError,
        [&] {
            return kit::checked(file_name ? PyUnicode_EncodeFSDefault(value.ptr())
                                          : PyUnicode_AsUTF8String(value.ptr()))
                .cast<py::bytes>();
        },
        [&](py::error_already_set& e) -> py::bytes {
            e.value().attr("reason") =
                kit::text(e.value().attr("reason"), " (argument '", name, "' of ", function, ")");
            throw;
        });
}

// The path inside the command: blanks around it and one pair of double quotes taken off.
std::string script_path(const std::string& text) {
    std::size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    std::string path = a == std::string::npos ? "" : text.substr(a, b - a + 1);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    std::string ext = path.size() < 4 ? "" : kit::lower(path.substr(path.size() - 4));
    if (path.find('"') != std::string::npos || ext != ".bat")
        refuse("the command must be the path of a .bat script, optionally in double quotes");
    return path;
}

// The script, opened once: what is read is what that open found, so nobody can swap the path in
// between. A link, a FIFO or a device is refused (and never waited on), and so is a file that
// someone other than its owner, or an owner other than us or root, could have changed.
int open_script(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) refuse("the script is a symbolic link");
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    struct stat seen {};
    const char* why = nullptr;
    if (::fstat(fd, &seen) != 0) {
        why = "its status cannot be read";
    } else if (!S_ISREG(seen.st_mode)) {
        why = "the script is not a regular file";
    } else if (seen.st_uid != ::geteuid() && seen.st_uid != 0) {
        why = "the script belongs to another user";
    } else if (seen.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "others than its owner may change the script";
    }
    if (why) {
        ::close(fd);
        refuse(why);
    }
    return fd;
}

// Read as the writer wrote it: the platform's default text encoding, line ends kept.
std::string read_script(int fd) {
    py::object file =
        kit::on_error([&] { return kit::builtin("open")(fd, "r", py::arg("newline") = ""); }, [fd] { ::close(fd); });
    return kit::closing(file, [](const py::object& f) { return py::cast<std::string>(f.attr("read")()); });
}

int run(Shell&, py::handle command, py::handle, py::handle) {
    std::string path = script_path(encoded_argument(command, "Run", "Command", true));
    std::vector<std::string> argv = parse_script(read_script(open_script(path)));
    // Chromium refuses to run as root unless its sandbox is switched off.
    if (geteuid() == 0 && is_chrome(argv[0]) && std::find(argv.begin(), argv.end(), "--no-sandbox") == argv.end())
        argv.insert(argv.begin() + 1, "--no-sandbox");
    // The start waits for the program's exec; other threads go on meanwhile.
    int error = kit::without_gil([&] { return spawn_detached(argv); });
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, argv[0].c_str());
        throw py::error_already_set();
    }
    return 0;
}

Shell dispatch(py::handle prog_id) {
    if (kit::lower(std::string(encoded_argument(prog_id, "Dispatch", "progID", false))) != "wscript.shell")
        kit::raise(PyExc_NotImplementedError,
                   kit::text("Dispatch: the stand-in offers only the WScript.Shell object, not ", prog_id));
    return Shell{};
}

}  // namespace

PYBIND11_MODULE(client, m) {
    m.doc() = "Stand-in for pywin32's win32com.client on X11: only Dispatch(\"WScript.Shell\").Run.";
    py::class_<Shell>(m, "Shell", "The WScript.Shell object: Run starts the browser launch script.")
        .def("Run", &run, py::arg("Command"), py::arg("WindowStyle") = 1, py::arg("WaitOnReturn") = false,
             "Run(command, WindowStyle=1, WaitOnReturn=False) -> 0 once the script's program has started.");
    m.def("Dispatch", &dispatch, py::arg("progID"), "Dispatch(progID) -> the COM object; only \"WScript.Shell\".");
}
