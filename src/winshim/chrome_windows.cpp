#include "chrome_windows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

// The endpoint speaks HTTP/1.1 and WebSocket; Boost.Beast (header-only, from Debian) is the client,
// so no framing, masking or fragment joining is written here.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace winshim::chrome {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using std::chrono::milliseconds;

// X ids have 29 bits; bit 30 marks the render window of the browser window with the same id.
constexpr Handle kRenderBit = 0x40000000UL;
constexpr Handle kIdMask = 0x1fffffffUL;

// A local endpoint answers at once; a browser that is busy (a modal dialog, a page stuck in a
// script) must not hold the robot for longer than this.
constexpr milliseconds kExchange{2000};
// The longest answer taken from the endpoint.
constexpr std::size_t kLongestAnswer = 64u << 20;

std::mutex g_devtools;  // one DevTools conversation at a time

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return s;
}

bool is_browser_x_class(const std::string& x_class) {
    std::string c = lower(x_class);
    return c == "chromium" || c == "chrome" || c.rfind("chromium-", 0) == 0 || c.rfind("google-chrome", 0) == 0;
}

const tcp::endpoint& endpoint() {
    static const tcp::endpoint local(asio::ip::address_v4::loopback(), kDevToolsPort);
    return local;
}

std::string host() { return "127.0.0.1:" + std::to_string(kDevToolsPort); }

// Runs one exchange with the endpoint to its end, or for kExchange at most: then its socket is
// closed, which ends every operation still waiting. Any failure (refused, reset, a malformed
// answer, the time-out) is no answer.
template <class T>
std::optional<T> exchange(asio::io_context& io, beast::tcp_stream& stream, asio::awaitable<std::optional<T>> talk) {
    std::optional<T> answer;
    asio::co_spawn(io, std::move(talk), [&](std::exception_ptr failed, std::optional<T> got) {
        if (!failed) answer = std::move(got);
    });
    io.run_for(kExchange);
    if (!io.stopped()) {
        beast::error_code ignored;
        stream.socket().close(ignored);
        io.run();
        return std::nullopt;
    }
    return answer;
}

asio::awaitable<std::optional<std::string>> get(beast::tcp_stream& stream, std::string target) {
    co_await stream.async_connect(endpoint(), asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host());
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kLongestAnswer);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    if (parser.get().result() != http::status::ok) co_return std::nullopt;
    co_return parser.release().body();
}

std::optional<std::string> http_get(const std::string& target) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    return exchange(io, stream, get(stream, target));
}

// A member that is text; an endpoint that answers anything else for it has no page to show.
std::optional<std::string> text_member(const nlohmann::json& target, const char* key) {
    auto member = target.find(key);
    if (member == target.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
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
        if (!target.is_object() || text_member(target, "type") != "page") continue;
        auto tab = text_member(target, "title");
        if (!tab || (title != *tab && title.rfind(*tab + " - ", 0) != 0)) continue;
        auto url = text_member(target, "webSocketDebuggerUrl");
        if (!url) continue;
        auto scheme = url->find("://");
        auto path = url->find('/', scheme == std::string::npos ? 0 : scheme + 3);
        if (path != std::string::npos) return url->substr(path);
    }
    return std::nullopt;
}

// The value of the evaluation's answer: the message whose id is the request's (events come
// before it too), without an exception in the page.
std::optional<nlohmann::json> evaluated_value(const nlohmann::json& answer) {
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object() || result->contains("exceptionDetails")) return std::nullopt;
    auto value = result->find("result");
    if (value == result->end() || !value->is_object() || !value->contains("value")) return std::nullopt;
    return (*value)["value"];
}

asio::awaitable<std::optional<nlohmann::json>> evaluation(websocket::stream<beast::tcp_stream>& socket,
                                                          std::string target, std::string expression) {
    co_await beast::get_lowest_layer(socket).async_connect(endpoint(), asio::use_awaitable);
    socket.read_message_max(kLongestAnswer);
    co_await socket.async_handshake(host(), target, asio::use_awaitable);
    nlohmann::json request = {{"id", 1},
                              {"method", "Runtime.evaluate"},
                              {"params", {{"expression", expression}, {"returnByValue", true}}}};
    socket.text(true);
    co_await socket.async_write(asio::buffer(request.dump()), asio::use_awaitable);
    for (;;) {
        beast::flat_buffer message;
        co_await socket.async_read(message, asio::use_awaitable);
        auto answer = nlohmann::json::parse(beast::buffers_to_string(message.data()), nullptr, false);
        if (answer.is_object() && answer.contains("id") && answer["id"] == 1) co_return evaluated_value(answer);
    }
}

// The value of `expression` evaluated in the tab at `socket_path`.
std::optional<nlohmann::json> evaluate(const std::string& socket_path, const std::string& expression) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket(io);
    return exchange(io, beast::get_lowest_layer(socket), evaluation(socket, socket_path, expression));
}

// The page area on the screen from what the tab reports: [screenX, screenY, outerWidth,
// outerHeight, innerWidth, innerHeight, devicePixelRatio]. Under a display scale factor all six
// lengths are CSS pixels; the rectangle is in screen pixels, as for any other window.
Rect page_area(const double (&v)[7]) {
    const double ratio = v[6] > 0 ? v[6] : 1.0;
    const double x = v[0] * ratio, y = v[1] * ratio, outer_w = v[2] * ratio, outer_h = v[3] * ratio;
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
    auto values =
        evaluate(*path, "[screenX, screenY, outerWidth, outerHeight, innerWidth, innerHeight, devicePixelRatio]");
    if (!values || !values->is_array() || values->size() != 7) return std::nullopt;
    double v[7];
    for (std::size_t i = 0; i < 7; ++i) {
        if (!(*values)[i].is_number()) return std::nullopt;
        v[i] = (*values)[i].get<double>();
    }
    return page_area(v);
}

}  // namespace winshim::chrome
