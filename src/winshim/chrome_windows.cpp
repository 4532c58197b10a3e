#include "chrome_windows.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace winshim::chrome {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// X ids have 29 bits; bit 30 marks the render window of the browser window with the same id.
constexpr Handle kRenderBit = 0x40000000UL;
constexpr Handle kIdMask = 0x1fffffffUL;

// A local endpoint answers at once; a browser that is busy (a modal dialog, a page stuck in a
// script) must not hold the robot for longer than this.
constexpr milliseconds kExchange{2000};

std::mutex g_devtools;  // one DevTools conversation at a time

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

bool is_browser_x_class(const std::string& x_class) {
    std::string c = lower(x_class);
    return c == "chromium" || c == "chrome" || c.rfind("chromium-", 0) == 0 || c.rfind("google-chrome", 0) == 0;
}

// One TCP connection to the endpoint on 127.0.0.1, every wait bounded by one deadline.
class Connection {
public:
    explicit Connection(int port) : deadline_(Clock::now() + kExchange) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            open_ = true;
        } else if (errno == EINPROGRESS && wait(POLLOUT)) {
            int error = 0;
            socklen_t size = sizeof error;
            open_ = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool open() const { return open_; }

    bool send(const std::string& data) {
        std::size_t sent = 0;
        while (open_ && sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait(POLLOUT)) open_ = false;
            } else {
                open_ = false;
            }
        }
        return open_;
    }

    // The next `count` bytes; false when they do not arrive in time.
    bool read(std::size_t count, std::string& out) {
        while (buffer_.size() < count)
            if (!fill()) return false;
        out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return true;
    }

    // Everything up to and including `end`.
    bool read_through(const std::string& end, std::string& out) {
        std::size_t at;
        while ((at = buffer_.find(end)) == std::string::npos)
            if (!fill()) return false;
        return read(at + end.size(), out);
    }

    // Everything until the peer closes.
    std::string read_rest() {
        while (fill()) {
        }
        return std::move(buffer_);
    }

private:
    bool wait(short events) {
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r == 0 || errno != EINTR) return false;
        }
    }

    bool fill() {
        if (!open_) return false;
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR) || !wait(POLLIN)) {
                open_ = false;
                return false;
            }
        }
    }

    int fd_ = -1;
    bool open_ = false;
    Clock::time_point deadline_;
    std::string buffer_;
};

std::optional<std::string> http_get(const std::string& path) {
    Connection connection(kDevToolsPort);
    if (!connection.open() ||
        !connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kDevToolsPort) +
                         "\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    std::string head;
    if (!connection.read_through("\r\n\r\n", head) || head.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    std::string lowered = lower(head);
    auto length_at = lowered.find("\r\ncontent-length:");
    if (length_at == std::string::npos) return connection.read_rest();
    std::size_t length = std::strtoul(head.c_str() + length_at + 17, nullptr, 10);
    std::string body;
    if (!connection.read(length, body)) return std::nullopt;
    return body;
}

// The DevTools socket path of the tab that the browser window titled `title` shows: the window's
// title is the tab's own followed by " - " and the browser's name. The endpoint lists the most
// recently active tab first.
std::optional<std::string> tab_socket_path(const std::string& title) {
    auto body = http_get("/json/list");
    if (!body) return std::nullopt;
    nlohmann::json targets = nlohmann::json::parse(*body, nullptr, false);
    if (!targets.is_array()) return std::nullopt;
    for (const auto& target : targets) {
        if (!target.is_object() || target.value("type", "") != "page") continue;
        std::string tab = target.value("title", "");
        if (title != tab && title.rfind(tab + " - ", 0) != 0) continue;
        std::string url = target.value("webSocketDebuggerUrl", "");
        auto path = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
        if (path != std::string::npos) return url.substr(path);
    }
    return std::nullopt;
}

// One WebSocket text frame from the client: always masked.
std::string client_frame(const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x81);
    std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((n >> 8) & 0xff);
        frame += static_cast<char>(n & 0xff);
    }
    const unsigned char mask[4] = {0x5a, 0x13, 0xc7, 0x2e};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// The next whole text message from the server (fragments joined); nullopt on close or time-out.
std::optional<std::string> next_message(Connection& connection) {
    std::string message;
    for (;;) {
        std::string head;
        if (!connection.read(2, head)) return std::nullopt;
        auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
        uint64_t length = b1 & 0x7f;
        std::string extra;
        if (length == 126 || length == 127) {
            if (!connection.read(length == 126 ? 2 : 8, extra)) return std::nullopt;
            length = 0;
            for (unsigned char ch : extra) length = (length << 8) | ch;
        }
        if (length > (64u << 20)) return std::nullopt;
        std::string payload;
        if ((b1 & 0x80) && !connection.read(4, extra)) return std::nullopt;  // a server never masks
        if (!connection.read(static_cast<std::size_t>(length), payload)) return std::nullopt;
        unsigned opcode = b0 & 0x0f;
        if (opcode == 0x8) return std::nullopt;
        if (opcode == 0x1 || opcode == 0x0) message += payload;
        if ((opcode == 0x1 || opcode == 0x0) && (b0 & 0x80)) return message;
    }
}

// The value of `expression` evaluated in the tab at `socket_path`.
std::optional<nlohmann::json> evaluate(const std::string& socket_path, const std::string& expression) {
    Connection connection(kDevToolsPort);
    if (!connection.open()) return std::nullopt;
    // The key only has to be 16 bytes in base64; the endpoint is local and the answer checked.
    if (!connection.send("GET " + socket_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kDevToolsPort) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: cm9ib2tpdC1jaHJvbWUtdw==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
        return std::nullopt;
    std::string head;
    if (!connection.read_through("\r\n\r\n", head) || head.rfind("HTTP/1.1 101", 0) != 0) return std::nullopt;
    nlohmann::json request = {{"id", 1},
                              {"method", "Runtime.evaluate"},
                              {"params", {{"expression", expression}, {"returnByValue", true}}}};
    if (!connection.send(client_frame(request.dump()))) return std::nullopt;
    while (auto message = next_message(connection)) {
        nlohmann::json answer = nlohmann::json::parse(*message, nullptr, false);
        if (!answer.is_object() || answer.value("id", 0) != 1) continue;  // an event, not the answer
        const auto* value = answer.contains("result") && answer["result"].contains("result")
                                ? &answer["result"]["result"]
                                : nullptr;
        if (!value || !value->contains("value") || answer["result"].contains("exceptionDetails")) return std::nullopt;
        return (*value)["value"];
    }
    return std::nullopt;
}

}  // namespace

std::string top_level_class(const std::string& x_class) {
    return is_browser_x_class(x_class) ? kBrowserClass : x_class;
}

bool is_render_handle(Handle h) { return (h & ~kIdMask) == kRenderBit && (h & kIdMask) != 0; }
Handle render_handle(Handle browser) { return (browser & kIdMask) | kRenderBit; }
Handle browser_of(Handle render) { return render & kIdMask; }

std::optional<std::string> browser_title(Handle h) {
    if (is_render_handle(h) || !is_window(h)) return std::nullopt;
    try {
        if (class_name(h) != kBrowserClass) return std::nullopt;
    } catch (const WinError&) {
        return std::nullopt;  // gone meanwhile
    }
    return window_text(h);
}

bool render_alive(Handle render) { return is_render_handle(render) && browser_title(browser_of(render)).has_value(); }

std::string render_class_name(Handle render) {
    if (!render_alive(render)) throw WinError(1400);
    return kRenderClass;
}

Rect render_rect(Handle render) {
    auto title = browser_title(browser_of(render));
    std::optional<Rect> r;
    if (title) r = viewport(*title);
    if (!r) throw WinError(1400);
    return *r;
}

namespace {

// The core answers for the render windows, and names the browser windows' class, through its
// window providers; registered as the library loads, before any call.
[[maybe_unused]] const bool g_provides = [] {
    add_window_provider({is_render_handle, render_alive, render_class_name, render_rect, top_level_class});
    return true;
}();

}  // namespace

bool shows_page(const std::string& title) {
    std::lock_guard<std::mutex> lock(g_devtools);
    return tab_socket_path(title).has_value();
}

std::optional<Rect> viewport(const std::string& title) {
    std::lock_guard<std::mutex> lock(g_devtools);
    auto path = tab_socket_path(title);
    if (!path) return std::nullopt;
    auto values = evaluate(*path, "[screenX, screenY, outerWidth, outerHeight, innerWidth, innerHeight, devicePixelRatio]");
    if (!values || !values->is_array() || values->size() != 7) return std::nullopt;
    double v[7];
    for (std::size_t i = 0; i < 7; ++i) {
        if (!(*values)[i].is_number()) return std::nullopt;
        v[i] = (*values)[i].get<double>();
    }
    const double x = v[0], y = v[1], outer_w = v[2], outer_h = v[3], ratio = v[6] > 0 ? v[6] : 1.0;
    const double inner_w = v[4] * ratio, inner_h = v[5] * ratio;
    // The page area sits at the bottom of the window, inside a frame as wide at the bottom as at
    // the sides; the toolbar takes the rest of the height.
    const double side = std::max(0.0, (outer_w - inner_w) / 2.0);
    const double top = y + std::max(0.0, outer_h - inner_h - side);
    Rect r;
    r.left = std::lround(x + side);
    r.top = std::lround(top);
    r.right = r.left + std::lround(inner_w);
    r.bottom = r.top + std::lround(inner_h);
    return r;
}

}  // namespace winshim::chrome
